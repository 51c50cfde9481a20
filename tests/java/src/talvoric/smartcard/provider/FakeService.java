package talvoric.smartcard.provider;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.List;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscPlatform;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The provider over the fake PC/SC library: a factory, the fake's answers queued, and the
 * commands it was sent. The suite's bridge tests bind other variants of the fake directly, so
 * each test binds the full fake again before it starts.
 */
final class FakeService {
  static final String READER = "Fake Reader 0";
  static final String OTHER_READER = "Fake Reader 1";

  final FakeLibrary fake;
  /** A factory of the provider, whose terminals the JVM shares. */
  final TerminalFactory factory;
  /** Terminals of this test's own, so that no card of an earlier test is found connected. */
  private final TerminalRegistry registry;

  private FakeService(PcscPlatform platform, boolean statusChange) throws Exception {
    fake = FakeLibrary.pcsc(TestPaths.fakePcsc());
    Pcsc.loadBridge();
    Pcsc.initLib(fake.path);
    fake.reset();
    factory = TerminalFactory.getInstance("PC/SC", fake.path, new TalvoricProvider());
    registry = new TerminalRegistry(new PcscSource(platform, statusChange, statusChange));
    fake.reset();
  }

  /**
   * The source as it runs on a library without SCardGetStatusChange: presence from a
   * connection, waits that poll.
   */
  static FakeService start() throws Exception {
    return new FakeService(PcscPlatform.current(), false);
  }

  /** The source on a library with SCardGetStatusChange and SCardCancel, as the full fake has them. */
  static FakeService withEvents() throws Exception {
    return new FakeService(PcscPlatform.current(), true);
  }

  /** The polling source as it runs on {@code platform}, over this platform's bridge. */
  static FakeService on(String platform) throws Exception {
    return new FakeService(PcscPlatform.of(platform), false);
  }

  CardTerminals terminals() {
    return new Terminals(registry);
  }

  CardTerminal terminal(String name) {
    CardTerminal terminal = terminals().getTerminal(name);
    if (terminal == null) throw new AssertionError("the fake lists no " + name);
    return terminal;
  }

  /** The readers the fake lists. */
  FakeService readers(String... names) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (String name : names) {
      out.write(name.getBytes(java.nio.charset.StandardCharsets.UTF_8), 0, name.length());
      out.write(0);
    }
    out.write(0);
    fake.setBytes("out.readers", out.toByteArray());
    return this;
  }

  /** The library lists no reader: SCARD_E_NO_READERS_AVAILABLE, whether it is asked for the size or the names. */
  FakeService noReaders() {
    fake.set("rv.SCardListReaders.query", PcscSource.SCARD_E_NO_READERS_AVAILABLE);
    fake.set("rv.SCardListReaders.fill", PcscSource.SCARD_E_NO_READERS_AVAILABLE);
    return this;
  }

  /** What connecting to {@code reader} returns, a PC/SC code; the others connect. */
  FakeService connectResult(String reader, int code) {
    fake.setBytes("out.connectRv", (reader + "=" + Integer.toHexString(code) + "\n").getBytes());
    return this;
  }

  /** The next transmits' answers, in turn: response bytes. */
  FakeService answers(byte[]... responses) {
    ByteArrayOutputStream queue = new ByteArrayOutputStream();
    for (byte[] r : responses) frame(queue, 0, r);
    fake.setBytes("out.recvQueue", queue.toByteArray());
    return this;
  }

  /** A queue of answers where each is a PC/SC code (non-zero: the transmit fails with it) and bytes. */
  static void frame(ByteArrayOutputStream queue, int code, byte[] response) {
    queue.write(code >>> 24);
    queue.write(code >>> 16);
    queue.write(code >>> 8);
    queue.write(code);
    queue.write(response.length >>> 8);
    queue.write(response.length);
    queue.write(response, 0, response.length);
  }

  /** Every command the fake was sent since its reset, in order. */
  List<byte[]> sent() {
    byte[] log = fake.getBytes("in.sendLog");
    List<byte[]> commands = new ArrayList<>();
    for (int i = 0; i + 2 <= log.length; ) {
      int n = (log[i] & 0xFF) << 8 | (log[i + 1] & 0xFF);
      commands.add(java.util.Arrays.copyOfRange(log, i + 2, i + 2 + n));
      i += 2 + n;
    }
    return commands;
  }

  long calls(String function) {
    return fake.get("calls." + function);
  }

  static byte[] hex(String text) {
    String digits = text.replace(" ", "");
    byte[] out = new byte[digits.length() / 2];
    for (int i = 0; i < out.length; i++) out[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
    return out;
  }

  static String hex(byte[] bytes) {
    StringBuilder s = new StringBuilder();
    for (byte b : bytes) s.append(String.format("%02X", b & 0xFF));
    return s.toString();
  }
}
