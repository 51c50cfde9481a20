package talvoric.smartcard.provider;

import java.security.InvalidAlgorithmParameterException;
import java.text.ParseException;
import java.util.Collections;
import java.util.List;
import javax.smartcardio.CardException;
import javax.smartcardio.CardNotPresentException;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscCodes;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.pcsc.PcscPlatform;

/**
 * The readers of the PC/SC library this JVM bound: one source per JVM, as there is one bound
 * library, so every PC/SC factory shares its terminals.
 *
 * <p>Lists and presence checks run on one context of the source's own. When the PC/SC service
 * stops, or restarts and leaves the context invalid, the next call finds out, establishes a new
 * context and tries once more, so that the same factory and terminals work again once the
 * service is back. Each card gets a context of its own, so that calls on different cards do not
 * wait for each other inside the PC/SC library.
 */
final class PcscSource implements TerminalSource {
  static final int SCARD_E_INVALID_HANDLE = 0x80100003;
  static final int SCARD_E_SHARING_VIOLATION = 0x8010000B;
  static final int SCARD_E_NO_SMARTCARD = 0x8010000C;
  static final int SCARD_E_PROTO_MISMATCH = 0x8010000F;
  static final int SCARD_E_UNKNOWN_READER = 0x80100009;
  static final int SCARD_F_COMM_ERROR = 0x80100013;
  static final int SCARD_E_READER_UNAVAILABLE = 0x80100017;
  static final int SCARD_E_NO_SERVICE = 0x8010001D;
  static final int SCARD_E_SERVICE_STOPPED = 0x8010001E;
  static final int SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
  static final int SCARD_W_UNSUPPORTED_CARD = 0x80100065;
  static final int SCARD_W_UNRESPONSIVE_CARD = 0x80100066;
  static final int SCARD_W_UNPOWERED_CARD = 0x80100067;
  static final int SCARD_W_REMOVED_CARD = 0x80100069;

  static final long SHARE_SHARED = 2;
  static final long SHARE_DIRECT = 3;
  static final long PROTOCOL_T0 = 1;
  static final long PROTOCOL_T1 = 2;
  static final long LEAVE_CARD = 0;
  static final long RESET_CARD = 1;

  private static TerminalRegistry registry;

  private final PcscPlatform platform;
  private final Object contextLock = new Object();
  private long context;
  private boolean established;

  PcscSource(PcscPlatform platform) {
    this.platform = platform;
  }

  /**
   * The terminals of the PC/SC library {@code library} ({@code null}: the platform's), bound
   * through the JVM's one owner of initLib.
   *
   * @throws InvalidAlgorithmParameterException when another PC/SC library is bound in this JVM
   */
  static synchronized TerminalRegistry registry(String library) throws InvalidAlgorithmParameterException {
    PcscLibrary.bind(library);
    if (registry == null) registry = new TerminalRegistry(new PcscSource(PcscPlatform.current()));
    return registry;
  }

  @Override
  public String kind() {
    return "PC/SC";
  }

  @Override
  public List<String> names() throws CardException {
    return withContext("list()", new ContextCall<List<String>>() {
      @Override
      public List<String> run(long context) throws ParseException {
        try {
          return platform.readerNames(Pcsc.SCardListReaders(context));
        } catch (ParseException e) {
          if (e.getErrorOffset() == SCARD_E_NO_READERS_AVAILABLE) return Collections.emptyList();
          throw e;
        }
      }
    });
  }

  /**
   * A shared connection, made and closed at once: it neither resets a powered card nor keeps
   * other applications from it. pcsc-lite holds the connection up while another application
   * holds a transaction on the reader.
   */
  @Override
  public Presence presence(final String name) throws CardException {
    return withContext("isCardPresent()", new ContextCall<Presence>() {
      @Override
      public Presence run(long context) throws ParseException {
        long[] active = new long[1];
        long card;
        try {
          card = Pcsc.SCardConnect(context, name, SHARE_SHARED, PROTOCOL_T0 | PROTOCOL_T1, active);
        } catch (ParseException e) {
          switch (e.getErrorOffset()) {
            case SCARD_E_NO_SMARTCARD:
            case SCARD_W_REMOVED_CARD:
              return Presence.ABSENT;
            case SCARD_E_UNKNOWN_READER:
            case SCARD_E_READER_UNAVAILABLE:
              return Presence.GONE;
            case SCARD_E_SHARING_VIOLATION: // another application has it to itself
            case SCARD_E_PROTO_MISMATCH:
            case SCARD_W_UNSUPPORTED_CARD:
            case SCARD_W_UNRESPONSIVE_CARD:
            case SCARD_W_UNPOWERED_CARD:
              return Presence.PRESENT;
            default:
              throw e;
          }
        }
        disconnectQuietly(card, LEAVE_CARD);
        return Presence.PRESENT;
      }
    });
  }

  @Override
  public Connection connect(String name, String protocol) throws CardException {
    long share = protocol.equals("DIRECT") ? SHARE_DIRECT : SHARE_SHARED;
    // A direct connection asks for no protocol: asking for raw would leave the card on raw
    // in pcsc-lite, and later T=0 and T=1 connections would fail.
    long preferred = protocol.equals("T=0") ? PROTOCOL_T0
        : protocol.equals("T=1") ? PROTOCOL_T1
        : protocol.equals("DIRECT") ? 0 : PROTOCOL_T0 | PROTOCOL_T1;
    long cardContext;
    try {
      cardContext = Pcsc.SCardEstablishContext();
    } catch (ParseException e) {
      throw failure(e).toCardException("connect()");
    }
    long card;
    long[] active = new long[1];
    try {
      card = Pcsc.SCardConnect(cardContext, name, share, preferred, active);
    } catch (ParseException e) {
      releaseQuietly(cardContext);
      throw connectFailure(e);
    }
    long[] state = new long[1];
    long[] statusProtocol = new long[1];
    byte[] atr;
    try {
      atr = Pcsc.SCardStatus(card, state, statusProtocol);
    } catch (ParseException e) {
      disconnectQuietly(card, LEAVE_CARD);
      releaseQuietly(cardContext);
      throw connectFailure(e);
    }
    long transmitProtocol = share == SHARE_DIRECT ? directProtocol(statusProtocol[0]) : active[0];
    String protocolName = share == SHARE_DIRECT ? "DIRECT" : transmitProtocol == PROTOCOL_T0 ? "T=0" : "T=1";
    return new PcscConnection(cardContext, card, atr, protocolName, transmitProtocol, chains(transmitProtocol));
  }

  /** A direct connection transmits on the card's protocol, or raw when it has none. */
  private long directProtocol(long statusProtocol) {
    return statusProtocol == PROTOCOL_T0 || statusProtocol == PROTOCOL_T1 ? statusProtocol : platform.rawProtocol();
  }

  private static boolean chains(long protocol) {
    return Apdus.chainsFor(protocol == PROTOCOL_T0 ? "T=0" : protocol == PROTOCOL_T1 ? "T=1" : "");
  }

  private static CardException connectFailure(ParseException e) {
    int code = e.getErrorOffset();
    if (code == SCARD_E_NO_SMARTCARD || code == SCARD_W_REMOVED_CARD) {
      return new CardNotPresentException("No card present: " + PcscCodes.format(code), e);
    }
    return failure(e).toCardException("connect()");
  }

  /** A bridge call on the source's context. */
  private interface ContextCall<T> {
    T run(long context) throws ParseException;
  }

  private static boolean serviceLost(int code) {
    return code == SCARD_E_NO_SERVICE || code == SCARD_E_SERVICE_STOPPED || code == SCARD_E_INVALID_HANDLE
        || code == SCARD_F_COMM_ERROR;
  }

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
          context = Pcsc.SCardEstablishContext();
        } catch (ParseException e) {
          throw failure(e).toCardException(operation);
        }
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
    releaseQuietly(lost);
  }

  static TerminalFailure failure(ParseException e) {
    int code = e.getErrorOffset();
    String message = e.getMessage();
    // The bridge names a PC/SC failure "<function>+ "; its own reports carry their text.
    String what = message != null && message.endsWith("+ ")
        ? PcscCodes.format(code)
        : message + " (" + String.format("0x%08X", code) + ")";
    return new TerminalFailure(what, e, code == SCARD_W_REMOVED_CARD);
  }

  static void disconnectQuietly(long card, long disposition) {
    try {
      Pcsc.SCardDisconnect(card, disposition);
    } catch (ParseException e) {
      // Nothing is left to do with a connection that cannot be closed.
    }
  }

  static void releaseQuietly(long context) {
    try {
      Pcsc.SCardReleaseContext(context);
    } catch (ParseException e) {
      // A context of a stopped service is gone with it.
    }
  }
}
