package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.function.Executable;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * What the PC/SC tests share: the fake libraries, the per-target expectations, and binding the
 * full fake again. The bridge's bound library is process-wide, so every test starts from
 * {@link #bindFull()}.
 */
final class Bridge {
  private Bridge() {}

  /** Written into out-arrays before a call, to see whether the bridge touched them. */
  static final long SENTINEL = 0x5A5A5A5A5A5A5A5AL;

  static final int RECEIVE_BUFFER = 2000;

  private static final Map<String, FakeLibrary> libraries = new HashMap<>();

  static synchronized FakeLibrary fake(String variant) {
    FakeLibrary library = libraries.get(variant);
    if (library == null) {
      library = FakeLibrary.pcsc(TestPaths.fakePcsc(variant));
      libraries.put(variant, library);
    }
    return library;
  }

  static FakeLibrary full() {
    return fake("");
  }

  /** The second file of the full library, told apart from the first by what it records. */
  static FakeLibrary other() {
    return fake("other");
  }

  /** The variant that lacks {@code symbol}. */
  static FakeLibrary lacking(String symbol) {
    return fake("no_" + symbol);
  }

  /** Binds the full fake and clears what it recorded. */
  static FakeLibrary bindFull() {
    Pcsc.loadBridge();
    Pcsc.initLib(full().path);
    return full().reset();
  }

  /** Binds PcscCalls to the full fake and clears what it recorded. */
  static FakeLibrary bindCallsFull() {
    Pcsc.loadBridge();
    PcscCalls.bind(full().path);
    return full().reset();
  }

  /** The ATR array of the platform's SCARD_READERSTATE, and PcscCalls' status ATR buffer. */
  static int callsAtrBuffer() {
    return isWindows() ? 36 : 33;
  }

  /** A platform's pointer-wide handle or DWORD of pcsc-lite in bytes: 8 on x86-64 and arm64. */
  static int pcscLiteLongBytes() {
    return is64Bit() ? 8 : 4;
  }

  static boolean isWindows() {
    return TestPaths.isWindows();
  }

  /** Handles and DWORDs are 64 bits wide in the x86-64 and arm64 builds. */
  static boolean is64Bit() {
    return TestPaths.target().endsWith("x86_64") || TestPaths.target().equals("linux-arm64");
  }

  /**
   * A handle from Java as the fake records it: whole in the 64-bit builds; otherwise its low
   * 32 bits, which pcsc-lite's signed handle type sign-extends and WinSCard's unsigned one
   * zero-extends. The same formula gives the handle that comes back to Java for a 64-bit value
   * the fake hands out.
   */
  static long handle(long value) {
    if (is64Bit()) return value;
    return isWindows() ? value & 0xFFFFFFFFL : (long) (int) value;
  }

  static long rawProtocol() {
    return isWindows() ? 0x10000L : 4L;
  }

  static int atrBuffer() {
    return isWindows() ? 32 : 33;
  }

  /** The symbols initLib looks up, in its order; SCardGetAttrib only on Windows. */
  static List<String> symbols() {
    List<String> symbols =
        new ArrayList<>(
            Arrays.asList(
                "SCardEstablishContext", "SCardListReaders", "SCardDisconnect", "SCardConnect",
                "SCardGetAttrib", "SCardStatus", "SCardReconnect", "SCardReleaseContext",
                "SCardTransmit", "SCardControl", "SCardBeginTransaction", "SCardEndTransaction",
                "g_rgSCardT0Pci", "g_rgSCardT1Pci", "g_rgSCardRawPci"));
    if (!isWindows()) symbols.remove("SCardGetAttrib");
    return symbols;
  }

  static String missing(String symbol) {
    return symbol + " missing in lib";
  }

  static final String CONTROL_MISSING =
      "SCardControl(132) cannot be called, because it is missing in the library. "
          + "This is an expected error on MacOS 10.4.";

  static UnsatisfiedLinkError assertLinkError(String message, Executable call) {
    UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, call);
    assertEquals(message, e.getMessage());
    return e;
  }

  static byte[] pattern(int length) {
    byte[] bytes = new byte[length];
    for (int i = 0; i < length; i++) bytes[i] = (byte) (i * 7 + 3);
    return bytes;
  }

  static long[] sentinel(int length) {
    long[] array = new long[length];
    Arrays.fill(array, SENTINEL);
    return array;
  }

  static String hex(byte[] bytes) {
    StringBuilder sb = new StringBuilder();
    for (byte b : bytes) sb.append(String.format("%02X", b & 0xFF));
    return sb.toString();
  }
}
