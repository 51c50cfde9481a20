package talvoric.smartcard.tool;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.security.InvalidAlgorithmParameterException;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.List;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscCodes;
import talvoric.smartcard.pcsc.PcscLibrary;

/**
 * One PC/SC context, through the bridge only. Every failure becomes a {@link ToolException}
 * with the PC/SC function, the code's name and value: the first failure wins, and closing what
 * is open still happens after it.
 */
final class Session implements AutoCloseable {
  static final long SHARE_EXCLUSIVE = 1;
  static final long SHARE_SHARED = 2;
  static final long SHARE_DIRECT = 3;
  static final long PROTOCOL_UNDEFINED = 0;
  static final long PROTOCOL_T0 = 1;
  static final long PROTOCOL_T1 = 2;
  static final long PROTOCOL_ANY = PROTOCOL_T0 | PROTOCOL_T1;
  static final long LEAVE_CARD = 0;

  static final boolean WINDOWS = NativeLoader.platform().startsWith("windows-");
  static final long PROTOCOL_RAW = WINDOWS ? 0x10000 : 4;

  /** A call into the bridge that may fail with a PC/SC code. */
  interface Call<T> {
    T run() throws ParseException;
  }

  /** A bridge call without a result. */
  interface Action {
    void run() throws ParseException;
  }

  private final long context;
  private boolean released;

  private Session(long context) {
    this.context = context;
  }

  /** Loads the bridge and the PC/SC library; no context yet. */
  static void loadLibrary(String bridgePath, String library) throws ToolException {
    if (bridgePath != null) System.setProperty(Pcsc.LIBRARY_PROPERTY, bridgePath);
    try {
      Pcsc.loadBridge();
    } catch (UnsatisfiedLinkError e) {
      throw new ToolException(ToolException.LOAD, "cannot load the PC/SC bridge: " + e.getMessage());
    }
    try {
      PcscLibrary.bind(library);
    } catch (UnsatisfiedLinkError e) {
      throw new ToolException(ToolException.LOAD, "cannot use the PC/SC library '" + library + "': " + e.getMessage());
    } catch (InvalidAlgorithmParameterException e) {
      throw new ToolException(ToolException.LOAD, "cannot use the PC/SC library '" + library + "': " + e.getMessage());
    }
  }

  static Session open(String bridgePath, String library) throws ToolException {
    loadLibrary(bridgePath, library);
    long context = call("", () -> Pcsc.SCardEstablishContext());
    return new Session(context);
  }

  /** The reader names, decoded from the bytes the PC/SC library gave. */
  List<String> readers() throws ToolException {
    String multi = call("", () -> Pcsc.SCardListReaders(context));
    List<String> names = new ArrayList<String>();
    int start = 0;
    for (int i = 0; i < multi.length(); i++) {
      if (multi.charAt(i) != 0) continue;
      if (i > start) names.add(decodeName(multi.substring(start, i)));
      start = i + 1;
    }
    if (start < multi.length()) names.add(decodeName(multi.substring(start)));
    return names;
  }

  /**
   * The bridge hands each byte of a name over as one char (sign-extended); the bytes are
   * UTF-8 on Linux and the ANSI code page on Windows. Names passed back to SCardConnect go as
   * UTF-8, so a name read here connects again.
   */
  static String decodeName(String units) {
    byte[] bytes = new byte[units.length()];
    for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) units.charAt(i);
    Charset charset = WINDOWS ? Charset.defaultCharset() : StandardCharsets.UTF_8;
    return new String(bytes, charset);
  }

  Card connect(final String reader, final long share, final long protocols) throws ToolException {
    final long[] active = new long[1];
    long handle = call(" '" + reader + "'", () -> Pcsc.SCardConnect(context, reader, share, protocols, active));
    return new Card(handle, active[0]);
  }

  @Override
  public void close() throws ToolException {
    if (released) return;
    released = true;
    run(() -> Pcsc.SCardReleaseContext(context));
  }

  /** Runs one bridge call; {@code subject} follows the function's name in the message. */
  static <T> T call(String subject, Call<T> call) throws ToolException {
    try {
      return call.run();
    } catch (ParseException e) {
      throw failure(e, subject);
    } catch (UnsatisfiedLinkError e) {
      throw new ToolException(ToolException.LOAD, e.getMessage());
    }
  }

  static void run(Action action) throws ToolException {
    call("", () -> {
      action.run();
      return null;
    });
  }

  static ToolException failure(ParseException e, String subject) {
    String message = e.getMessage() == null ? "" : e.getMessage();
    int code = e.getErrorOffset();
    if (message.endsWith("+ ")) {
      String function = message.substring(0, message.length() - 2);
      return new ToolException(ToolException.PCSC, function + subject + ": " + PcscCodes.describe(code));
    }
    // The bridge's own reports: "No mem for readerList", "SCardTransmit illegal prot".
    return new ToolException(ToolException.PCSC, message + " (" + String.format("0x%08X", code) + ")");
  }

  /** A connected card; closing ends an open transaction, then disconnects, leaving the card. */
  final class Card implements AutoCloseable {
    final long handle;
    final long activeProtocol;
    private boolean inTransaction;
    private boolean disconnected;

    Card(long handle, long activeProtocol) {
      this.handle = handle;
      this.activeProtocol = activeProtocol;
    }

    void beginTransaction() throws ToolException {
      run(() -> Pcsc.SCardBeginTransaction(handle));
      inTransaction = true;
    }

    byte[] transmit(final byte[] command) throws ToolException {
      if (activeProtocol != PROTOCOL_T0 && activeProtocol != PROTOCOL_T1 && activeProtocol != PROTOCOL_RAW) {
        throw new ToolException(ToolException.PCSC,
            "the connection has no protocol to send APDUs with (active protocol "
                + String.format("0x%08X", activeProtocol) + "); connect with --share shared or exclusive");
      }
      return call("", () -> Pcsc.SCardTransmit(handle, activeProtocol, command));
    }

    byte[] control(final long code, final byte[] data) throws ToolException {
      return call("", () -> Pcsc.SCardControl(handle, code, data));
    }

    /** ATR, with the state and the protocol in element 0 of the two arrays. */
    byte[] status(final long[] state, final long[] protocol) throws ToolException {
      return call("", () -> Pcsc.SCardStatus(handle, state, protocol));
    }

    @Override
    public void close() throws ToolException {
      if (disconnected) return;
      disconnected = true;
      ToolException first = null;
      if (inTransaction) {
        inTransaction = false;
        try {
          run(() -> Pcsc.SCardEndTransaction(handle, LEAVE_CARD));
        } catch (ToolException e) {
          first = e;
        }
      }
      try {
        run(() -> Pcsc.SCardDisconnect(handle, LEAVE_CARD));
      } catch (ToolException e) {
        if (first == null) first = e;
      }
      if (first != null) throw first;
    }
  }
}
