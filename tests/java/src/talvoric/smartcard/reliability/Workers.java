package talvoric.smartcard.reliability;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Runs one body on several threads at once, each a fixed number of calls, and gathers what each
 * thread saw: the calls it checked and the first wrong answer or exception. The run is bounded
 * by the count; the join only guards against a hang (a thread stuck in a native call).
 */
final class Workers {
  private Workers() {}

  /** Generous: a hang guard, not a time limit on the work. */
  private static final long HANG_GUARD_SECONDS = 600;

  interface Body {
    /**
     * Thread {@code thread} makes its {@code calls} calls, counting each checked answer into
     * {@code done}; throws on the first wrong answer.
     */
    void run(int thread, int calls, AtomicLong done) throws Exception;
  }

  static final class Result {
    final String scenario;
    final String unit;
    final int threads;
    final int callsPerThread;
    final long[] done;
    final List<String> failures = new ArrayList<>();

    Result(String scenario, String unit, int threads, int callsPerThread) {
      this.scenario = scenario;
      this.unit = unit;
      this.threads = threads;
      this.callsPerThread = callsPerThread;
      this.done = new long[threads];
    }

    long total() {
      long sum = 0;
      for (long d : done) sum += d;
      return sum;
    }

    /** The line the test output and RELIABILITY.md carry. */
    String summary() {
      return "threads: " + scenario + ": " + threads + " threads x " + callsPerThread + " " + unit + " = "
          + total() + " checked " + unit + ", " + failures.size() + " threads with a wrong answer";
    }
  }

  static Result run(String scenario, String unit, int threads, int callsPerThread, final Body body)
      throws InterruptedException {
    final Result result = new Result(scenario, unit, threads, callsPerThread);
    final CountDownLatch start = new CountDownLatch(1);
    final AtomicLong[] counters = new AtomicLong[threads];
    final String[] failures = new String[threads];
    Thread[] workers = new Thread[threads];
    for (int t = 0; t < threads; t++) {
      final int thread = t;
      counters[t] = new AtomicLong();
      workers[t] = new Thread(() -> {
        try {
          start.await();
          body.run(thread, callsPerThread, counters[thread]);
        } catch (Throwable e) {
          failures[thread] = "thread " + thread + " after " + counters[thread].get() + " calls: " + e;
        }
      }, "reliability-" + t);
      workers[t].setDaemon(true);  // a hung one must not keep the JVM alive
      workers[t].start();
    }
    // Released together, so that the calls overlap from the first one.
    start.countDown();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(HANG_GUARD_SECONDS);
    for (int t = 0; t < threads; t++) {
      workers[t].join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
      if (workers[t].isAlive()) failures[t] = "thread " + t + " hangs after " + counters[t].get() + " calls";
    }
    for (int t = 0; t < threads; t++) {
      result.done[t] = counters[t].get();
      if (failures[t] != null) result.failures.add(failures[t]);
    }
    // On a line of its own: the bridge's unflushed initLib output may have left one open.
    System.out.println("\n" + result.summary());
    return result;
  }
}
