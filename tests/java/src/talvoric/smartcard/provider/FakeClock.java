package talvoric.smartcard.provider;

/**
 * A clock for the waits that advances only when a wait sleeps, counts the sleeps, and runs a
 * step of the test's own at each one (a card put in, a reader plugged): waits are tested by
 * what they see per poll, never by how long they take.
 */
final class FakeClock implements Polling.Clock, AutoCloseable {
  interface Step {
    void atSleep(int sleeps) throws Exception;
  }

  private long now;
  private int sleeps;
  private long slept;
  private final Step step;

  private FakeClock(Step step) {
    this.step = step;
  }

  /** Puts the clock in place for the waits until {@link #close()}. */
  static FakeClock install(Step step) {
    FakeClock clock = new FakeClock(step);
    Polling.clock = clock;
    return clock;
  }

  @Override
  public synchronized long nanoTime() {
    return now;
  }

  @Override
  public void sleep(long millis) {
    int n;
    synchronized (this) {
      now += millis * 1_000_000;
      slept += millis;
      n = ++sleeps;
    }
    try {
      step.atSleep(n);
    } catch (Exception e) {
      throw new AssertionError(e);
    }
  }

  synchronized int sleeps() {
    return sleeps;
  }

  synchronized long sleptMillis() {
    return slept;
  }

  @Override
  public void close() {
    Polling.clock = Polling.SYSTEM;
  }
}
