package talvoric.smartcard.tool;

/** A failure the tool reports as one line on standard error, with its exit status. */
final class ToolException extends Exception {
  private static final long serialVersionUID = 1L;

  /** A PC/SC call failed, or the card or reader did not do what was asked. */
  static final int PCSC = 1;
  /** The command line, an APDU or a script file is malformed. */
  static final int USAGE = 2;
  /** The bridge or the PC/SC library cannot be loaded, or lacks an entry point. */
  static final int LOAD = 3;

  final int status;

  ToolException(int status, String message) {
    // No stack trace: the message is all the user sees.
    super(message, null, false, false);
    this.status = status;
  }
}
