package talvoric.smartcard.tool;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.security.InvalidAlgorithmParameterException;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.List;
import talvoric.smartcard.LibraryFile;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscCodes;
import talvoric.smartcard.pcsc.PcscLibrary;

/**
 * One PC/SC context, through the bridge only. Every failure becomes a {@link ToolException}
 * with the PC/SC function, the code's name and value and its meaning for that function: the
 * first failure wins, and closing what is open still happens after it.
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
  static final long RESET_CARD = 1;
  static final long UNPOWER_CARD = 2;
  static final long EJECT_CARD = 3;

  static final boolean WINDOWS = NativeLoader.platform().startsWith("windows-");
  static final long PROTOCOL_RAW = WINDOWS ? 0x10000 : 4;

  private static final int SCARD_E_PROTO_MISMATCH = 0x8010000F;
  private static final int SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;

  /** A call into the bridge that may fail with a PC/SC code. */
  interface Call<T> {
    T run() throws ParseException;
  }

  /** A bridge call without a result. */
  interface Action {
    void run() throws ParseException;
  }

  private final Deadline deadline;
  private final long context;
  private boolean released;

  private Session(Deadline deadline, long context) {
    this.deadline = deadline;
    this.context = context;
  }

  /**
   * Loads the bridge: the file given with --bridge ({@code bridgePath}), else as the loader
   * finds it. The file is looked at first, so that a file that is no library is reported as
   * such rather than by the JVM's loader.
   */
  static void loadBridge(String bridgePath) throws ToolException {
    if (bridgePath != null) {
      String problem = LibraryFile.problem(bridgePath);
      if (problem != null) throw notABridge(bridgePath + " (--bridge)", problem);
      try {
        NativeLoader.loadFile("pcsc", bridgePath, "--bridge");
      } catch (UnsatisfiedLinkError e) {
        throw new ToolException(ToolException.LOAD, "cannot load the PC/SC bridge: " + e.getMessage());
      }
      return;
    }
    try {
      Pcsc.loadBridge();
    } catch (UnsatisfiedLinkError e) {
      throw new ToolException(ToolException.LOAD, "cannot load the PC/SC bridge: " + e.getMessage());
    }
  }

  /**
   * Binds the PC/SC library {@code library} (a path, or a bare name that the platform's loader
   * looks up) after {@link #loadBridge}. A file that loads but has no natives of {@link Pcsc}
   * (another library, the CT-API bridge) is reported as no bridge; a library the bridge cannot
   * load is looked at, so that the message says why where the bridge cannot.
   */
  static void bindLibrary(String bridgePath, String library) throws ToolException {
    String problem = LibraryFile.isBareName(library) ? null : LibraryFile.problem(library);
    if (problem != null) throw libraryFailure(library, problem);
    try {
      PcscLibrary.bind(library);
    } catch (UnsatisfiedLinkError e) {
      String message = String.valueOf(e.getMessage());
      if (message.contains(Pcsc.class.getName() + ".initLib")) {
        String file = bridgePath != null ? bridgePath + " (--bridge)" : NativeLoader.loadedFrom("pcsc");
        throw notABridge(file, "it has no natives of " + Pcsc.class.getName());
      }
      throw libraryFailure(library, LibraryFile.initLibFailure(library, message));
    } catch (InvalidAlgorithmParameterException e) {
      throw libraryFailure(library, e.getMessage());
    }
  }

  private static ToolException libraryFailure(String library, String reason) {
    return new ToolException(ToolException.LOAD, "cannot use the PC/SC library " + Text.quote(library) + " (--lib): " + reason);
  }

  /** {@code file} says where the file came from: "libm.so.6 (--bridge)". */
  private static ToolException notABridge(String file, String reason) {
    return new ToolException(ToolException.LOAD, "not a PC/SC bridge: " + file + ": " + reason);
  }

  static Session open(Deadline deadline, String bridgePath, String library) throws ToolException {
    loadBridge(bridgePath);
    bindLibrary(bridgePath, library);
    long context = call(deadline, "SCardEstablishContext", "", false, () -> Pcsc.SCardEstablishContext());
    return new Session(deadline, context);
  }

  /** The reader names, decoded from the bytes the PC/SC library gave; none when there are none. */
  List<String> readers() throws ToolException {
    String multi;
    try {
      multi = call(deadline, "SCardListReaders", "", false, () -> Pcsc.SCardListReaders(context));
    } catch (ToolException e) {
      // No reader is no error for a script: the list is empty.
      if (e.pcscCode == SCARD_E_NO_READERS_AVAILABLE) return new ArrayList<String>();
      throw e;
    }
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

  /** Connects; {@code disposition} is what SCardDisconnect does to the card at the end. */
  Card connect(final String reader, final long share, final long protocols, long disposition)
      throws ToolException {
    final long[] active = new long[1];
    String subject = " " + Text.quote(reader);
    long handle;
    try {
      handle = call(deadline, "SCardConnect", subject, false,
          () -> Pcsc.SCardConnect(context, reader, share, protocols, active));
    } catch (ToolException e) {
      if (e.pcscCode == SCARD_E_PROTO_MISMATCH) {
        // pcsc-lite keeps the raw protocol of an earlier raw connection on the card until it
        // is reset, and refuses T=0 and T=1 until then.
        throw new ToolException(e.status, e.getMessage() + " (if an earlier connection used --protocol raw, "
            + "reset the card: --protocol raw --disposition reset status " + Text.quote(reader) + ")", e.pcscCode);
      }
      throw e;
    }
    return new Card(reader, handle, active[0], disposition);
  }

  @Override
  public void close() throws ToolException {
    if (released) return;
    released = true;
    run(deadline, "SCardReleaseContext", "", true, () -> Pcsc.SCardReleaseContext(context));
  }

  /**
   * Runs one bridge call: {@code subject} follows the function's name in the message; a
   * {@code closing} call still runs after the deadline, to leave the card as asked.
   */
  static <T> T call(Deadline deadline, String function, String subject, boolean closing, Call<T> call)
      throws ToolException {
    if (!closing) deadline.check();
    deadline.enter("in " + function + subject, true);
    try {
      return call.run();
    } catch (ParseException e) {
      throw failure(e, function, subject);
    } catch (UnsatisfiedLinkError e) {
      throw new ToolException(ToolException.LOAD, e.getMessage());
    } finally {
      deadline.leave();
    }
  }

  static void run(Deadline deadline, String function, String subject, boolean closing, Action action)
      throws ToolException {
    call(deadline, function, subject, closing, () -> {
      action.run();
      return null;
    });
  }

  static ToolException failure(ParseException e, String function, String subject) {
    String message = e.getMessage() == null ? "" : e.getMessage();
    int code = e.getErrorOffset();
    if (message.equals(function + "+ ")) {
      return new ToolException(ToolException.PCSC, function + subject + ": " + PcscCodes.describe(function, code), code);
    }
    // The bridge's own reports: "No mem for readerList", "SCardTransmit illegal prot".
    return new ToolException(ToolException.PCSC, message + " (" + String.format("0x%08X", code) + ")");
  }

  /**
   * A connected card; closing ends an open transaction (leaving the card), then disconnects
   * with the disposition asked for.
   */
  /** What the card commands need of a connected card, a PC/SC one or a CT-API terminal's. */
  interface ToolCard extends AutoCloseable {
    byte[] transmit(byte[] command) throws ToolException;

    byte[] control(long code, byte[] data) throws ToolException;

    @Override
    void close() throws ToolException;
  }

  final class Card implements ToolCard {
    final String reader;
    final long handle;
    final long activeProtocol;
    final long disposition;
    private final String subject;
    private boolean inTransaction;
    private boolean disconnected;

    Card(String reader, long handle, long activeProtocol, long disposition) {
      this.reader = reader;
      this.handle = handle;
      this.activeProtocol = activeProtocol;
      this.disposition = disposition;
      this.subject = " " + Text.quote(reader);
    }

    void beginTransaction() throws ToolException {
      run(deadline, "SCardBeginTransaction", subject, false, () -> Pcsc.SCardBeginTransaction(handle));
      inTransaction = true;
    }

    @Override
    public byte[] transmit(final byte[] command) throws ToolException {
      if (activeProtocol != PROTOCOL_T0 && activeProtocol != PROTOCOL_T1 && activeProtocol != PROTOCOL_RAW) {
        throw new ToolException(ToolException.PCSC,
            "the connection has no protocol to send APDUs with (active protocol "
                + String.format("0x%08X", activeProtocol) + "); connect with --share shared or exclusive");
      }
      return call(deadline, "SCardTransmit", subject, false, () -> Pcsc.SCardTransmit(handle, activeProtocol, command));
    }

    @Override
    public byte[] control(final long code, final byte[] data) throws ToolException {
      return call(deadline, "SCardControl", subject, false, () -> Pcsc.SCardControl(handle, code, data));
    }

    /** ATR, with the state and the protocol in element 0 of the two arrays. */
    byte[] status(final long[] state, final long[] protocol) throws ToolException {
      return call(deadline, "SCardStatus", subject, false, () -> Pcsc.SCardStatus(handle, state, protocol));
    }

    @Override
    public void close() throws ToolException {
      if (disconnected) return;
      disconnected = true;
      ToolException first = null;
      if (inTransaction) {
        inTransaction = false;
        try {
          run(deadline, "SCardEndTransaction", subject, true, () -> Pcsc.SCardEndTransaction(handle, LEAVE_CARD));
        } catch (ToolException e) {
          first = e;
        }
      }
      try {
        run(deadline, "SCardDisconnect", subject, true, () -> Pcsc.SCardDisconnect(handle, disposition));
      } catch (ToolException e) {
        if (first == null) first = e;
      }
      if (first != null) throw first;
    }
  }
}
