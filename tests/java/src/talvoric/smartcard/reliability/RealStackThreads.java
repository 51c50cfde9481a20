package talvoric.smartcard.reliability;

import java.util.Arrays;
import java.util.concurrent.atomic.AtomicLong;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.test.TestPaths;
import talvoric.smartcard.test.ChildJvm;

/**
 * Runs in a child JVM whose environment names a private pcscd (see {@link
 * RealStackThreadsTest}): four threads, each on a context and a shared connection of its own
 * to the virtual card, run transactions at once. Each transaction sends the thread's own
 * command, whose status word no other thread's command gives, then GET CHALLENGE, and reads the
 * status; every answer is checked by the thread that asked. Reports one "ok"/"fail" line per
 * thread and a "count" line with the figures.
 */
final class RealStackThreads {
  private RealStackThreads() {}

  static final int THREADS = 4;
  static final int TRANSACTIONS = 500;
  static final long SCARD_SHARE_SHARED = 2;
  static final long SCARD_PROTOCOL_T1 = 2;
  static final long SCARD_LEAVE_CARD = 0;
  static final String ATR = "3B951381018073FF01000B";
  static final byte[] GET_CHALLENGE = {0x00, (byte) 0x84, 0x00, 0x00, 0x08};

  /** Per thread: a command and the status word the virtual card answers it with, and only it. */
  static final byte[][] COMMANDS = {
    {0x00, (byte) 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00},  // SELECT MF: 9000
    {0x00, (byte) 0xB0, 0x00, 0x00, 0x04},              // READ BINARY, no current EF: 6986
    {0x00, (byte) 0xCA, 0x00, 0x00, 0x00},              // GET DATA: 6A81
    {0x00, 0x00, 0x00, 0x00},                           // unknown instruction: 6D00
  };
  static final int[] STATUS_WORDS = {0x9000, 0x6986, 0x6A81, 0x6D00};

  static String clientLibrary() {
    String target = TestPaths.target();
    if (target.equals("linux-x86_64")) return "/usr/lib/x86_64-linux-gnu/libpcsclite.so.1";
    if (target.equals("linux-i386")) return "/usr/lib/i386-linux-gnu/libpcsclite.so.1";
    if (target.equals("linux-arm64")) return "/usr/lib/aarch64-linux-gnu/libpcsclite.so.1";
    throw new IllegalStateException("no pcsc-lite client library for target " + target);
  }

  static int statusWord(byte[] response) {
    int n = response.length;
    return n < 2 ? -1 : (response[n - 2] & 0xFF) << 8 | (response[n - 1] & 0xFF);
  }

  static String hex(byte[] bytes) {
    StringBuilder sb = new StringBuilder();
    for (byte b : bytes) sb.append(String.format("%02X", b & 0xFF));
    return sb.toString();
  }

  static void transactions(int thread, int count, AtomicLong done) throws Exception {
    String reader = System.getenv("VSTACK_READER");
    long context = Pcsc.SCardEstablishContext();
    long[] active = {-1};
    long card = Pcsc.SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, active);
    if (active[0] != SCARD_PROTOCOL_T1) throw new AssertionError("active protocol " + active[0]);
    byte[] own = COMMANDS[thread];
    for (int i = 0; i < count; i++) {
      Pcsc.SCardBeginTransaction(card);
      byte[] sent = own.clone();
      byte[] answer = Pcsc.SCardTransmit(card, SCARD_PROTOCOL_T1, sent);
      if (answer.length != 2 || statusWord(answer) != STATUS_WORDS[thread]) {
        throw new AssertionError("transaction " + i + ": " + hex(answer) + " for " + hex(own)
            + ", want " + Integer.toHexString(STATUS_WORDS[thread]));
      }
      if (!Arrays.equals(own, sent)) throw new AssertionError("transaction " + i + ": command array changed");
      byte[] challenge = Pcsc.SCardTransmit(card, SCARD_PROTOCOL_T1, GET_CHALLENGE);
      if (challenge.length != 10 || statusWord(challenge) != 0x9000) {
        throw new AssertionError("transaction " + i + ": GET CHALLENGE gave " + hex(challenge));
      }
      long[] state = {-1};
      long[] protocol = {-1};
      byte[] atr = Pcsc.SCardStatus(card, state, protocol);
      if (!hex(atr).equals(ATR) || protocol[0] != SCARD_PROTOCOL_T1) {
        throw new AssertionError("transaction " + i + ": status ATR " + hex(atr) + ", protocol " + protocol[0]);
      }
      Pcsc.SCardEndTransaction(card, SCARD_LEAVE_CARD);
      done.incrementAndGet();
    }
    Pcsc.SCardDisconnect(card, SCARD_LEAVE_CARD);
    Pcsc.SCardReleaseContext(context);
  }

  public static void main(String[] args) throws Exception {
    Pcsc.loadBridge();
    Pcsc.initLib(clientLibrary());
    Workers.Result result = Workers.run("PC/SC transactions on the real stack (pcscd, vpcd, vicc)", "transactions", THREADS,
        TRANSACTIONS, RealStackThreads::transactions);
    for (int t = 0; t < THREADS; t++) {
      String failure = null;
      for (String f : result.failures) if (f.startsWith("thread " + t + " ")) failure = f;
      ChildJvm.report("thread." + t, failure);
    }
    // Each transaction: begin, two transmits, status, end.
    System.out.println("count " + result.summary() + "; " + result.total() * 5 + " native calls");
    ChildJvm.done();
  }
}
