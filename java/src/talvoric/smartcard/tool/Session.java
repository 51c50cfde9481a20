package talvoric.smartcard.tool;

import java.security.InvalidAlgorithmParameterException;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import talvoric.smartcard.LibraryFile;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscCalls;
import talvoric.smartcard.pcsc.PcscCodes;
import talvoric.smartcard.pcsc.PcscLibrary;

/**
 * One PC/SC context, through the PC/SC bridge's {@link PcscCalls} (which print nothing, so
 * standard output holds the results only). Every failure becomes a {@link ToolException}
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
   * looks up) after {@link #loadBridge}. A file that loads but has no natives of {@link PcscCalls}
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
      if (message.contains(PcscCalls.class.getName() + ".bind")) {
        String file = bridgePath != null ? bridgePath + " (--bridge)" : NativeLoader.loadedFrom("pcsc");
        throw notABridge(file, "it has no natives of " + PcscCalls.class.getName());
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
    long context = call(deadline, "SCardEstablishContext", "", false, () -> PcscCalls.establishContext());
    return new Session(deadline, context);
  }

  /** The reader names, as the library gives them; none when there are none. */
  List<String> readers() throws ToolException {
    return new ArrayList<String>(Arrays.asList(
        call(deadline, "SCardListReaders", "", false, () -> PcscCalls.listReaders(context))));
  }

  /** Connects; {@code disposition} is what SCardDisconnect does to the card at the end. */
  Card connect(final String reader, final long share, final long protocols, long disposition)
      throws ToolException {
    final int[] active = new int[1];
    String subject = " " + Text.quote(reader);
    long handle;
    try {
      handle = call(deadline, "SCardConnect", subject, false,
          () -> PcscCalls.connect(context, reader, (int) share, (int) protocols, active));
    } catch (ToolException e) {
      if (e.pcscCode == SCARD_E_PROTO_MISMATCH) {
        // pcsc-lite keeps the raw protocol of an earlier raw connection on the card until it
        // is reset, and refuses T=0 and T=1 until then.
        throw new ToolException(e.status, e.getMessage() + " (if an earlier connection used --protocol raw, "
            + "reset the card: --protocol raw --disposition reset status " + Text.quote(reader) + ")", e.pcscCode);
      }
      throw e;
    }
    return new Card(reader, handle, active[0] & 0xFFFFFFFFL, disposition);
  }

  @Override
  public void close() throws ToolException {
    if (released) return;
    released = true;
    run(deadline, "SCardReleaseContext", "", true, () -> PcscCalls.releaseContext(context));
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
    if (message.equals(function)) {
      return new ToolException(ToolException.PCSC, function + subject + ": " + PcscCodes.describe(function, code), code);
    }
    // Any other report of the natives carries its own text.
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
      run(deadline, "SCardBeginTransaction", subject, false, () -> PcscCalls.beginTransaction(handle));
      inTransaction = true;
    }

    @Override
    public byte[] transmit(final byte[] command) throws ToolException {
      if (activeProtocol != PROTOCOL_T0 && activeProtocol != PROTOCOL_T1 && activeProtocol != PROTOCOL_RAW) {
        throw new ToolException(ToolException.PCSC,
            "the connection has no protocol to send APDUs with (active protocol "
                + String.format("0x%08X", activeProtocol) + "); connect with --share shared or exclusive");
      }
      return call(deadline, "SCardTransmit", subject, false,
          () -> PcscCalls.transmit(handle, (int) activeProtocol, command, PcscCalls.MAX_RECEIVE));
    }

    @Override
    public byte[] control(final long code, final byte[] data) throws ToolException {
      return call(deadline, "SCardControl", subject, false,
          () -> PcscCalls.control(handle, (int) code, data, PcscCalls.MAX_RECEIVE));
    }

    /** ATR, with the state and the protocol in element 0 of the two arrays. */
    byte[] status(final long[] state, final long[] protocol) throws ToolException {
      int[] stateAndProtocol = new int[2];
      byte[] atr = call(deadline, "SCardStatus", subject, false, () -> PcscCalls.status(handle, stateAndProtocol));
      state[0] = stateAndProtocol[0] & 0xFFFFFFFFL;
      protocol[0] = stateAndProtocol[1] & 0xFFFFFFFFL;
      return atr;
    }

    @Override
    public void close() throws ToolException {
      if (disconnected) return;
      disconnected = true;
      ToolException first = null;
      if (inTransaction) {
        inTransaction = false;
        try {
          run(deadline, "SCardEndTransaction", subject, true, () -> PcscCalls.endTransaction(handle, (int) LEAVE_CARD));
        } catch (ToolException e) {
          first = e;
        }
      }
      try {
        run(deadline, "SCardDisconnect", subject, true, () -> PcscCalls.disconnect(handle, (int) disposition));
      } catch (ToolException e) {
        if (first == null) first = e;
      }
      if (first != null) throw first;
    }
  }
}
