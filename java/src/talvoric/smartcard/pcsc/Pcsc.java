package talvoric.smartcard.pcsc;

import java.text.ParseException;

/**
 * The PC/SC bridge: each native method forwards to the PC/SC function of the same name in the
 * library that {@link #initLib(String)} loaded, within the caller's call, and returns.
 *
 * <h2>Order of use</h2>
 *
 * {@link #loadBridge()} loads the native bridge; {@link #initLib(String)} loads the PC/SC
 * library and binds its entry points; {@link #SCardEstablishContext()} gives a context, {@link
 * #SCardListReaders(long)} the readers' names, {@link #SCardConnect SCardConnect} a card
 * handle; {@link #SCardTransmit SCardTransmit}, {@link #SCardControl SCardControl} and {@link
 * #SCardStatus SCardStatus} work on that handle; {@link #SCardDisconnect SCardDisconnect} and
 * {@link #SCardReleaseContext(long)} end it. Most programs bind through {@link
 * PcscLibrary#bind(String)}, which calls {@code loadBridge} and {@code initLib} once per JVM,
 * instead of calling them here.
 *
 * <h2>Failures</h2>
 *
 * A PC/SC function that returns a code other than 0 ({@code SCARD_S_SUCCESS}) raises a {@link
 * ParseException} whose message is the function's name followed by {@code "+ "} ({@code
 * "SCardConnect+ "}) and whose {@link ParseException#getErrorOffset() error offset} is the
 * return code read as a Java {@code int}: 0x8010000C ({@code SCARD_E_NO_SMARTCARD}) arrives as
 * -2146435060. {@link PcscCodes#describe(int)} names it. Nothing is retried. Three failures of
 * the bridge are reported the same way: {@code "No mem for readerName"} and {@code "No mem for
 * readerList"} with code 0, and {@code "SCardTransmit illegal prot"} with the protocol value.
 * Every other failure of the bridge itself raises an {@link UnsatisfiedLinkError}: above all a
 * method whose PC/SC function no successful {@code initLib} has bound ({@code "SCardConnect
 * missing in lib"}). A null argument raises a {@link NullPointerException} before any PC/SC
 * call.
 *
 * <h2>Widths</h2>
 *
 * <ul>
 *   <li>Context and card handles are {@code long}s. The 64-bit builds (Linux x86-64, Windows
 *       x86-64) pass them whole. The 32-bit builds pass a handle's low 32 bits to the library
 *       and widen the handle the library gives out: by sign extension on Linux i386, by zero
 *       extension on Windows x86. A handle handed back as it came out reaches the library as the
 *       library gave it out.
 *   <li>The 32-bit PC/SC values from Java (share mode, preferred protocols, initialization,
 *       disposition, control code, attribute identifier) pass their low 32 bits; the high 32
 *       bits are dropped.
 *   <li>Out-values (active protocol, state) are written, zero-extended to 64 bits, into element
 *       0 of the {@code long[]} the caller passes; the other elements are left as they were.
 *   <li>Byte arrays passed in are read, never written; every array returned is new and holds
 *       exactly the bytes the library reported, cut at the bridge's buffer for that call.
 * </ul>
 *
 * <p>The PC/SC values, as pcsc-lite and WinSCard define them: share modes {@code
 * SCARD_SHARE_EXCLUSIVE} 1, {@code SCARD_SHARE_SHARED} 2, {@code SCARD_SHARE_DIRECT} 3;
 * protocols {@code SCARD_PROTOCOL_T0} 1, {@code SCARD_PROTOCOL_T1} 2, {@code SCARD_PROTOCOL_RAW}
 * 4 on Linux and 0x10000 on Windows; dispositions and initializations {@code
 * SCARD_LEAVE_CARD} 0, {@code SCARD_RESET_CARD} 1, {@code SCARD_UNPOWER_CARD} 2, {@code
 * SCARD_EJECT_CARD} 3.
 *
 * <h2>Threads</h2>
 *
 * The entry points that {@code initLib} binds are process-wide and unsynchronised: call {@code
 * initLib} while no other method of this class runs on any thread. The other methods take no
 * lock and may run on any thread; whether one context or card handle may be used from several
 * threads at once is the PC/SC library's rule. The bridge keeps no handle: handles live in the
 * caller between calls.
 */
public final class Pcsc {
  /** System property naming the bridge's file; wins over every other way of finding it. */
  public static final String BRIDGE_PROPERTY = "talvoric.smartcard.pcsc.bridge";

  private Pcsc() {}

  /**
   * Loads the native bridge once per JVM: the file named by the system property {@value
   * #BRIDGE_PROPERTY}, else the natives packed in the jar for this platform, else {@code
   * pcscjni} (or {@code pcscjni64} on 64-bit Windows) from {@code java.library.path}. A later
   * call returns at once. Thread-safe. See {@link talvoric.smartcard.NativeLoader}.
   *
   * @throws UnsatisfiedLinkError when no bridge for this platform can be found or loaded; the
   *     message names the platform and what was tried
   */
  public static void loadBridge() {
    talvoric.smartcard.NativeLoader.load(BRIDGE_PROPERTY, "pcsc");
  }

  /**
   * Loads the PC/SC library at {@code path} and binds its entry points, for every caller in the
   * process: pcsc-lite's {@code libpcsclite.so.1} on Linux, {@code winscard.dll} on Windows.
   *
   * <p>Before it tries the load it prints {@code "\n\ntry to load lib: <path>\n\n"} on the
   * process's standard output through the C library, without flushing it, so that the line may
   * appear anywhere among {@code System.out}'s output. The path reaches the platform's loader
   * ({@code dlopen} with {@code RTLD_LAZY}, {@code LoadLibraryA}) as the JVM's modified UTF-8
   * bytes; a bare name is searched for by that loader. The library is never unloaded.
   *
   * <p>The entry points are looked up in this order: {@code SCardEstablishContext}, {@code
   * SCardListReaders}, {@code SCardDisconnect}, {@code SCardConnect}, {@code SCardGetAttrib}
   * (Windows only), {@code SCardStatus}, {@code SCardReconnect}, {@code SCardReleaseContext},
   * {@code SCardTransmit}, {@code SCardControl}, {@code SCardBeginTransaction}, {@code
   * SCardEndTransaction}, and the protocol control structures {@code g_rgSCardT0Pci}, {@code
   * g_rgSCardT1Pci}, {@code g_rgSCardRawPci} (the {@code A} forms of the functions that take
   * or give reader names on Windows). The first one missing stops the binding: the entry points
   * before it are the new library's, the missing one is unbound, and those after it keep what
   * an earlier {@code initLib} bound. A second {@code initLib} rebinds for every caller.
   *
   * <p>Call it while no other method of this class runs on any thread; {@link
   * PcscLibrary#bind(String)} does, once per JVM.
   *
   * @param path the PC/SC library's path or bare file name
   * @throws NullPointerException when {@code path} is null (nothing is printed)
   * @throws UnsatisfiedLinkError {@code "PC/SC lib+ not found"} when the library cannot be
   *     loaded; {@code "<symbol> missing in lib"} for the first entry point it lacks
   */
  public static native void initLib(String path);

  /**
   * Establishes a PC/SC context: scope {@code SCARD_SCOPE_SYSTEM} (2) on Linux, {@code
   * SCARD_SCOPE_USER} (0) on Windows.
   *
   * @return the context handle, for the other methods and {@link #SCardReleaseContext(long)}
   * @throws ParseException {@code "SCardEstablishContext+ "} with the library's code, such as
   *     {@code SCARD_E_NO_SERVICE} when the PC/SC service is not running
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native long SCardEstablishContext() throws ParseException;

  /**
   * Releases a context from {@link #SCardEstablishContext()}.
   *
   * @param hContext the context handle
   * @throws ParseException {@code "SCardReleaseContext+ "} with the library's code
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native void SCardReleaseContext(long hContext) throws ParseException;

  /**
   * Lists the readers of all groups.
   *
   * <p>The library is asked twice, once for the length and once for the names, into a heap
   * buffer of that length. Each byte the library wrote becomes one {@code char}, by sign
   * extension and without decoding: ASCII names arrive as they are, a byte 0xE4 as U+FFE4. When
   * the second answer is shorter than the first (a reader went away in between) the string is
   * cut to it.
   *
   * @param hContext the context handle
   * @return the readers as one multi-string: each name followed by a NUL, and one more NUL at
   *     the end ({@code "Reader A\0Reader B\0\0"})
   * @throws ParseException {@code "SCardListReaders+ "} with the library's code (pcsc-lite
   *     answers {@code SCARD_E_NO_READERS_AVAILABLE} when there is no reader); {@code "No mem for
   *     readerList"} with code 0 when the buffers cannot be had or the length exceeds what a Java
   *     string holds
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native String SCardListReaders(long hContext) throws ParseException;

  /**
   * Connects to the card in a reader.
   *
   * <p>The out-array is checked before the library is called, so that no connection is made
   * whose handle could not be reported.
   *
   * @param hContext the context handle
   * @param readerName the reader's name as {@link #SCardListReaders(long)} gives it, passed as
   *     the JVM's modified UTF-8 bytes
   * @param dwShareMode {@code SCARD_SHARE_EXCLUSIVE} 1, {@code SCARD_SHARE_SHARED} 2 or {@code
   *     SCARD_SHARE_DIRECT} 3; the low 32 bits are used
   * @param dwPreferredProtocols a mask of the protocols to accept ({@code SCARD_PROTOCOL_T0} 1,
   *     {@code SCARD_PROTOCOL_T1} 2, both 3); the low 32 bits are used
   * @param pdwActiveProtocol receives the protocol the connection uses in element 0
   * @return the card handle
   * @throws ParseException {@code "SCardConnect+ "} with the library's code ({@code
   *     SCARD_E_NO_SMARTCARD}, {@code SCARD_E_UNKNOWN_READER}, {@code SCARD_E_SHARING_VIOLATION},
   *     ...); {@code "No mem for readerName"} with code 0 when the name cannot be had
   * @throws NullPointerException when {@code readerName} or {@code pdwActiveProtocol} is null
   * @throws ArrayIndexOutOfBoundsException when {@code pdwActiveProtocol} is empty
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native long SCardConnect(
      long hContext,
      String readerName,
      long dwShareMode,
      long dwPreferredProtocols,
      long[] pdwActiveProtocol)
      throws ParseException;

  /**
   * Reconnects a card handle, with a new share mode or protocols, or after a reset.
   *
   * @param hCard the card handle
   * @param dwShareMode as for {@link #SCardConnect SCardConnect}; the low 32 bits are used
   * @param dwPreferredProtocols as for {@link #SCardConnect SCardConnect}; the low 32 bits are
   *     used
   * @param dwInitialization what to do with the card first: {@code SCARD_LEAVE_CARD} 0, {@code
   *     SCARD_RESET_CARD} 1, {@code SCARD_UNPOWER_CARD} 2; the low 32 bits are used
   * @param pdwActiveProtocol receives the protocol now in use in element 0; it must have an
   *     element, or the JVM raises {@link ArrayIndexOutOfBoundsException} after the card was
   *     reconnected
   * @throws ParseException {@code "SCardReconnect+ "} with the library's code
   * @throws NullPointerException when {@code pdwActiveProtocol} is null (no call is made)
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native void SCardReconnect(
      long hCard,
      long dwShareMode,
      long dwPreferredProtocols,
      long dwInitialization,
      long[] pdwActiveProtocol)
      throws ParseException;

  /**
   * Ends a connection from {@link #SCardConnect SCardConnect}.
   *
   * @param hCard the card handle
   * @param dwDisposition what to do with the card: {@code SCARD_LEAVE_CARD} 0, {@code
   *     SCARD_RESET_CARD} 1, {@code SCARD_UNPOWER_CARD} 2, {@code SCARD_EJECT_CARD} 3; the low 32
   *     bits are used
   * @throws ParseException {@code "SCardDisconnect+ "} with the library's code
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native void SCardDisconnect(long hCard, long dwDisposition) throws ParseException;

  /**
   * Begins a transaction: other connections to the card wait until it ends.
   *
   * @param hCard the card handle
   * @throws ParseException {@code "SCardBeginTransaction+ "} with the library's code
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native void SCardBeginTransaction(long hCard) throws ParseException;

  /**
   * Ends a transaction from {@link #SCardBeginTransaction(long)}.
   *
   * @param hCard the card handle
   * @param dwDisposition what to do with the card, as for {@link #SCardDisconnect(long, long)};
   *     the low 32 bits are used
   * @throws ParseException {@code "SCardEndTransaction+ "} with the library's code ({@code
   *     SCARD_E_NOT_TRANSACTED} without a transaction)
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native void SCardEndTransaction(long hCard, long dwDisposition)
      throws ParseException;

  /**
   * Sends a command APDU to the card and returns its response.
   *
   * <p>The whole of {@code command} is sent, with the library's protocol control structure for
   * {@code protocol} ({@code g_rgSCardT0Pci}, {@code g_rgSCardT1Pci}, {@code g_rgSCardRawPci})
   * and no receive structure. The response is received into a 2000-byte buffer. No GET RESPONSE
   * or re-send is done here: status words such as 61xx or 6Cxx come back as they are.
   *
   * @param hCard the card handle
   * @param protocol the connection's active protocol: 1 (T=0), 2 (T=1) or raw (4 on Linux,
   *     0x10000 on Windows); the whole 64-bit value must be one of these
   * @param command the command APDU; read, never written
   * @return the response: data and status word, as many bytes as the library reported (at most
   *     2000)
   * @throws ParseException {@code "SCardTransmit+ "} with the library's code ({@code
   *     SCARD_E_INSUFFICIENT_BUFFER} for a response beyond 2000 bytes, {@code
   *     SCARD_W_REMOVED_CARD}, ...); {@code "SCardTransmit illegal prot"} with the protocol's low
   *     32 bits as the code when {@code protocol} is none of the three (no call is made)
   * @throws NullPointerException when {@code command} is null
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function or the
   *     protocol's control structure
   */
  public static native byte[] SCardTransmit(long hCard, long protocol, byte[] command)
      throws ParseException;

  /**
   * Sends a control code and its input bytes to the reader's driver and returns the driver's
   * answer, received into a 2000-byte buffer.
   *
   * @param hCard the card handle (a direct connection, share mode 3, serves without a card)
   * @param dwControlCode the control code as the platform's library expects it: pcsc-lite's
   *     {@code SCARD_CTL_CODE(n)} is 0x42000000 + n, WinSCard's is 0x310000 + 4n; the low 32
   *     bits are used
   * @param command the input bytes, possibly empty; read, never written
   * @return the driver's answer, as many bytes as the library reported (at most 2000)
   * @throws ParseException {@code "SCardControl+ "} with the library's code
   * @throws NullPointerException when {@code command} is null
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function (checked before
   *     {@code command} is looked at)
   */
  public static native byte[] SCardControl(long hCard, long dwControlCode, byte[] command)
      throws ParseException;

  /**
   * Reads the card's status: its ATR, its state and the connection's protocol. The reader's
   * name, which the library also reports, is received into a 200-byte buffer and not returned.
   *
   * @param hCard the card handle
   * @param pdwState receives the state in element 0, as the library reports it: pcsc-lite a bit
   *     mask ({@code SCARD_PRESENT} 0x4, {@code SCARD_POWERED} 0x10, {@code SCARD_NEGOTIABLE}
   *     0x20, {@code SCARD_SPECIFIC} 0x40, ...), WinSCard a number ({@code SCARD_SPECIFIC} 6)
   * @param pdwProtocol receives the active protocol in element 0; written before the state
   * @return the ATR, as many bytes as the library reported (at most 33 on Linux, 32 on Windows)
   * @throws ParseException {@code "SCardStatus+ "} with the library's code ({@code
   *     SCARD_W_REMOVED_CARD}, ...)
   * @throws NullPointerException when an array is null (no call is made)
   * @throws ArrayIndexOutOfBoundsException raised by the JVM, after the call, when an array is
   *     empty; an empty {@code pdwProtocol} leaves {@code pdwState} unwritten
   * @throws UnsatisfiedLinkError when no {@code initLib} has bound the function
   */
  public static native byte[] SCardStatus(long hCard, long[] pdwState, long[] pdwProtocol)
      throws ParseException;

  /**
   * Reads one of the reader's attributes, received into a 2000-byte buffer. <b>Windows builds
   * only</b>: the Linux bridge has no such native, and the JVM raises an {@link
   * UnsatisfiedLinkError} for the call.
   *
   * @param hCard the card handle
   * @param dwAttrId the attribute's identifier ({@code SCARD_ATTR_VENDOR_NAME} 0x10100, ...); the
   *     low 32 bits are used
   * @return the attribute's value, as many bytes as the library reported (at most 2000)
   * @throws ParseException {@code "SCardGetAttrib+ "} with the library's code
   * @throws UnsatisfiedLinkError on Linux; on Windows when no {@code initLib} has bound the
   *     function
   */
  public static native byte[] SCardGetAttrib(long hCard, long dwAttrId) throws ParseException;
}
