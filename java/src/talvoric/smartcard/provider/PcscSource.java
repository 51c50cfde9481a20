package talvoric.smartcard.provider;

import java.lang.ref.WeakReference;
import java.security.InvalidAlgorithmParameterException;
import java.security.PrivilegedAction;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import javax.smartcardio.CardException;
import javax.smartcardio.CardNotPresentException;
import talvoric.smartcard.pcsc.PcscCalls;
import talvoric.smartcard.pcsc.PcscCodes;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.pcsc.PcscPlatform;

/**
 * The readers of the PC/SC library this JVM bound: one source per JVM, as there is one bound
 * library, so every PC/SC factory shares its terminals.
 *
 * <p>A reader's state comes from {@code SCardGetStatusChange}: with timeout 0 for lists and
 * presence, which makes no connection and answers at once, also while an application (this one
 * included) holds a transaction on the card; blocking, on a context of the wait's own, for the
 * waits ({@link StatusChangeWait}). Where the library has no {@code SCardGetStatusChange}, a look
 * connects instead and the waits poll ({@link ConnectLooks}).
 *
 * <p>Lists and looks run on one context of the source's own. When the PC/SC service stops, or
 * restarts and leaves the context invalid, the next call finds out, establishes a new context
 * and tries once more, so that the same factory and terminals work again once the service is
 * back. Each card gets a context of its own, so that calls on different cards do not wait for
 * each other inside the PC/SC library.
 *
 * <p>The JVM's source, its terminal objects and its contexts last while anything reaches the
 * source: a factory, its terminals, a terminal or a card, or a look or wait under way. Once
 * nothing does, the source's contexts are released ({@link Cleanup}), and the next factory
 * starts a new source.
 */
final class PcscSource implements TerminalSource {
  static final int SCARD_E_CANCELLED = 0x80100002;
  static final int SCARD_E_INVALID_HANDLE = 0x80100003;
  static final int SCARD_E_SHARING_VIOLATION = 0x8010000B;
  static final int SCARD_E_NO_SMARTCARD = 0x8010000C;
  static final int SCARD_E_PROTO_MISMATCH = 0x8010000F;
  static final int SCARD_E_UNKNOWN_READER = 0x80100009;
  static final int SCARD_E_TIMEOUT = 0x8010000A;
  static final int SCARD_F_COMM_ERROR = 0x80100013;
  static final int SCARD_E_READER_UNAVAILABLE = 0x80100017;
  static final int SCARD_E_NO_SERVICE = 0x8010001D;
  static final int SCARD_E_SERVICE_STOPPED = 0x8010001E;
  static final int SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
  static final int SCARD_W_UNSUPPORTED_CARD = 0x80100065;
  static final int SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
  static final int SCARD_W_UNPOWERED_CARD = 0x80100067;
  static final int SCARD_W_REMOVED_CARD = 0x80100069;

  static final int SHARE_SHARED = 2;
  static final int SHARE_DIRECT = 3;
  static final int PROTOCOL_T0 = 1;
  static final int PROTOCOL_T1 = 2;
  static final int LEAVE_CARD = 0;
  static final int RESET_CARD = 1;

  // SCARD_STATE_* of a reader's event state, the same with pcsc-lite and WinSCard.
  static final int STATE_CHANGED = 0x0002;
  static final int STATE_UNKNOWN = 0x0004;
  static final int STATE_EMPTY = 0x0010;
  static final int STATE_PRESENT = 0x0020;
  static final int STATE_MUTE = 0x0200;

  /** The threads that block in the library for a wait or a look, so that the waiting thread can give up on them. */
  static final ExecutorService WORKERS = Executors.newCachedThreadPool(task ->
      // Made with the provider's permissions: a thread keeps those of the code that made it, and
      // the first caller's may be narrow.
      Privileged.run((PrivilegedAction<Thread>) () -> {
        Thread thread = new Thread(task, "talvoric-smartcard PC/SC");
        thread.setDaemon(true);
        return thread;
      }));

  private static WeakReference<TerminalRegistry> registry;

  final PcscPlatform platform;
  /** The library has SCardGetStatusChange, and SCardCancel. */
  final boolean statusChange;
  final boolean cancel;
  private final ConnectLooks looks;
  /** The contexts kept open between calls, the lists' and the looks', for the cleanup to release. */
  final SourceContexts contexts = new SourceContexts();
  /**
   * The JVM's registry, kept as long as its source is: a card or terminal that still reaches the
   * source finds the same terminal objects in a new factory's lists.
   */
  private TerminalRegistry keptRegistry;
  private final Object contextLock = new Object();
  private long context;
  private boolean established;
  // Reader name -> the connections this source opened to it and has not closed, for the looks
  // that connect: a card this JVM holds answers for its reader. Guarded by itself.
  private final Map<String, List<PcscConnection>> open = new LinkedHashMap<String, List<PcscConnection>>();

  /** A source on the bound library, which has SCardGetStatusChange and SCardCancel, or not. */
  PcscSource(PcscPlatform platform, boolean statusChange, boolean cancel) {
    this.platform = platform;
    this.statusChange = statusChange;
    this.cancel = cancel;
    this.looks = statusChange ? null : new ConnectLooks(this);
  }

  /**
   * The terminals of the PC/SC library {@code library} ({@code null}: the platform's), bound
   * through the JVM's one owner of the binding.
   *
   * @throws InvalidAlgorithmParameterException when another PC/SC library is bound in this JVM
   */
  static synchronized TerminalRegistry registry(String library) throws InvalidAlgorithmParameterException {
    PcscLibrary.bind(library);
    TerminalRegistry current = registry != null ? registry.get() : null;
    if (current == null) {
      PcscSource source = new PcscSource(PcscPlatform.current(), PcscLibrary.has(PcscCalls.HAS_GET_STATUS_CHANGE),
          PcscLibrary.has(PcscCalls.HAS_CANCEL));
      current = new TerminalRegistry(source);
      source.keptRegistry = current;
      Cleanup.register(source, source.contexts);
      registry = new WeakReference<TerminalRegistry>(current);
    }
    return current;
  }

  @Override
  public String kind() {
    return "PC/SC";
  }

  @Override
  public List<String> names() throws CardException {
    return withContext("list()", context -> Arrays.asList(PcscCalls.listReaders(context)));
  }

  @Override
  public Presence presence(String name) throws CardException {
    if (!statusChange) return looks.presence(name);
    List<String> only = Collections.singletonList(name);
    Seen seen = withContext("isCardPresent()", context -> statesNow(context, only)).get(name);
    return seen == null ? Presence.GONE : seen.present ? Presence.PRESENT : Presence.ABSENT;
  }

  @Override
  public Map<String, Seen> look(List<String> names) throws CardException {
    if (!statusChange) return looks.look(names, null);
    return withContext("list()", context -> statesNow(context, names));
  }

  @Override
  public Map<String, Seen> awaitChange(Names names, Map<String, Seen> known, long timeoutMillis) throws CardException {
    if (!statusChange) return Polling.awaitChange(looks::look, names, known, timeoutMillis);
    return StatusChangeWait.await(this, names, known, timeoutMillis);
  }

  /**
   * The readers' states as they are now: SCardGetStatusChange with timeout 0, each reader's state
   * unknown to the caller so that every one is reported.
   */
  Map<String, Seen> statesNow(long context, List<String> names) throws ParseException {
    String[] readers = names.toArray(new String[0]);
    int[] events = new int[readers.length];
    try {
      if (!PcscCalls.getStatusChange(context, 0, readers, new int[readers.length], events, null)) {
        throw new ParseException("SCardGetStatusChange", SCARD_E_TIMEOUT);
      }
    } catch (ParseException e) {
      int code = e.getErrorOffset();
      if (code != SCARD_E_UNKNOWN_READER && code != SCARD_E_READER_UNAVAILABLE) throw e;
      // A library that refuses the whole call for one reader that is gone: each on its own.
      Map<String, Seen> seen = new LinkedHashMap<String, Seen>();
      if (readers.length > 1) {
        for (String name : names) seen.putAll(statesNow(context, Collections.singletonList(name)));
      }
      return seen;
    }
    return seen(names, events);
  }

  /** What the event states say of each reader; a reader that is unknown or unavailable is left out. */
  static Map<String, Seen> seen(List<String> names, int[] events) {
    Map<String, Seen> seen = new LinkedHashMap<String, Seen>();
    for (int i = 0; i < names.size(); i++) {
      int state = events[i];
      boolean present = (state & (STATE_PRESENT | STATE_MUTE)) != 0;
      if (!present && (state & STATE_EMPTY) == 0) continue;
      seen.put(names.get(i), new Seen(present, state >>> 16, state & ~STATE_CHANGED));
    }
    return seen;
  }

  @Override
  public Connection connect(String name, String protocol) throws CardException {
    int share = protocol.equals("DIRECT") ? SHARE_DIRECT : SHARE_SHARED;
    // A direct connection asks for no protocol: asking for raw would leave the card on raw
    // in pcsc-lite, and later T=0 and T=1 connections would fail.
    int preferred = protocol.equals("T=0") ? PROTOCOL_T0
        : protocol.equals("T=1") ? PROTOCOL_T1
        : protocol.equals("DIRECT") ? 0 : PROTOCOL_T0 | PROTOCOL_T1;
    long cardContext;
    try {
      cardContext = PcscCalls.establishContext();
    } catch (ParseException e) {
      throw failure(e).toCardException("connect()");
    }
    long card;
    int[] active = new int[1];
    try {
      card = PcscCalls.connect(cardContext, name, share, preferred, active);
    } catch (ParseException e) {
      releaseQuietly(cardContext);
      throw connectFailure(e);
    }
    int[] stateAndProtocol = new int[2];
    byte[] atr;
    try {
      atr = PcscCalls.status(card, stateAndProtocol);
    } catch (ParseException e) {
      disconnectQuietly(card, LEAVE_CARD);
      releaseQuietly(cardContext);
      throw connectFailure(e);
    }
    int transmitProtocol = share == SHARE_DIRECT ? directProtocol(stateAndProtocol[1]) : active[0];
    String protocolName = share == SHARE_DIRECT ? "DIRECT" : transmitProtocol == PROTOCOL_T0 ? "T=0" : "T=1";
    PcscConnection connection = new PcscConnection(this, name, cardContext, card, atr, protocolName, transmitProtocol,
        chains(transmitProtocol));
    synchronized (open) {
      List<PcscConnection> list = open.get(name);
      if (list == null) open.put(name, list = new ArrayList<PcscConnection>(1));
      list.add(connection);
    }
    return connection;
  }

  /** Called by a connection as it closes. */
  void closed(PcscConnection connection) {
    synchronized (open) {
      List<PcscConnection> list = open.get(connection.reader);
      if (list != null && list.remove(connection) && list.isEmpty()) open.remove(connection.reader);
    }
  }

  /**
   * What a card this JVM holds in the reader says of it (its own SCardStatus, which needs no
   * new connection, also inside its transaction); null when no open connection answers.
   */
  Presence heldPresence(String reader) {
    List<PcscConnection> held;
    synchronized (open) {
      List<PcscConnection> list = open.get(reader);
      if (list == null) return null;
      held = new ArrayList<PcscConnection>(list);
    }
    int[] stateAndProtocol = new int[2];
    for (PcscConnection connection : held) {
      try {
        PcscCalls.status(connection.card, stateAndProtocol);
      } catch (ParseException e) {
        continue;
      }
      return cardIn(stateAndProtocol[0]) ? Presence.PRESENT : Presence.ABSENT;
    }
    return null;
  }

  /** SCardStatus's state: pcsc-lite's SCARD_PRESENT bit, WinSCard's SCARD_PRESENT (2) or above. */
  private boolean cardIn(int state) {
    return platform.isWindows() ? state >= 2 : (state & 0x0004) != 0;
  }

  /** A direct connection transmits on the card's protocol, or raw when it has none. */
  private int directProtocol(int statusProtocol) {
    return statusProtocol == PROTOCOL_T0 || statusProtocol == PROTOCOL_T1 ? statusProtocol : (int) platform.rawProtocol();
  }

  private static boolean chains(int protocol) {
    return Apdus.chainsFor(protocol == PROTOCOL_T0 ? "T=0" : protocol == PROTOCOL_T1 ? "T=1" : "");
  }

  private static CardException connectFailure(ParseException e) {
    int code = e.getErrorOffset();
    if (code == SCARD_E_NO_SMARTCARD || code == SCARD_W_REMOVED_CARD) {
      return new CardNotPresentException("No card present: " + PcscCodes.format(code), e);
    }
    return failure(e).toCardException("connect()");
  }

  /** A PC/SC call on a context. */
  interface ContextCall<T> {
    T run(long context) throws ParseException;
  }

  /** The service went away, or restarted and left the context invalid. */
  static boolean serviceLost(int code) {
    return code == SCARD_E_NO_SERVICE || code == SCARD_E_SERVICE_STOPPED || code == SCARD_E_INVALID_HANDLE
        || code == SCARD_F_COMM_ERROR;
  }

  /** Runs {@code call} on the source's context, on a new one once more after the service went away. */
  private <T> T withContext(String operation, ContextCall<T> call) throws CardException {
    for (int attempt = 0; ; attempt++) {
      long current = context(operation);
      try {
        return call.run(current);
      } catch (ParseException e) {
        if (attempt == 0 && serviceLost(e.getErrorOffset())) {
          dropContext(current);
          continue;
        }
        throw failure(e).toCardException(operation);
      }
    }
  }

  private long context(String operation) throws CardException {
    synchronized (contextLock) {
      if (!established) {
        try {
          context = PcscCalls.establishContext();
        } catch (ParseException e) {
          throw failure(e).toCardException(operation);
        }
        contexts.add(context);
        established = true;
      }
      return context;
    }
  }

  /** Gives up a context the service no longer knows; another thread may have done so already. */
  private void dropContext(long lost) {
    synchronized (contextLock) {
      if (!established || context != lost) return;
      established = false;
    }
    contexts.remove(lost);
    releaseQuietly(lost);
  }

  /** The PC/SC code named for messages; the cause is the library's own exception. */
  static TerminalFailure failure(ParseException e) {
    int code = e.getErrorOffset();
    return new TerminalFailure(PcscCodes.format(code), e, code == SCARD_W_REMOVED_CARD);
  }

  static void disconnectQuietly(long card, int disposition) {
    try {
      PcscCalls.disconnect(card, disposition);
    } catch (ParseException e) {
      // Nothing is left to do with a connection that cannot be closed.
    }
  }

  static void releaseQuietly(long context) {
    try {
      PcscCalls.releaseContext(context);
    } catch (ParseException e) {
      // A context of a stopped service is gone with it.
    }
  }
}
