package talvoric.smartcard.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * Eight threads, each on a context and a card of its own, transmit through the bridge at once
 * against the fake PC/SC library in echo mode, which answers every command with the command
 * itself followed by the 8 bytes of the card handle it was sent on. Every answer is checked in
 * full by the thread that sent it: a response that went to the wrong thread, a command mixed
 * with another one, or a handle crossed between threads shows as a wrong answer.
 */
class PcscThreadsTest {
  static final int THREADS = 8;
  static final int CALLS = 20000;
  /** Command lengths run up to this, so that command and handle fill the 2000-byte area. */
  static final int LONGEST_COMMAND = 2000 - 8;
  static final long SHARED = 2;
  static final long T0_OR_T1 = 3;
  static final int STATUS_EVERY = 500;
  /** What the fake's SCardStatus answers when not scripted otherwise. */
  static final byte[] DEFAULT_ATR = {0x3B, (byte) 0x95, 0x13, (byte) 0x81, 0x01, (byte) 0x80, 0x73, (byte) 0xFF, 0x01, 0x00, 0x0B};

  private final FakeLibrary fake = FakeLibrary.pcsc(TestPaths.fakePcsc());

  @AfterEach
  void leaveEchoMode() {
    fake.reset();
  }

  static long[] protocols() {
    return new long[] {1, 2, TestPaths.isWindows() ? 0x10000L : 4L};
  }

  /** Different for every thread and call; its first bytes name both. */
  static byte[] command(int thread, int call) {
    byte[] command = new byte[1 + (int) ((call * 2654435761L + thread * 40503L) % LONGEST_COMMAND)];
    for (int i = 0; i < command.length; i++) command[i] = (byte) (thread * 31 + call + i);
    command[0] = (byte) thread;
    return command;
  }

  static byte[] littleEndian(long value) {
    byte[] bytes = new byte[8];
    for (int i = 0; i < 8; i++) bytes[i] = (byte) (value >>> (8 * i));
    return bytes;
  }

  @Test
  void eightThreadsTransmitOnTheirOwnCardsAndEachGetsItsOwnAnswers() throws Exception {
    Pcsc.loadBridge();
    Pcsc.initLib(fake.path);
    fake.reset().set("mode.echo", 1);
    final long[] raw = protocols();
    final Set<Long> contexts = ConcurrentHashMap.newKeySet();
    final Set<Long> cards = ConcurrentHashMap.newKeySet();

    Workers.Result result = Workers.run("PC/SC SCardTransmit, fake library in echo mode", "calls", THREADS, CALLS,
        (int thread, int calls, AtomicLong done) -> {
          long context = Pcsc.SCardEstablishContext();
          long[] active = {-1};
          long card = Pcsc.SCardConnect(context, "Fake Reader 0", SHARED, T0_OR_T1, active);
          contexts.add(context);
          cards.add(card);
          byte[] handle = littleEndian(card);
          for (int call = 0; call < calls; call++) {
            byte[] command = command(thread, call);
            byte[] sent = command.clone();
            byte[] response = Pcsc.SCardTransmit(card, raw[call % raw.length], command);
            byte[] want = Arrays.copyOf(sent, sent.length + 8);
            System.arraycopy(handle, 0, want, sent.length, 8);
            if (!Arrays.equals(want, response)) {
              throw new AssertionError("call " + call + ": " + describe(response) + ", want " + describe(want));
            }
            if (!Arrays.equals(sent, command)) throw new AssertionError("call " + call + ": command array changed");
            done.incrementAndGet();
            if (call % STATUS_EVERY == 0) statusInTransaction(card);
          }
          Pcsc.SCardDisconnect(card, 0);
          Pcsc.SCardReleaseContext(context);
        });

    assertTrue(result.failures.isEmpty(), String.join("\n", result.failures));
    assertEquals((long) THREADS * CALLS, result.total());
    assertEquals(THREADS, contexts.size(), "every thread had a context of its own");
    assertEquals(THREADS, cards.size(), "every thread had a card of its own");
    assertEquals((long) THREADS * CALLS, fake.get("calls.SCardTransmit"), "every call reached the library once");
  }

  /** Now and then the other card natives run between the transmits of the other threads. */
  static void statusInTransaction(long card) throws Exception {
    Pcsc.SCardBeginTransaction(card);
    long[] state = {-1};
    long[] protocol = {-1};
    byte[] atr = Pcsc.SCardStatus(card, state, protocol);
    Pcsc.SCardEndTransaction(card, 0);
    if (!Arrays.equals(DEFAULT_ATR, atr) || state[0] != 0x34 || protocol[0] != 2) {
      throw new AssertionError("status: ATR " + describe(atr) + ", state " + state[0] + ", protocol " + protocol[0]);
    }
  }

  static String describe(byte[] bytes) {
    if (bytes == null) return "null";
    StringBuilder sb = new StringBuilder(bytes.length + " bytes ");
    for (int i = 0; i < Math.min(bytes.length, 12); i++) sb.append(String.format("%02X", bytes[i] & 0xFF));
    if (bytes.length > 12) sb.append("..");
    for (int i = Math.max(12, bytes.length - 8); i < bytes.length; i++) sb.append(String.format("%02X", bytes[i] & 0xFF));
    return sb.toString();
  }
}
