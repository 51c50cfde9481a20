package talvoric.smartcard.provider;

/**
 * A card in a CT-API terminal's first slot, or the terminal itself for {@code DIRECT}. Commands
 * go to the card through CT_data; control commands to the terminal as CT-BCS commands, with
 * control code 0. Neither may be longer than {@value CtApiPorts#MAX_COMMAND} bytes, CT_data's
 * limit: a longer one is refused before anything is sent.
 *
 * <p>The connection keeps its terminal open until it is disconnected or garbage-collected,
 * whether or not a factory that names the terminal is still reachable. A card lives as long as
 * the terminal's open it was connected under: once the terminal was closed (after {@code
 * ERR_CT}), its calls fail.
 */
final class CtApiConnection implements Connection {
  /** The only control code: the command's bytes go to the terminal as they are. */
  static final int CONTROL_CODE = 0;

  private final CtApiPorts.Port port;
  private final byte[] atr;
  private final String protocol;
  private final boolean card;
  private final boolean chains;
  // Whether the terminal showed its activated bit by the time the card was connected.
  private final boolean reportsActivation;
  // The terminal's count of looks that found no card, when this card was connected.
  private final int absencesAtConnect;
  // The terminal's open the card was connected under.
  private final long opened;
  // Keeps the terminal open while this connection is used.
  private final CtApiPorts.Users users;

  /**
   * A connection through {@code port}, of which {@link CtApiPorts#retain} counted a user for it;
   * {@code opened} is the port's open the card was connected under.
   */
  CtApiConnection(CtApiPorts.Port port, byte[] atr, String protocol, boolean card, long opened) {
    this.users = CtApiPorts.watch(this, java.util.Collections.singletonList(port));
    this.opened = opened;
    this.port = port;
    this.atr = atr;
    this.protocol = protocol;
    this.card = card;
    this.chains = card && Apdus.chainsFor(protocol);
    this.reportsActivation = port.reportsActivation;
    this.absencesAtConnect = port.absences;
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

  @Override
  public byte[] transmit(byte[] command) throws TerminalFailure {
    try {
      return port.data(CtApiPorts.DAD_CARD, command, card ? opened : CtApiPorts.ANY_OPENING);
    } catch (TerminalFailure e) {
      if (!card || !CtApiPorts.isTransmissionError(e)) throw e;
      // ERR_TRANS is also how a terminal answers for a card pulled out (and maybe put back):
      // one look tells, so that the card is known to be removed at once, as a reader's is.
      TerminalFailure gone = ping();
      if (gone != null && gone.cardRemoved) throw new TerminalFailure(gone.getMessage() + " (" + e.getMessage() + ")", null, true);
      throw e;
    }
  }

  /**
   * Sends {@code command} to the terminal (CT-BCS, class 0x20: RESET CT, REQUEST ICC, GET
   * STATUS, EJECT ICC, ...) and returns its answer.
   *
   * @throws IllegalArgumentException for a control code other than {@value #CONTROL_CODE}
   */
  @Override
  public byte[] control(int controlCode, byte[] command) throws TerminalFailure {
    if (controlCode != CONTROL_CODE) {
      throw new IllegalArgumentException("a CT-API terminal takes control code " + CONTROL_CODE + ", not " + controlCode);
    }
    return port.data(CtApiPorts.DAD_TERMINAL, command);
  }

  /** Within the JVM only: the card's lock keeps other threads off; other processes are the terminal's affair. */
  @Override
  public void beginExclusive() {}

  @Override
  public void endExclusive() {}

  @Override
  public TerminalFailure ping() {
    if (!card) return null;
    try {
      int status = CtApiSource.slotStatus(port);
      boolean in = (status & CtApiSource.CARD_IN) != 0;
      boolean active = (status & CtApiSource.CARD_ACTIVE) != 0;
      // Taken out and put back: seen by a wait or a look since, or by the activated bit.
      if (port.opening != opened) return new TerminalFailure("the terminal was closed since the card was connected", null, false);
      if (in && (active || !reportsActivation) && port.absences == absencesAtConnect) return null;
      return new TerminalFailure("the card was taken out", null, true);
    } catch (TerminalFailure e) {
      return e;
    }
  }

  /** {@code reset}: RESET CT of the slot; otherwise nothing is sent. The terminal is let go either way. */
  @Override
  public void disconnect(boolean reset) throws TerminalFailure {
    try {
      if (!reset || !card) return;
      CtApiSource.resetSlot(port, CtApiSource.RESET_SLOT);
      port.keptAtr = null;
    } finally {
      users.release();
    }
  }
}
