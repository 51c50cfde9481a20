package talvoric.smartcard.pcsc;

import java.io.File;
import talvoric.smartcard.test.TestPaths;

/**
 * Runs in a fresh JVM for {@link PcscChildJvmTest}: calls the bridge before any initLib and
 * after initLibs that fail, and prints one line per case, "RESULT|case|outcome", where the
 * outcome is "ok", "ok VALUE" or "EXCEPTION-CLASS: message".
 */
public final class PcscChildMain {
  private PcscChildMain() {}

  interface Call {
    Object run() throws Exception;
  }

  static final String UNLOADABLE = "no-such-lib-\u00e4.so";

  static String unloadablePath() {
    return new File(TestPaths.require("talvoric.test.work"), UNLOADABLE).getPath();
  }

  public static void main(String[] args) {
    Pcsc.loadBridge();
    byte[] command = {0x00, (byte) 0xB0, 0x00, 0x00, 0x02};

    // Nothing bound yet: every call is refused with its symbol's message.
    calls("unbound", command);
    final long[] state = {-7};
    final long[] protocol = {-7};
    run("unbound.SCardStatus.arrays", () -> {
      try {
        Pcsc.SCardStatus(1, state, protocol);
      } catch (UnsatisfiedLinkError expected) {
        // the arrays are what this case reports
      }
      return state[0] + "," + protocol[0];
    });
    final long[] active = {-7};
    run("unbound.SCardConnect.array", () -> {
      try {
        Pcsc.SCardConnect(1, "Fake Reader 0", 2, 3, active);
      } catch (UnsatisfiedLinkError expected) {
        // the array is what this case reports
      }
      return active[0];
    });

    run("initLib.unloadable", () -> { Pcsc.initLib(unloadablePath()); return null; });
    calls("afterUnloadable", command);

    run("initLib.noConnect", () -> { Pcsc.initLib(TestPaths.fakePcsc("no_SCardConnect")); return null; });
    calls("afterNoConnect", command);

    run("initLib.full.first", () -> { Pcsc.initLib(TestPaths.fakePcsc()); return null; });
    run("initLib.full.second", () -> { Pcsc.initLib(TestPaths.fakePcsc()); return null; });
    run("afterFull.SCardEstablishContext", Pcsc::SCardEstablishContext);
  }

  /** Each native once, with arguments that a bound fake would accept. */
  private static void calls(String prefix, final byte[] command) {
    run(prefix + ".SCardEstablishContext", Pcsc::SCardEstablishContext);
    run(prefix + ".SCardReleaseContext", () -> { Pcsc.SCardReleaseContext(1); return null; });
    run(prefix + ".SCardListReaders", () -> Pcsc.SCardListReaders(1).length());
    run(prefix + ".SCardConnect", () -> Pcsc.SCardConnect(1, "Fake Reader 0", 2, 3, new long[1]));
    run(prefix + ".SCardReconnect", () -> { Pcsc.SCardReconnect(1, 2, 3, 0, new long[1]); return null; });
    run(prefix + ".SCardDisconnect", () -> { Pcsc.SCardDisconnect(1, 0); return null; });
    run(prefix + ".SCardBeginTransaction", () -> { Pcsc.SCardBeginTransaction(1); return null; });
    run(prefix + ".SCardEndTransaction", () -> { Pcsc.SCardEndTransaction(1, 0); return null; });
    run(prefix + ".SCardTransmit", () -> Pcsc.SCardTransmit(1, 2, command).length);
    // An unbound TRANSMIT is reported before the protocol is looked at.
    run(prefix + ".SCardTransmit.illegalProtocol", () -> Pcsc.SCardTransmit(1, 3, command).length);
    run(prefix + ".SCardControl", () -> Pcsc.SCardControl(1, 0x42000001, command).length);
    run(prefix + ".SCardControl.nullCommand", () -> Pcsc.SCardControl(1, 0x42000001, null).length);
    run(prefix + ".SCardStatus", () -> Pcsc.SCardStatus(1, new long[1], new long[1]).length);
  }

  private static void run(String name, Call call) {
    String outcome;
    try {
      Object value = call.run();
      outcome = value == null ? "ok" : "ok " + value;
    } catch (Throwable t) {
      outcome = t.getClass().getName() + ": " + t.getMessage();
    }
    System.out.println("RESULT|" + name + "|" + outcome);
  }
}
