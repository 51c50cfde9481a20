package talvoric.smartcard.provider;

import java.util.List;
import java.util.Map;
import javax.smartcardio.CardException;

/**
 * The clock that waits poll by, where the terminals' library offers no event call (CT-API, a
 * PC/SC library without {@code SCardGetStatusChange}): a wait looks at its terminals, sleeps for
 * the poll interval and looks again, until what it waits for happens or its time is up.
 * Nothing is polled between waits.
 */
final class Polling {
  /** One look at some terminals, as {@link TerminalSource#look}; null when {@code wait}'s time ran out during it. */
  interface Look {
    Map<String, TerminalSource.Seen> look(List<String> names, Polling wait) throws CardException;
  }

  /** Time and sleep for the waits; tests put a clock of their own here. */
  interface Clock {
    long nanoTime();

    void sleep(long millis) throws InterruptedException;
  }

  static final Clock SYSTEM = new Clock() {
    @Override
    public long nanoTime() {
      return System.nanoTime();
    }

    @Override
    public void sleep(long millis) throws InterruptedException {
      Thread.sleep(millis);
    }
  };

  static final long DEFAULT_INTERVAL_MILLIS = 100;

  static volatile Clock clock = SYSTEM;

  private final Clock clockOfThisWait = clock;
  private final long intervalMillis = interval();
  private final long deadline;
  private final boolean forever;

  /** A wait of {@code timeoutMillis}; 0 waits forever. */
  Polling(long timeoutMillis) {
    forever = timeoutMillis == 0;
    long nanos = timeoutMillis > Long.MAX_VALUE / 1_000_000 ? Long.MAX_VALUE / 2 : timeoutMillis * 1_000_000;
    deadline = clockOfThisWait.nanoTime() + nanos;
  }

  /**
   * The poll interval in milliseconds: the system property {@link
   * TalvoricProvider#POLL_INTERVAL_PROPERTY}, read when a wait starts; default {@value
   * #DEFAULT_INTERVAL_MILLIS}.
   *
   * @throws IllegalArgumentException when the property is no whole number from 1: a wait that
   *     polled at another rate than asked would go unnoticed
   */
  static long interval() {
    String text = Privileged.property(TalvoricProvider.POLL_INTERVAL_PROPERTY);
    if (text == null) return DEFAULT_INTERVAL_MILLIS;
    long value;
    try {
      value = Long.parseLong(text.trim());
    } catch (NumberFormatException e) {
      value = 0;
    }
    if (value < 1) {
      throw new IllegalArgumentException(TalvoricProvider.POLL_INTERVAL_PROPERTY + " is '" + text
          + "': it must be a whole number of milliseconds from 1");
    }
    return value;
  }

  /** {@link TerminalSource#awaitChange} by polling the source's own looks. */
  static Map<String, TerminalSource.Seen> awaitChange(TerminalSource source, TerminalSource.Names names,
      Map<String, TerminalSource.Seen> known, long timeoutMillis) throws CardException {
    return awaitChange((list, wait) -> source.look(list), names, known, timeoutMillis);
  }

  /** {@link TerminalSource#awaitChange} by polling {@code look}. */
  static Map<String, TerminalSource.Seen> awaitChange(Look look, TerminalSource.Names names,
      Map<String, TerminalSource.Seen> known, long timeoutMillis) throws CardException {
    Polling wait = new Polling(timeoutMillis);
    while (true) {
      Map<String, TerminalSource.Seen> now = look.look(names.names(), wait);
      if (now == null) return null;
      if (known == null || !now.equals(known)) return now;
      if (!wait.sleepUntilNextPoll()) return null;
    }
  }

  /**
   * The milliseconds left of this wait's time, as a timeout for the next part of it: 0 for a
   * wait without end, -1 once the time is up.
   */
  long millisLeft() {
    if (forever) return 0;
    long left = deadline - clockOfThisWait.nanoTime();
    return left <= 0 ? -1 : (left + 999_999) / 1_000_000;
  }

  /** Nanoseconds left of this wait's time; {@code Long.MAX_VALUE} for a wait without end. */
  long nanosLeft() {
    return forever ? Long.MAX_VALUE : Math.max(0, deadline - clockOfThisWait.nanoTime());
  }

  static void checkTimeout(long timeout) {
    if (timeout < 0) throw new IllegalArgumentException("timeout must not be negative: " + timeout);
  }

  /**
   * Sleeps until the next poll; false, without sleeping, once the time is up. A wait with time
   * left sleeps for the interval or what is left of its time, whichever is less.
   *
   * @throws CardException when the waiting thread is interrupted (its interrupt status is kept)
   */
  boolean sleepUntilNextPoll() throws CardException {
    long sleep = intervalMillis;
    if (!forever) {
      long left = deadline - clockOfThisWait.nanoTime();
      if (left <= 0) return false;
      sleep = Math.min(sleep, Math.max(1, (left + 999_999) / 1_000_000));
    }
    try {
      clockOfThisWait.sleep(sleep);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new CardException("interrupted while waiting", e);
    }
    return true;
  }
}
