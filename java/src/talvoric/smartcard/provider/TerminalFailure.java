package talvoric.smartcard.provider;

/**
 * A call of a terminal's library that failed: its code named for messages ({@code
 * "SCARD_W_REMOVED_CARD (0x80100069)"}, {@code "ERR_TRANS (-10)"}, {@code "SW 6400"}), the
 * library's own exception where there is one, and whether the failure means that the card was
 * taken out or the terminal is gone. The card API turns it into a {@link javax.smartcardio.CardException}.
 */
final class TerminalFailure extends Exception {
  private static final long serialVersionUID = 1L;

  final boolean cardRemoved;
  /** The terminal itself is unusable or gone (a CT-API library's ERR_CT). */
  final boolean terminalGone;

  TerminalFailure(String what, Throwable cause, boolean cardRemoved) {
    this(what, cause, cardRemoved, false);
  }

  TerminalFailure(String what, Throwable cause, boolean cardRemoved, boolean terminalGone) {
    super(what, cause, false, false);
    this.cardRemoved = cardRemoved;
    this.terminalGone = terminalGone;
  }

  /** "{@code operation} failed: {@code what}", caused by the library's own exception. */
  javax.smartcardio.CardException toCardException(String operation) {
    return new javax.smartcardio.CardException(operation + " failed: " + getMessage(), getCause());
  }
}
