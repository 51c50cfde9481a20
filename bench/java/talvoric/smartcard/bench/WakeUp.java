package talvoric.smartcard.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import javax.smartcardio.CardTerminal;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * How long after a card goes in the provider's {@code waitForCardPresent} returns. The provider
 * polls (one presence poll, then a sleep of the poll interval), so a card inserted at a random
 * instant should be seen about half an interval later on average, plus the poll's own cost.
 *
 * <p>In process, the card goes into the in-process library's reader at an instant the driver
 * takes; on the real stack, the JDK provider's {@code waitForCardPresent}, which the daemon
 * wakes by event, tells when the daemon itself saw the card.
 */
final class WakeUp {
  private WakeUp() {}

  /** Poll intervals in milliseconds: the default first. */
  static final long[] INTERVALS = {100, 20, 5};
  /** On the real stack, where each trial takes the card out and puts it back (about 0.8 s). */
  static final long[] REAL_INTERVALS = {100, 20};
  static final long WAIT_TIMEOUT_MILLIS = 30_000;

  /** A wait for a card on another thread, and when it returned. */
  static final class Waiter extends Thread {
    final CardTerminal terminal;
    final CountDownLatch started = new CountDownLatch(1);
    volatile long returnedAt;
    volatile boolean sawCard;
    volatile Throwable failure;

    Waiter(CardTerminal terminal, String name) {
      super(name);
      this.terminal = terminal;
      setDaemon(true);
    }

    @Override
    public void run() {
      started.countDown();
      try {
        sawCard = terminal.waitForCardPresent(WAIT_TIMEOUT_MILLIS);
        returnedAt = System.nanoTime();
      } catch (Throwable t) {
        failure = t;
      }
    }

    /** Waits for the waiter; its return instant, after checking that it saw a card. */
    long returned() throws Throwable {
      join(WAIT_TIMEOUT_MILLIS + 5_000);
      if (failure != null) throw failure;
      Bench.require(!isAlive() && sawCard, getName() + " did not see the card");
      return returnedAt;
    }
  }

  /** The provider's waits read the interval when they start. */
  static void setInterval(long millis) {
    System.setProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, Long.toString(millis));
  }

  /**
   * In process: per trial the reader is emptied, a wait starts, and after one interval and a
   * random part of another (so that the insertion falls anywhere between two polls) the card
   * goes in. Latencies in milliseconds, per interval.
   */
  static List<List<Double>> inProcess(CardTerminal terminal, int reader, int trials) throws Throwable {
    Random random = new Random(1);
    List<List<Double>> latencies = new ArrayList<List<Double>>();
    String before = System.getProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY);
    for (long interval : INTERVALS) {
      setInterval(interval);
      double[] phases = phases(trials, random);
      List<Double> these = new ArrayList<Double>();
      for (int t = 0; t < trials; t++) {
        Bench.require(Floor.setCardPresent(reader, false), "the in-process library has no presence control");
        Waiter waiter = new Waiter(terminal, "wake-up waiter");
        waiter.start();
        waiter.started.await();
        long intervalNanos = TimeUnit.MILLISECONDS.toNanos(interval);
        long insertedAt = sleepUntil(System.nanoTime() + intervalNanos + (long) (phases[t] * intervalNanos));
        Floor.setCardPresent(reader, true);
        these.add((waiter.returned() - insertedAt) / 1e6);
      }
      latencies.add(these);
    }
    restore(before);
    return latencies;
  }

  /**
   * Where in an interval each of {@code trials} insertions falls, 0 to 1: one in each of
   * {@code trials} equal parts, at a random place in it, in a random order. Few trials then
   * still cover the whole interval evenly.
   */
  static double[] phases(int trials, Random random) {
    double[] phases = new double[trials];
    for (int i = 0; i < trials; i++) phases[i] = (i + random.nextDouble()) / trials;
    for (int i = trials - 1; i > 0; i--) {
      int j = random.nextInt(i + 1);
      double swap = phases[i];
      phases[i] = phases[j];
      phases[j] = swap;
    }
    return phases;
  }

  /**
   * Returns at {@code deadline} to the microsecond, not on a whole millisecond as {@code
   * Thread.sleep} would: whole milliseconds would fall in step with the polls' own sleeps.
   */
  static long sleepUntil(long deadline) {
    final long spin = 200_000;
    for (long left; (left = deadline - System.nanoTime()) > spin; ) LockSupport.parkNanos(left - spin);
    long now;
    while ((now = System.nanoTime()) < deadline) {
      // the last 0.2 ms spin
    }
    return now;
  }

  static void restore(String interval) {
    if (interval == null) System.clearProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY);
    else System.setProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, interval);
  }

  /** The in-process table (wakeup.md) and the sorted latencies per interval (wakeup.dat). */
  static void writeInProcess(List<List<Double>> latencies, List<Bench.Cell> cells) throws Exception {
    Stats poll = Stats.of(Bench.find(cells, ProviderRows.POLL_EMPTY, ProviderRows.OURS_POLL).samples);
    StringBuilder md = new StringBuilder();
    md.append(String.format(Locale.ROOT,
        "`CardTerminal.waitForCardPresent` through the Talvoric provider on the in-process library: the "
            + "time from the card's insertion (the driver reads `System.nanoTime()` and sets the reader's "
            + "presence flag) to the wait's return on another thread. Per trial the insertion comes one "
            + "interval and a part of a second after the wait started, the parts spread evenly over the "
            + "interval in random order, so that the insertions fall anywhere between two polls. Milliseconds: median (5th–95th percentile), mean and largest of %d trials per "
            + "interval. One poll of an empty reader costs %.1f µs here (table above).%n%n",
        latencies.get(0).size(), poll.median));
    md.append("| poll interval | wake-up, ms | mean | mean − interval / 2 | largest |\n|---|---|---|---|---|\n");
    StringBuilder dat = new StringBuilder("# fraction");
    for (long interval : INTERVALS) dat.append("\t").append(interval).append(" ms");
    dat.append('\n');
    for (int i = 0; i < INTERVALS.length; i++) {
      Stats s = Stats.of(latencies.get(i));
      double mean = mean(latencies.get(i));
      md.append(String.format(Locale.ROOT, "| %d ms%s | %s | %.2f | %+.2f | %.2f |%n", INTERVALS[i],
          i == 0 ? " (default)" : "", s.format("%.2f"), mean, mean - INTERVALS[i] / 2.0, max(latencies.get(i))));
    }
    appendCdf(dat, latencies);
    Bench.write("wakeup.md", md.toString());
    Bench.write("wakeup.dat", dat.toString());
    System.out.print(md);
  }

  /** Each interval's latencies sorted, one row per rank: the plot's distribution lines. */
  static void appendCdf(StringBuilder dat, List<List<Double>> latencies) {
    int n = latencies.get(0).size();
    List<double[]> sorted = new ArrayList<double[]>();
    for (List<Double> l : latencies) {
      double[] v = new double[l.size()];
      for (int i = 0; i < v.length; i++) v[i] = l.get(i);
      java.util.Arrays.sort(v);
      sorted.add(v);
    }
    for (int r = 0; r < n; r++) {
      dat.append(String.format(Locale.ROOT, "%.4f", (r + 0.5) / n));
      for (double[] v : sorted) dat.append(r < v.length ? String.format(Locale.ROOT, "\t%.4f", v[r]) : "\t-");
      dat.append('\n');
    }
  }

  static double mean(List<Double> values) {
    double sum = 0;
    for (double v : values) sum += v;
    return sum / values.size();
  }

  static double max(List<Double> values) {
    double m = Double.NEGATIVE_INFINITY;
    for (double v : values) m = Math.max(m, v);
    return m;
  }

  /** One trial's instants, in nanoseconds: card-start began and returned, the two waits returned. */
  static final class Insertion {
    final long began;
    final long ended;
    final long jdkReturned;
    final long oursReturned;

    Insertion(long began, long ended, long jdkReturned, long oursReturned) {
      this.began = began;
      this.ended = ended;
      this.jdkReturned = jdkReturned;
      this.oursReturned = oursReturned;
    }
  }

  /**
   * On the real stack, per poll interval ({@link #REAL_INTERVALS}), trials of: the card taken
   * out ({@code vstack.sh card-stop}), a part of an interval, both providers waiting for the
   * card, then {@code vstack.sh card-start}. The JDK provider's wait, which the daemon wakes
   * by event, tells when the daemon saw the card.
   */
  static List<List<Insertion>> realStack(CardTerminal ours, CardTerminal jdk) throws Throwable {
    Random random = new Random(2);
    String before = System.getProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY);
    List<List<Insertion>> all = new ArrayList<List<Insertion>>();
    for (long interval : REAL_INTERVALS) {
      setInterval(interval);
      double[] phases = phases(Bench.realWakeUpTrials, random);
      List<Insertion> these = new ArrayList<Insertion>();
      for (int t = 0; t < Bench.realWakeUpTrials; t++) {
        Bench.runProcess(Arrays.asList("bash", Bench.vstack, "card-stop"));
        // The daemon looks at the virtual reader on a fixed cadence of its own, and card-stop
        // returns in step with it: the polls start a part of an interval later, so that the
        // daemon's next look falls anywhere between two of them.
        sleepUntil(System.nanoTime() + (long) (phases[t] * interval * 1_000_000L));
        Waiter mine = new Waiter(ours, "provider waiter");
        Waiter theirs = new Waiter(jdk, "JDK provider waiter");
        mine.start();
        theirs.start();
        mine.started.await();
        theirs.started.await();
        // Both waits under way, the JDK's blocked in the daemon.
        long began = sleepUntil(System.nanoTime() + 20_000_000L);
        Bench.runProcess(Arrays.asList("bash", Bench.vstack, "card-start"));
        long ended = System.nanoTime();
        these.add(new Insertion(began, ended, theirs.returned(), mine.returned()));
      }
      all.add(these);
    }
    restore(before);
    return all;
  }

  /** The real stack's wake-up table, appended to realstack.md. */
  static void writeRealStack(List<List<Insertion>> all) throws Exception {
    StringBuilder md = new StringBuilder();
    md.append(String.format(Locale.ROOT, "%nWake-up after `vstack.sh card-start` (which starts the virtual card and "
        + "returns once a client sees it present): both providers wait for the card on their own threads; the "
        + "JDK's provider blocks in `SCardGetStatusChange`, so its return is when the daemon saw the card. "
        + "Milliseconds, median (5th–95th percentile) of %d trials per interval.%n%n", Bench.realWakeUpTrials));
    md.append("| poll interval | daemon saw the card (JDK's wait returned), after card-start began | card-start returned, after it began "
        + "| Talvoric provider's wait returned, after the JDK's | mean | Talvoric provider's wait returned, after card-start returned |\n"
        + "|---|---|---|---|---|---|\n");
    for (int i = 0; i < REAL_INTERVALS.length; i++) {
      List<Insertion> these = all.get(i);
      double[] daemon = new double[these.size()];
      double[] script = new double[these.size()];
      double[] afterJdk = new double[these.size()];
      double[] afterScript = new double[these.size()];
      for (int t = 0; t < these.size(); t++) {
        Insertion x = these.get(t);
        daemon[t] = (x.jdkReturned - x.began) / 1e6;
        script[t] = (x.ended - x.began) / 1e6;
        afterJdk[t] = (x.oursReturned - x.jdkReturned) / 1e6;
        afterScript[t] = (x.oursReturned - x.ended) / 1e6;
      }
      double mean = 0;
      for (double v : afterJdk) mean += v / afterJdk.length;
      md.append(String.format(Locale.ROOT, "| %d ms%s | %s | %s | %s | %.1f | %s |%n", REAL_INTERVALS[i],
          i == 0 ? " (default)" : "", Stats.of(daemon).format("%.1f"), Stats.of(script).format("%.1f"),
          Stats.of(afterJdk).format("%.1f"), mean, Stats.of(afterScript).format("%.1f")));
    }
    appendTo("realstack.md", md.toString());
  }

  static void appendTo(String name, String text) throws Exception {
    java.nio.file.Files.write(new java.io.File(Bench.out, name).toPath(),
        text.getBytes(java.nio.charset.StandardCharsets.UTF_8), java.nio.file.StandardOpenOption.APPEND);
    System.out.print(text);
  }
}
