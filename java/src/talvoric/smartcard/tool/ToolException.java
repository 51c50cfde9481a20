package talvoric.smartcard.tool;

/** A failure the tool reports as one line on standard error, with its exit status. */
final class ToolException extends Exception {
  private static final long serialVersionUID = 1L;

  /** A PC/SC call failed, or the card or reader did not do what was asked. */
  static final int PCSC = 1;
  /** The command line, an APDU or a script is malformed, or the script cannot be read. */
  static final int USAGE = 2;
  /** The bridge or the PC/SC library cannot be loaded, or lacks an entry point. */
  static final int LOAD = 3;
  /** The results cannot be written: standard output closed or full, or the --output file. */
  static final int OUTPUT = 4;
  /** The command did not finish within --timeout. */
  static final int TIMEOUT = 5;

  final int status;
  /** The PC/SC code of a failed PC/SC call, else 0. */
  final int pcscCode;

  ToolException(int status, String message) {
    this(status, message, 0);
  }

  ToolException(int status, String message, int pcscCode) {
    // No stack trace: the message is all the user sees.
    super(message, null, false, false);
    this.status = status;
    this.pcscCode = pcscCode;
  }

  /** The same failure, its message with {@code prefix} before it ("script.apdu:3: "). */
  ToolException prefixed(String prefix) {
    return new ToolException(status, prefix + getMessage(), pcscCode);
  }
}
