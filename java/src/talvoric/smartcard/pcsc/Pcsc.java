package talvoric.smartcard.pcsc;

import java.text.ParseException;

/**
 * The PC/SC bridge: each native method forwards to the PC/SC function of the same name in the
 * library that {@link #initLib(String)} loaded.
 *
 * <p>A PC/SC failure arrives as a {@link ParseException} whose {@link
 * ParseException#getErrorOffset() error offset} is the PC/SC return code (0x8010002E arrives as
 * -2146435026); a failure of the bridge itself as an {@link UnsatisfiedLinkError}.
 *
 * <p>Handles are {@code long}s. The 32-bit PC/SC values (share mode, protocols, disposition,
 * control code, attribute identifier) pass their low 32 bits; out-values are written, zero-
 * extended, into element 0 of the {@code long[]} the caller passes.
 *
 * <p>Load the bridge first with {@link #loadBridge()}. Call {@code initLib} while no other
 * method of this class runs on another thread; the other methods may run on any thread.
 */
public final class Pcsc {
  /** System property naming the bridge's file; wins over every other way of finding it. */
  public static final String LIBRARY_PROPERTY = "talvoric.smartcard.pcsc.library";

  private Pcsc() {}

  /**
   * Loads the native bridge: the file named by the system property {@value #LIBRARY_PROPERTY},
   * else the natives packed in the jar for this platform, else {@code pcscjni} (or
   * {@code pcscjni64} on 64-bit Windows) from {@code java.library.path}.
   */
  public static void loadBridge() {
    talvoric.smartcard.NativeLoader.load(LIBRARY_PROPERTY, "pcsc");
  }

  /** Loads the PC/SC library at {@code path} and binds its entry points. Prints one line. */
  public static native void initLib(String path);

  public static native long SCardEstablishContext() throws ParseException;

  public static native void SCardReleaseContext(long hContext) throws ParseException;

  /** The readers as one multi-string: each name followed by a NUL, and one more NUL at the end. */
  public static native String SCardListReaders(long hContext) throws ParseException;

  public static native long SCardConnect(
      long hContext,
      String readerName,
      long dwShareMode,
      long dwPreferredProtocols,
      long[] pdwActiveProtocol)
      throws ParseException;

  public static native void SCardReconnect(
      long hCard,
      long dwShareMode,
      long dwPreferredProtocols,
      long dwInitialization,
      long[] pdwActiveProtocol)
      throws ParseException;

  public static native void SCardDisconnect(long hCard, long dwDisposition) throws ParseException;

  public static native void SCardBeginTransaction(long hCard) throws ParseException;

  public static native void SCardEndTransaction(long hCard, long dwDisposition)
      throws ParseException;

  /** Sends a command APDU; {@code protocol} is 1 (T=0), 2 (T=1) or raw (4 on Linux, 0x10000 on Windows). */
  public static native byte[] SCardTransmit(long hCard, long protocol, byte[] command)
      throws ParseException;

  public static native byte[] SCardControl(long hCard, long dwControlCode, byte[] command)
      throws ParseException;

  /** Returns the ATR; the state and the protocol go into element 0 of the two arrays. */
  public static native byte[] SCardStatus(long hCard, long[] pdwState, long[] pdwProtocol)
      throws ParseException;

  /** Windows builds only: the Linux bridge has no such native. */
  public static native byte[] SCardGetAttrib(long hCard, long dwAttrId) throws ParseException;
}
