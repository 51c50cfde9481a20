package talvoric.smartcard.pcsc;

import java.text.ParseException;

/**
 * The PC/SC calls of the {@code javax.smartcardio} provider and the command-line tool: natives of
 * the PC/SC bridge's library beside those of {@link Pcsc}, with contracts of their own. Where
 * {@code Pcsc} forwards each call exactly as its fixed contract says (a line printed by {@code
 * initLib}, 2000-byte receive areas, names as modified UTF-8), these are made for a card API:
 *
 * <ul>
 *   <li>{@link #bind(String)} loads the PC/SC library and binds its entry points into globals of
 *       this class's own, and prints nothing. {@link Pcsc#initLib(String)} and its entry points are
 *       untouched by it: both may be bound in one process, to the same library or to others.
 *   <li>Buffers are sized for what PC/SC can return: reader lists of any length, ATRs of up to 36
 *       bytes, answers of up to {@value #MAX_RECEIVE} bytes in an area of the caller's size.
 *   <li>Reader names cross as UTF-16 both ways: decoded from and encoded to UTF-8 by the bridge
 *       with pcsc-lite, passed as they are to WinSCard's {@code W} entry points. A name listed
 *       here connects again, whatever characters it holds.
 *   <li>A PC/SC failure raises a {@link ParseException} whose message is the PC/SC function's name
 *       ({@code "SCardConnect"}) and whose {@link ParseException#getErrorOffset() error offset} is
 *       the return code read as an {@code int}, as with {@code Pcsc}: {@link PcscCodes} names it.
 *       Nothing is looked up per call: the classes the calls need are taken once, by {@code
 *       bind}.
 *   <li>{@code SCardGetStatusChange}, {@code SCardCancel} and {@code SCardGetAttrib} are optional:
 *       a library without them binds, and {@code bind}'s result says which it has. Calling one the
 *       bound library lacks raises an {@link UnsatisfiedLinkError}.
 * </ul>
 *
 * <p>32-bit PC/SC values (share modes, protocols, dispositions, states, control codes) are {@code
 * int}s holding the value's 32 bits. Context and card handles are {@code long}s: handed back as
 * they came out, they reach the library as it gave them out.
 *
 * <h2>Threads</h2>
 *
 * Call {@code bind} while no other method of this class runs; {@link PcscLibrary#bind(String)}
 * does, once per JVM. The other methods take no lock and may run on any thread; whether one
 * context or card handle may be used from several threads at once is the PC/SC library's rule
 * (pcsc-lite runs one call per context at a time: a call blocked in {@link #getStatusChange} holds
 * up every other call on its context).
 */
public final class PcscCalls {
  /** {@link #bind(String)}'s result bit: the library has {@code SCardGetStatusChange}. */
  public static final int HAS_GET_STATUS_CHANGE = 1;
  /** {@link #bind(String)}'s result bit: the library has {@code SCardCancel}. */
  public static final int HAS_CANCEL = 2;
  /** {@link #bind(String)}'s result bit: the library has {@code SCardGetAttrib}. */
  public static final int HAS_GET_ATTRIB = 4;

  /**
   * {@link #getStatusChange}'s timeout that waits until a change, however long: the library's
   * {@code INFINITE}, {@code 0xFFFFFFFF} in both pcsc-lite and WinSCard. A timeout crosses as its
   * 32 bits, so every other negative value is a wait of that many milliseconds read unsigned
   * ({@code -2} waits about 49.7 days), not forever.
   */
  public static final int INFINITE = -1;

  /**
   * The largest receive area of {@link #transmit} and {@link #control}: 65 536 data bytes and the
   * status word, the most one answer to an extended-length command holds.
   *
   * <p>What the library then takes differs. pcsc-lite takes receive areas up to 65 548 bytes; its
   * reader driver (for USB readers the CCID driver) limits an answer further to what the reader
   * declares it carries (the CCID descriptor's maximum message length), and a reader that supports
   * short APDUs only gives at most 258 bytes. WinSCard sets no limit of its own: it hands the
   * area's size to the reader's driver, and each driver takes what the reply buffer it chose
   * holds (drivers for short APDUs only, a few hundred bytes); a CCID driver is bound by the
   * reader's declared maximum message length as above. No size holds for every driver. An answer
   * larger than what the library or driver takes fails with its code ({@code
   * SCARD_E_INSUFFICIENT_BUFFER}, or the driver's own) after the card has answered: the caller
   * cannot tell beforehand from the area's size.
   */
  public static final int MAX_RECEIVE = 65538;

  /**
   * The name that {@link #getStatusChange} takes, in place of a reader's, to report readers
   * coming and going ({@code \\?PnP?\Notification}); both pcsc-lite and WinSCard take it.
   * Its state is {@code SCARD_STATE_CHANGED} when the set of readers differs from what the caller
   * knew. With pcsc-lite its event state's upper 16 bits count the readers: pass the event state
   * back as the current state (0 the first time) to wait for the next change; do the same with
   * WinSCard, without relying on a count there. Either way, list the readers again to learn which
   * came or went.
   */
  public static final String PNP_NOTIFICATION = "\\\\?PnP?\\Notification";

  private PcscCalls() {}

  /**
   * Loads the PC/SC library at {@code path} ({@code dlopen}; on Windows {@code LoadLibraryExW},
   * from the system directory when {@code path} is a bare name) and binds this class's entry
   * points. Prints nothing. The library is never unloaded. A second call binds again; call it
   * while no other method of this class runs.
   *
   * @param path the PC/SC library's path or bare file name
   * @return the optional calls the library has: {@link #HAS_GET_STATUS_CHANGE}, {@link
   *     #HAS_CANCEL}, {@link #HAS_GET_ATTRIB}, or'ed
   * @throws NullPointerException when {@code path} is null
   * @throws UnsatisfiedLinkError when the library cannot be loaded (the message gives the loader's
   *     reason) or lacks one of the required entry points (the message names it); the entry points
   *     bound before stay as they were
   */
  public static native int bind(String path);

  /**
   * Establishes a PC/SC context: scope {@code SCARD_SCOPE_SYSTEM} with pcsc-lite, {@code
   * SCARD_SCOPE_USER} with WinSCard.
   *
   * @return the context handle
   * @throws ParseException {@code "SCardEstablishContext"} with the library's code ({@code
   *     SCARD_E_NO_SERVICE} when the service is not running)
   */
  public static native long establishContext() throws ParseException;

  /**
   * Releases a context.
   *
   * @param context the context handle
   * @throws ParseException {@code "SCardReleaseContext"} with the library's code
   */
  public static native void releaseContext(long context) throws ParseException;

  /**
   * The readers of all groups, in the library's order.
   *
   * @param context the context handle
   * @return their names; empty when the library answers {@code SCARD_E_NO_READERS_AVAILABLE}
   * @throws ParseException {@code "SCardListReaders"} with any other code
   */
  public static native String[] listReaders(long context) throws ParseException;

  /**
   * Connects to the card in a reader, or to the reader itself ({@code SCARD_SHARE_DIRECT}).
   *
   * @param context the context handle
   * @param reader the reader's name as {@link #listReaders(long)} gives it
   * @param shareMode {@code SCARD_SHARE_EXCLUSIVE} 1, {@code SCARD_SHARE_SHARED} 2, {@code
   *     SCARD_SHARE_DIRECT} 3
   * @param preferredProtocols a mask of {@code SCARD_PROTOCOL_T0} 1 and {@code SCARD_PROTOCOL_T1}
   *     2 (0 with {@code SCARD_SHARE_DIRECT})
   * @param activeProtocol receives the protocol the connection uses in element 0; checked before
   *     the library is called
   * @return the card handle
   * @throws ParseException {@code "SCardConnect"} with the library's code
   * @throws NullPointerException when {@code reader} or {@code activeProtocol} is null
   * @throws IllegalArgumentException when {@code activeProtocol} is empty
   */
  public static native long connect(long context, String reader, int shareMode, int preferredProtocols,
      int[] activeProtocol) throws ParseException;

  /**
   * Reconnects a card handle.
   *
   * @param card the card handle
   * @param shareMode as for {@link #connect}
   * @param preferredProtocols as for {@link #connect}
   * @param initialization {@code SCARD_LEAVE_CARD} 0, {@code SCARD_RESET_CARD} 1, {@code
   *     SCARD_UNPOWER_CARD} 2
   * @return the protocol the connection now uses
   * @throws ParseException {@code "SCardReconnect"} with the library's code
   */
  public static native int reconnect(long card, int shareMode, int preferredProtocols, int initialization)
      throws ParseException;

  /**
   * Closes a card handle.
   *
   * @param card the card handle
   * @param disposition {@code SCARD_LEAVE_CARD} 0, {@code SCARD_RESET_CARD} 1, {@code
   *     SCARD_UNPOWER_CARD} 2, {@code SCARD_EJECT_CARD} 3
   * @throws ParseException {@code "SCardDisconnect"} with the library's code
   */
  public static native void disconnect(long card, int disposition) throws ParseException;

  /**
   * Keeps other applications off the card until {@link #endTransaction}.
   *
   * @param card the card handle
   * @throws ParseException {@code "SCardBeginTransaction"} with the library's code
   */
  public static native void beginTransaction(long card) throws ParseException;

  /**
   * Ends a transaction.
   *
   * @param card the card handle
   * @param disposition as for {@link #disconnect}
   * @throws ParseException {@code "SCardEndTransaction"} with the library's code
   */
  public static native void endTransaction(long card, int disposition) throws ParseException;

  /**
   * The card's state, protocol and ATR ({@code SCardStatus}; the reader's name is not asked for,
   * so a name of any length does not matter).
   *
   * @param card the card handle
   * @param stateAndProtocol receives the state (all 32 bits) in element 0 and the protocol in
   *     element 1
   * @return the ATR, as long as the library reported it and never more than its buffer (33 bytes
   *     with pcsc-lite, 36 with WinSCard)
   * @throws ParseException {@code "SCardStatus"} with the library's code ({@code
   *     SCARD_W_REMOVED_CARD} once the card was taken out, even if it is back)
   * @throws NullPointerException when {@code stateAndProtocol} is null
   * @throws IllegalArgumentException when {@code stateAndProtocol} has fewer than two elements
   */
  public static native byte[] status(long card, int[] stateAndProtocol) throws ParseException;

  /**
   * Sends a command to the card and returns its answer ({@code SCardTransmit}, the send PCI made
   * of {@code protocol}). The command bytes are copied for the call, to its stack up to 8 194
   * bytes, and the array is never written. The receive area has {@code receiveSize} bytes; up to
   * 8 194 it lives on the call's stack, larger ones on the heap for the call.
   *
   * @param card the card handle
   * @param protocol the connection's protocol: {@code SCARD_PROTOCOL_T0} 1, {@code
   *     SCARD_PROTOCOL_T1} 2, or the platform's raw protocol ({@link PcscPlatform#rawProtocol()})
   * @param command the command
   * @param receiveSize the receive area's size, 2 to {@value #MAX_RECEIVE}
   * @return the answer, status word included: as long as the library reported it, never more
   *     than {@code receiveSize}
   * @throws ParseException {@code "SCardTransmit"} with the library's code ({@code
   *     SCARD_E_INSUFFICIENT_BUFFER} for an answer larger than the area)
   * @throws NullPointerException when {@code command} is null
   * @throws IllegalArgumentException when {@code receiveSize} is out of range
   */
  public static native byte[] transmit(long card, int protocol, byte[] command, int receiveSize)
      throws ParseException;

  /**
   * Sends a control code to the reader ({@code SCardControl}), the receive area as with {@link
   * #transmit}.
   *
   * @param card the card handle
   * @param controlCode the control code, passed as it is
   * @param command the bytes to send; may be empty
   * @param receiveSize the receive area's size, 0 to {@value #MAX_RECEIVE}
   * @return the reader's answer, as long as the library reported it, never more than {@code
   *     receiveSize}
   * @throws ParseException {@code "SCardControl"} with the library's code
   * @throws NullPointerException when {@code command} is null
   * @throws IllegalArgumentException when {@code receiveSize} is out of range
   */
  public static native byte[] control(long card, int controlCode, byte[] command, int receiveSize)
      throws ParseException;

  /**
   * One of the reader's or card's attributes ({@code SCardGetAttrib}), where the library has the
   * call ({@link #HAS_GET_ATTRIB}).
   *
   * @param card the card handle
   * @param attribute the attribute's identifier
   * @return its value, as long as the library reported it
   * @throws ParseException {@code "SCardGetAttrib"} with the library's code
   * @throws UnsatisfiedLinkError when the bound library has no {@code SCardGetAttrib}
   */
  public static native byte[] getAttrib(long card, int attribute) throws ParseException;

  /**
   * Waits until the state of one of the readers differs from what the caller knows of it, or
   * the time is up ({@code SCardGetStatusChange}), where the library has the call ({@link
   * #HAS_GET_STATUS_CHANGE}). With timeout 0 it answers at once: the states as they are now.
   *
   * <p>The platform's own structure is used: pcsc-lite's {@code SCARD_READERSTATE} ({@code DWORD}s
   * of {@code unsigned long}: 8 bytes on x86-64 and arm64, 4 on i386; a 33-byte ATR array),
   * WinSCard's {@code SCARD_READERSTATEW} (4-byte {@code DWORD}s, a 36-byte ATR array). {@link
   * #PNP_NOTIFICATION} among the readers reports readers coming and going.
   *
   * @param context the context handle; a call that blocks holds up the context's other calls
   * @param timeout milliseconds, or {@link #INFINITE}
   * @param readers the readers' names
   * @param currentStates what the caller knows of each reader ({@code SCARD_STATE_UNAWARE} 0: nothing;
   *     else an event state it was given, whose upper 16 bits carry pcsc-lite's event counter)
   * @param eventStates receives each reader's event state, all 32 bits (the upper 16 hold the
   *     reader's event counter with pcsc-lite), when the call returns {@code true}
   * @param atrs {@code null}, or receives in each element a new array with the reader's ATR (empty
   *     when it has none), never longer than the structure's ATR array, when the call returns
   *     {@code true}
   * @return {@code true} when the states were reported; {@code false} when the time was up first
   *     ({@code SCARD_E_TIMEOUT}); nothing is written then
   * @throws ParseException {@code "SCardGetStatusChange"} with any other code ({@code
   *     SCARD_E_CANCELLED} after {@link #cancel(long)})
   * @throws NullPointerException when {@code readers}, a name, {@code currentStates} or {@code
   *     eventStates} is null
   * @throws IllegalArgumentException when an array is shorter than {@code readers}
   * @throws UnsatisfiedLinkError when the bound library has no {@code SCardGetStatusChange}
   */
  public static native boolean getStatusChange(long context, int timeout, String[] readers, int[] currentStates,
      int[] eventStates, byte[][] atrs) throws ParseException;

  /**
   * Makes a {@link #getStatusChange} that blocks on {@code context}, on any thread, return with
   * {@code SCARD_E_CANCELLED} ({@code SCardCancel}), where the library has the call ({@link
   * #HAS_CANCEL}).
   *
   * @param context the context handle
   * @throws ParseException {@code "SCardCancel"} with the library's code
   * @throws UnsatisfiedLinkError when the bound library has no {@code SCardCancel}
   */
  public static native void cancel(long context) throws ParseException;
}
