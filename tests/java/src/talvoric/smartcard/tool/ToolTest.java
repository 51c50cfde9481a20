package talvoric.smartcard.tool;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The tool in this JVM against the fake PC/SC library, for what the virtual card cannot show:
 * the share modes and protocols that reach SCardConnect, the order of the calls around a
 * transaction, every PC/SC code's report, responses of odd lengths, control replies, and that
 * a malformed input makes no PC/SC call at all. The tool against the real stack and the jar's
 * loader are tested by tests/tool/.
 */
class ToolTest {
  private static final String READER = "Fake Reader 0";
  private static final long RAW = TestPaths.isWindows() ? 0x10000 : 4;

  private FakeLibrary fake;

  @BeforeEach
  void resetFake() {
    fake = FakeLibrary.pcsc(TestPaths.fakePcsc()).reset();
    // The tool binds through PcscLibrary, which binds once per JVM; the bridge tests of this
    // JVM bind other variants directly, so the full fake is bound again here.
    talvoric.smartcard.pcsc.Pcsc.loadBridge();
    talvoric.smartcard.pcsc.Pcsc.initLib(fake.path);
  }

  /** One run of the tool: exit status and both streams. */
  static final class Result {
    final int status;
    final String out;
    final String err;

    Result(int status, String out, String err) {
      this.status = status;
      this.out = out;
      this.err = err;
    }
  }

  private Result tool(InputStream in, String... args) {
    List<String> all = new ArrayList<>(Arrays.asList("--lib", fake.path));
    all.addAll(Arrays.asList(args));
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int status;
    try (PrintStream o = new PrintStream(out, true, "UTF-8");
        PrintStream e = new PrintStream(err, true, "UTF-8")) {
      status = Main.run(all.toArray(new String[0]), in, o, e);
    } catch (IOException e) {
      throw new AssertionError(e);
    }
    return new Result(status, new String(out.toByteArray(), StandardCharsets.UTF_8),
        new String(err.toByteArray(), StandardCharsets.UTF_8));
  }

  private Result tool(String... args) {
    return tool(new ByteArrayInputStream(new byte[0]), args);
  }

  private static byte[] hex(String s) {
    byte[] b = new byte[s.length() / 2];
    for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
    return b;
  }

  private List<String> calls() {
    return Arrays.asList(fake.getString("log").split("\n"));
  }

  /** The error line, and that it is the only line. */
  private static void assertError(Result r, int status, String line) {
    assertAll(
        () -> assertEquals(status, r.status, "exit status; stderr: " + r.err),
        () -> assertEquals("error: " + line + System.lineSeparator(), r.err));
  }

  static Stream<Arguments> connections() {
    return Stream.of(
        Arguments.of("status", new String[] {}, 2L, 3L),
        Arguments.of("status", new String[] {"--share", "exclusive"}, 1L, 3L),
        Arguments.of("status", new String[] {"--share", "direct"}, 3L, 0L),
        Arguments.of("status", new String[] {"--share", "direct", "--protocol", "any"}, 3L, 3L),
        Arguments.of("status", new String[] {"--protocol", "t0"}, 2L, 1L),
        Arguments.of("status", new String[] {"--protocol=T1"}, 2L, 2L),
        Arguments.of("status", new String[] {"--protocol", "raw"}, 2L, RAW),
        Arguments.of("control", new String[] {}, 3L, 0L),
        Arguments.of("control", new String[] {"--share", "shared"}, 2L, 3L));
  }

  @ParameterizedTest(name = "{0} {1}")
  @MethodSource("connections")
  void optionsChooseShareModeAndProtocols(String command, String[] options, long share, long protocols) {
    List<String> args = new ArrayList<>(Arrays.asList(options));
    args.add(command);
    args.add(READER);
    if (command.equals("control")) args.add("1");
    Result r = tool(args.toArray(new String[0]));
    assertAll(
        () -> assertEquals(0, r.status, r.err),
        () -> assertEquals(READER, fake.getString("in.reader")),
        () -> assertEquals(share, fake.get("in.shareMode")),
        () -> assertEquals(protocols, fake.get("in.preferredProtocols")));
  }

  @Test
  void transactionWrapsTheExchangeAndEverythingIsClosed() {
    fake.set("out.activeProtocol", 1);
    Result r = tool("--transaction", "send", READER, "00A4000C023F00", "0084000008");
    assertEquals(0, r.status, r.err);
    assertEquals(Arrays.asList("SCardEstablishContext", "SCardConnect", "SCardBeginTransaction", "SCardTransmit",
        "SCardTransmit", "SCardEndTransaction", "SCardDisconnect", "SCardReleaseContext"), calls());
    assertAll(
        () -> assertEquals(0, fake.get("in.disposition"), "the card is left as it is"),
        () -> assertEquals(1, fake.get("in.sendPci"), "sent with the active protocol T=0"),
        () -> assertArrayEquals(hex("0084000008"), fake.getBytes("in.send")));

    fake.reset();
    assertEquals(0, tool("send", READER, "00A4000C023F00").status);
    assertEquals(Arrays.asList("SCardEstablishContext", "SCardConnect", "SCardTransmit", "SCardDisconnect",
        "SCardReleaseContext"), calls());
  }

  static Stream<Arguments> failures() {
    String[] send = {"send", READER, "00A4000C023F00"};
    String[] sendInTransaction = {"--transaction", "send", READER, "00A4000C023F00"};
    return Stream.of(
        Arguments.of("rv.SCardEstablishContext", 0x8010001DL, new String[] {"list"},
            "SCardEstablishContext: SCARD_E_NO_SERVICE (0x8010001D): the PC/SC service is not running"),
        Arguments.of("rv.SCardListReaders.query", 0x8010002EL, new String[] {"list"},
            "SCardListReaders: SCARD_E_NO_READERS_AVAILABLE (0x8010002E): no reader is available"),
        Arguments.of("rv.SCardConnect", 0x8010000CL, new String[] {"status", READER},
            "SCardConnect 'Fake Reader 0': SCARD_E_NO_SMARTCARD (0x8010000C): no card in the reader"),
        Arguments.of("rv.SCardConnect", 0x80100009L, send,
            "SCardConnect 'Fake Reader 0': SCARD_E_UNKNOWN_READER (0x80100009): no reader of this name"),
        Arguments.of("rv.SCardConnect", 0x12345678L, send, "SCardConnect 'Fake Reader 0': unknown PC/SC code (0x12345678)"),
        Arguments.of("rv.SCardStatus", 0x80100068L, new String[] {"status", READER},
            "SCardStatus: SCARD_W_RESET_CARD (0x80100068): the card has been reset"),
        Arguments.of("rv.SCardTransmit", 0x80100069L, sendInTransaction,
            "SCardTransmit: SCARD_W_REMOVED_CARD (0x80100069): the card has been removed"),
        Arguments.of("rv.SCardBeginTransaction", 0x8010000BL, sendInTransaction,
            "SCardBeginTransaction: SCARD_E_SHARING_VIOLATION (0x8010000B): other connections to the card stand in the way"),
        Arguments.of("rv.SCardEndTransaction", 0x80100016L, sendInTransaction,
            "SCardEndTransaction: SCARD_E_NOT_TRANSACTED (0x80100016): no transaction to end"),
        Arguments.of("rv.SCardDisconnect", 0x80100003L, send,
            "SCardDisconnect: SCARD_E_INVALID_HANDLE (0x80100003): the handle is not valid"),
        Arguments.of("rv.SCardReleaseContext", 0x80100003L, new String[] {"list"},
            "SCardReleaseContext: SCARD_E_INVALID_HANDLE (0x80100003): the handle is not valid"),
        Arguments.of("rv.SCardControl", 0x8010001FL, new String[] {"control", READER, "ctl:1"},
            TestPaths.isWindows()
                ? "SCardControl: SCARD_E_UNEXPECTED (0x8010001F): an unexpected card error"
                : "SCardControl: SCARD_E_UNSUPPORTED_FEATURE (0x8010001F): the feature is not supported"));
  }

  /** Each failure is one line with the code's name and value; what was opened is closed. */
  @ParameterizedTest(name = "{0}={1}")
  @MethodSource("failures")
  void pcscFailuresAreOneLineAndCloseWhatWasOpened(String key, long code, String[] args, String message) {
    fake.set(key, code);
    Result r = tool(args);
    assertError(r, 1, message);
    long established = fake.get("calls.SCardEstablishContext") - (key.equals("rv.SCardEstablishContext") ? 1 : 0);
    long connected = fake.get("calls.SCardConnect") - (key.equals("rv.SCardConnect") ? 1 : 0);
    assertAll(
        () -> assertEquals(established, fake.get("calls.SCardReleaseContext"), "contexts released"),
        () -> assertEquals(connected, fake.get("calls.SCardDisconnect"), "cards disconnected"),
        () -> assertEquals(fake.get("calls.SCardBeginTransaction") - (key.equals("rv.SCardBeginTransaction") ? 1 : 0),
            fake.get("calls.SCardEndTransaction"), "transactions ended"));
  }

  @Test
  void theFirstFailureIsTheOneReported() {
    fake.set("rv.SCardTransmit", 0x80100069L).set("rv.SCardEndTransaction", 0x80100069L)
        .set("rv.SCardDisconnect", 0x80100003L).set("rv.SCardReleaseContext", 0x80100003L);
    Result r = tool("--transaction", "send", READER, "00A4000C023F00", "0084000008");
    assertError(r, 1, "SCardTransmit: SCARD_W_REMOVED_CARD (0x80100069): the card has been removed");
    assertEquals("> 00A4000C023F00" + System.lineSeparator(), r.out);
    assertEquals(1, fake.get("calls.SCardTransmit"), "nothing is sent after the failure");
  }

  static Stream<Arguments> responses() {
    return Stream.of(
        Arguments.of("", "< (empty)  (no status word)"),
        Arguments.of("6D", "< 6D  (no status word)"),
        Arguments.of("9000", "< 9000  (SW 9000)"),
        Arguments.of("0102A0FF6A82", "< 0102A0FF6A82  (SW 6A82)"));
  }

  @ParameterizedTest(name = "response {0}")
  @MethodSource("responses")
  void responsesShowTheirStatusWord(String response, String line) {
    fake.setBytes("out.recv", hex(response));
    Result r = tool("send", READER, "00 a4 00 0c 02 3f 00");
    assertEquals(0, r.status, r.err);
    assertEquals("> 00A4000C023F00" + System.lineSeparator() + line + System.lineSeparator(), r.out);
    assertArrayEquals(hex("00A4000C023F00"), fake.getBytes("in.send"));
  }

  @Test
  void anActiveProtocolThatCannotTransmitIsReportedWithoutCallingTransmit() {
    fake.set("out.activeProtocol", 0);
    Result r = tool("send", READER, "00A4000C023F00");
    assertError(r, 1, "the connection has no protocol to send APDUs with (active protocol 0x00000000); "
        + "connect with --share shared or exclusive");
    assertEquals(0, fake.get("calls.SCardTransmit"));
    assertEquals(1, fake.get("calls.SCardDisconnect"));
  }

  @Test
  void statusShowsAtrStateAndProtocol() {
    fake.set("out.state", 0x00050034L).set("out.protocol", 1);
    Result r = tool("status", READER);
    assertEquals(0, r.status, r.err);
    String n = System.lineSeparator();
    assertEquals("reader: Fake Reader 0" + n + "atr: 3B951381018073FF01000B" + n
        + (TestPaths.isWindows() ? "state: 0x00050034" : "state: 0x00050034 (present, powered, negotiable)") + n
        + "protocol: T=0" + n, r.out);

    fake.reset().setBytes("out.atr", new byte[0]).set("out.state", TestPaths.isWindows() ? 1 : 2).set("out.protocol", 0);
    r = tool("--share", "direct", "status", READER);
    assertEquals("reader: Fake Reader 0" + n + "atr: (none)" + n
        + (TestPaths.isWindows() ? "state: 0x00000001 (absent)" : "state: 0x00000002 (absent)") + n
        + "protocol: undefined" + n, r.out);
  }

  @Test
  void readerNamesAreDecodedAndConnectAgain() {
    byte[] readers = "Lecteur \u00e9\u0000Second\u0000\u0000".getBytes(StandardCharsets.UTF_8);
    fake.setBytes("out.readers", readers);
    Result r = tool("list");
    String n = System.lineSeparator();
    assertEquals("Lecteur \u00e9" + n + "Second" + n, r.out);

    assertEquals(0, tool("status", "Lecteur \u00e9").status);
    assertArrayEquals("Lecteur \u00e9".getBytes(StandardCharsets.UTF_8), fake.getBytes("in.reader"));
  }

  static Stream<Arguments> controlCodes() {
    long ctl3400 = TestPaths.isWindows() ? 0x00313520L : 0x42000D48L;
    return Stream.of(
        Arguments.of("ctl:3400", ctl3400),
        Arguments.of("0x42000D48", 0x42000D48L),
        Arguments.of("1107299656", 0x42000D48L),
        Arguments.of("0xFFFFFFFF", 0xFFFFFFFFL));
  }

  @ParameterizedTest(name = "code {0}")
  @MethodSource("controlCodes")
  void controlSendsItsCodeAndDataAndPrintsTheReply(String code, long value) {
    fake.setBytes("out.control", hex("0A0B0C"));
    Result r = tool("control", READER, code, "0102");
    String n = System.lineSeparator();
    assertEquals(0, r.status, r.err);
    assertEquals(String.format("> control 0x%08X 0102", value) + n + "< 0A0B0C" + n, r.out);
    assertEquals(value, fake.get("in.controlCode"));
    assertArrayEquals(hex("0102"), fake.getBytes("in.send"));

    fake.reset();
    r = tool("control", READER, code);
    assertEquals(String.format("> control 0x%08X", value) + n + "< (empty)" + n, r.out);
    assertEquals(0, fake.get("in.sendLen"));
  }

  @Test
  void scriptsSkipCommentsAndBlankLines(@TempDir Path dir) throws IOException {
    Path script = dir.resolve("session.apdu");
    Files.write(script, Arrays.asList("# select, then a challenge", "", "  00 A4 00 0C 02 3F 00  # MF", "\t",
        "0084000008"), StandardCharsets.UTF_8);
    String n = System.lineSeparator();
    String expected = "> 00A4000C023F00" + n + "< 9000  (SW 9000)" + n + "> 0084000008" + n + "< 9000  (SW 9000)" + n;
    Result r = tool("script", READER, script.toString());
    assertEquals(0, r.status, r.err);
    assertEquals(expected, r.out);
    assertEquals(2, fake.get("calls.SCardTransmit"));

    fake.reset();
    byte[] stdin = Files.readAllBytes(script);
    r = tool(new ByteArrayInputStream(stdin), "script", READER, "-");
    assertEquals(0, r.status, r.err);
    assertEquals(expected, r.out);
  }

  @Test
  void aBadLineOnStandardInputStopsThereAndClosesTheCard() {
    byte[] stdin = "00A4000C023F00\n00 ZZ\n0084000008\n".getBytes(StandardCharsets.UTF_8);
    Result r = tool(new ByteArrayInputStream(stdin), "--transaction", "script", READER, "-");
    assertError(r, 2, "<stdin>:2: invalid APDU hex '00 ZZ': 'Z' is not a hex digit");
    assertEquals(1, fake.get("calls.SCardTransmit"));
    assertEquals(1, fake.get("calls.SCardEndTransaction"));
    assertEquals(1, fake.get("calls.SCardDisconnect"));
  }

  static Stream<Arguments> malformed() {
    return Stream.of(
        Arguments.of(new String[] {"send", READER, "0G"}, "invalid APDU hex '0G': 'G' is not a hex digit"),
        Arguments.of(new String[] {"send", READER, "00A4000C", "0G"}, "invalid APDU hex '0G': 'G' is not a hex digit"),
        Arguments.of(new String[] {"send", READER, "00A4000"}, "invalid APDU hex '00A4000': odd number of hex digits (7)"),
        Arguments.of(new String[] {"send", READER, "00A4"},
            "invalid APDU hex '00A4': an APDU has at least 4 bytes (CLA INS P1 P2), this one 2"),
        Arguments.of(new String[] {"send", READER, " "}, "invalid APDU hex ' ': no bytes"),
        Arguments.of(new String[] {"send", READER}, "send: missing arguments (usage: send <reader> <apdu-hex>...)"),
        Arguments.of(new String[] {"status"}, "status: missing arguments (usage: status <reader>)"),
        Arguments.of(new String[] {"list", "extra"}, "list: too many arguments (usage: list)"),
        Arguments.of(new String[] {"frobnicate"}, "unknown command 'frobnicate' (see --help)"),
        Arguments.of(new String[] {}, "no command given (see --help)"),
        Arguments.of(new String[] {"--verbose", "list"}, "unknown option '--verbose' (see --help)"),
        Arguments.of(new String[] {"--share", "public", "status", READER},
            "unknown --share value 'public' (shared, exclusive, direct)"),
        Arguments.of(new String[] {"--protocol", "t2", "status", READER},
            "unknown --protocol value 't2' (t0, t1, any, raw)"),
        Arguments.of(new String[] {"status", READER, "--bridge"}, "--bridge needs a value"),
        Arguments.of(new String[] {"--transaction=yes", "list"}, "--transaction takes no value"),
        Arguments.of(new String[] {"control", READER, "x1"}, "invalid control code 'x1': not a number"),
        Arguments.of(new String[] {"control", READER, "0x100000000"}, "invalid control code '0x100000000': not a 32-bit value"),
        Arguments.of(new String[] {"control", READER, "ctl:4096"}, "invalid control code 'ctl:4096': ctl:N takes 0 to 4095"),
        Arguments.of(new String[] {"control", READER, "1", "0G"}, "invalid control data hex '0G': 'G' is not a hex digit"),
        Arguments.of(new String[] {"help", "frobnicate"}, "unknown command 'frobnicate' (see --help)"));
  }

  /** Malformed input is a usage error (2) found before any PC/SC call. */
  @ParameterizedTest(name = "{0}")
  @MethodSource("malformed")
  void malformedInputMakesNoPcscCall(String[] args, String message) {
    Result r = tool(args);
    assertError(r, 2, message);
    assertEquals("", r.out);
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void aScriptIsCheckedWholeBeforeAnythingIsSent(@TempDir Path dir) throws IOException {
    Path script = dir.resolve("bad.apdu");
    Files.write(script, Arrays.asList("00A4000C023F00", "# fine so far", "00A4 ZZ"), StandardCharsets.UTF_8);
    assertError(tool("script", READER, script.toString()), 2, script + ":3: invalid APDU hex '00A4 ZZ': 'Z' is not a hex digit");
    Path missing = dir.resolve("missing.apdu");
    assertError(tool("script", READER, missing.toString()), 2, "cannot read script '" + missing + "': no such file");
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void helpNamesEveryCommandAndEachCommandHasItsOwn() {
    Result r = tool("--help");
    assertEquals(0, r.status);
    for (String command : new String[] {"list", "status <reader>", "send <reader> <apdu-hex>...",
        "script <reader> <file>", "control <reader> <code> [hex]", "--share", "--protocol", "--transaction", "--lib",
        "--bridge", "Exit status"}) {
      assertTrue(r.out.contains(command), command + " in:\n" + r.out);
    }
    for (String[] args : new String[][] {{"send", "--help"}, {"help", "send"}, {"send", READER, "0G", "-h"}}) {
      r = tool(args);
      assertEquals(0, r.status);
      assertTrue(r.out.startsWith("Usage: java -jar talvoric-smartcard.jar [options] send <reader> <apdu-hex>..."), r.out);
    }
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void aLibraryThatCannotBeUsedIsALoadError() throws Exception {
    // Each in a JVM of its own: a JVM binds one PC/SC library.
    String missing = TestPaths.fakePcsc("no_SCardControl");
    ChildJvm child = ChildJvm.run("tool-missing-symbol", Main.class, Collections.<String, String>emptyMap(),
        "--lib", missing, "list");
    assertEquals(3, child.exitCode, child.output);
    assertTrue(child.output.contains(
        "error: cannot use the PC/SC library '" + missing + "': SCardControl missing in lib\n"), child.output);
    child = ChildJvm.run("tool-no-library", Main.class, Collections.<String, String>emptyMap(),
        "--lib", "/nonexistent/libpcsclite.so.1", "list");
    assertEquals(3, child.exitCode, child.output);
    assertTrue(child.output.contains(
        "error: cannot use the PC/SC library '/nonexistent/libpcsclite.so.1': PC/SC lib+ not found\n"), child.output);
  }
}
