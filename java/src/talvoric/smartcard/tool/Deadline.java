package talvoric.smartcard.tool;

/**
 * The --timeout of one command, shared by the thread that does the work and the one that
 * waits for it. The worker says what it is doing ({@link #enter}, {@link #leave}); once the time
 * is up ({@link #expire}) it starts nothing more ({@link #check}) except the calls that close
 * what is open.
 */
final class Deadline {
  private volatile boolean expired;
  private volatile String doing;
  private volatile boolean inPcscCall;

  /** The work is about to do {@code what}: "in SCardTransmit 'Reader 0'", "waiting for standard input". */
  void enter(String what, boolean pcscCall) {
    doing = what;
    inPcscCall = pcscCall;
  }

  void leave() {
    inPcscCall = false;
    doing = null;
  }

  /** Refuses to start anything new once the time is up. */
  void check() throws ToolException {
    if (expired) throw new ToolException(ToolException.TIMEOUT, "timed out");
  }

  void expire() {
    expired = true;
  }

  /** What the work is doing, or null between steps. */
  String doing() {
    return doing;
  }

  /** True while a PC/SC call runs: it cannot be interrupted, and the card cannot be closed. */
  boolean inPcscCall() {
    return inPcscCall;
  }
}
