package talvoric.smartcard.provider;

import java.text.ParseException;
import talvoric.smartcard.pcsc.PcscCalls;

/** A PC/SC card handle on a context of its own, closed together. */
final class PcscConnection implements Connection {
  /**
   * The receive area of a command without an extended length: what the natives keep on the
   * stack, so that the usual answers cost no heap, and far more than a short Le asks for.
   */
  static final int SHORT_RECEIVE = 8194;

  final String reader;
  private final PcscSource source;
  private final long context;
  final long card;
  private final byte[] atr;
  private final String protocol;
  private final int transmitProtocol;
  private final boolean chains;

  PcscConnection(PcscSource source, String reader, long context, long card, byte[] atr, String protocol,
      int transmitProtocol, boolean chains) {
    this.source = source;
    this.reader = reader;
    this.context = context;
    this.card = card;
    this.atr = atr;
    this.protocol = protocol;
    this.transmitProtocol = transmitProtocol;
    this.chains = chains;
  }

  @Override
  public byte[] atr() {
    return atr.clone();
  }

  @Override
  public String protocol() {
    return protocol;
  }

  @Override
  public boolean chainsResponses() {
    return chains;
  }

  /** One SCardTransmit, into an area as large as the command may be answered. */
  @Override
  public byte[] transmit(byte[] command) throws TerminalFailure {
    try {
      return PcscCalls.transmit(card, transmitProtocol, command, receiveSize(command));
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  /**
   * {@link PcscCalls#MAX_RECEIVE} for a command in an extended length form (a 0 after the
   * header, and more bytes after it: an extended Lc or Le), {@link #SHORT_RECEIVE} for any other.
   */
  static int receiveSize(byte[] command) {
    return command.length >= 7 && command[4] == 0 ? PcscCalls.MAX_RECEIVE : SHORT_RECEIVE;
  }

  /** The control code goes to SCardControl as it is; a reply may take the largest area. */
  @Override
  public byte[] control(int controlCode, byte[] command) throws TerminalFailure {
    try {
      return PcscCalls.control(card, controlCode, command, PcscCalls.MAX_RECEIVE);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  @Override
  public void beginExclusive() throws TerminalFailure {
    try {
      PcscCalls.beginTransaction(card);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  @Override
  public void endExclusive() throws TerminalFailure {
    try {
      PcscCalls.endTransaction(card, PcscSource.LEAVE_CARD);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  /** SCardStatus fails once the card was removed, even if it is back, and once the service restarted. */
  @Override
  public TerminalFailure ping() {
    try {
      PcscCalls.status(card, new int[2]);
      return null;
    } catch (ParseException e) {
      return PcscSource.failure(e);
    }
  }

  @Override
  public void disconnect(boolean reset) throws TerminalFailure {
    source.closed(this);
    try {
      PcscCalls.disconnect(card, reset ? PcscSource.RESET_CARD : PcscSource.LEAVE_CARD);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    } finally {
      PcscSource.releaseQuietly(context);
    }
  }
}
