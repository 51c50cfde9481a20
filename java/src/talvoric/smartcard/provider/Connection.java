package talvoric.smartcard.provider;

/**
 * One open connection to a card (or, for {@code DIRECT}, to its terminal): the library calls a
 * {@link ConnectedCard} makes. The card serialises its calls; a connection need not be
 * thread-safe.
 */
interface Connection extends Apdus.Link {
  byte[] atr();

  /** {@code "T=0"}, {@code "T=1"} or {@code "DIRECT"}. */
  String protocol();

  /** Whether GET RESPONSE and re-send follow the card's status words on this connection. */
  boolean chainsResponses();

  byte[] control(int controlCode, byte[] command) throws TerminalFailure;

  /** Keeps other applications off the card until {@link #endExclusive()}, where the kind can. */
  void beginExclusive() throws TerminalFailure;

  void endExclusive() throws TerminalFailure;

  /** Null while the connection still reaches the card it was opened to, else why it does not. */
  TerminalFailure ping();

  /** Closes the connection, resetting the card first when {@code reset} is set. */
  void disconnect(boolean reset) throws TerminalFailure;
}
