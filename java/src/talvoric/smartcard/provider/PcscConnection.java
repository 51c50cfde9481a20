package talvoric.smartcard.provider;

import java.text.ParseException;
import talvoric.smartcard.pcsc.Pcsc;

/** A PC/SC card handle on a context of its own, closed together. */
final class PcscConnection implements Connection {
  private final long context;
  private final long card;
  private final byte[] atr;
  private final String protocol;
  private final long transmitProtocol;
  private final boolean chains;

  PcscConnection(long context, long card, byte[] atr, String protocol, long transmitProtocol, boolean chains) {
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

  /** One SCardTransmit; the bridge receives at most 2000 bytes (SCARD_E_INSUFFICIENT_BUFFER beyond). */
  @Override
  public byte[] transmit(byte[] command) throws TerminalFailure {
    try {
      return Pcsc.SCardTransmit(card, transmitProtocol, command);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  /** The control code goes to SCardControl as it is, its 32 bits unsigned. */
  @Override
  public byte[] control(int controlCode, byte[] command) throws TerminalFailure {
    try {
      return Pcsc.SCardControl(card, controlCode & 0xFFFFFFFFL, command);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  @Override
  public void beginExclusive() throws TerminalFailure {
    try {
      Pcsc.SCardBeginTransaction(card);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  @Override
  public void endExclusive() throws TerminalFailure {
    try {
      Pcsc.SCardEndTransaction(card, PcscSource.LEAVE_CARD);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    }
  }

  /** SCardStatus fails once the card was removed, even if it is back, and once the service restarted. */
  @Override
  public TerminalFailure ping() {
    try {
      Pcsc.SCardStatus(card, new long[1], new long[1]);
      return null;
    } catch (ParseException e) {
      return PcscSource.failure(e);
    }
  }

  @Override
  public void disconnect(boolean reset) throws TerminalFailure {
    try {
      Pcsc.SCardDisconnect(card, reset ? PcscSource.RESET_CARD : PcscSource.LEAVE_CARD);
    } catch (ParseException e) {
      throw PcscSource.failure(e);
    } finally {
      PcscSource.releaseQuietly(context);
    }
  }
}
