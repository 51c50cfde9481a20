package talvoric.smartcard.test;

import java.util.Locale;

/**
 * Runs a seeded property: seed n makes one scenario from {@code new java.util.Random(n)}, whose
 * numbers are the same on every JVM, so that a seed replays the same scenario anywhere. A
 * failing seed is reported with the command that runs it again alone, with its trace.
 *
 * <p>The suite runs the first seeds of each property ({@link #run}); {@code
 * fuzz/java-properties.sh} runs many more, or one, through {@link #main}.
 */
public final class PropertyRunner {
  /** A seed that has not finished after this long is taken for an endless loop. */
  private static final long HANG_GUARD_MILLIS = 120_000;

  /** A property: the scenario of one seed, checked; a failed check throws. */
  public interface Property {
    /** The name the replay command takes ({@code --property NAME}). */
    String name();

    /** Runs and checks the scenario of {@code seed}, writing what it does into {@code trace}. */
    void check(long seed, StringBuilder trace) throws Exception;
  }

  private PropertyRunner() {}

  /**
   * How many seeds the suite's short form runs: {@code seeds}, a tenth of them on the arm64 JVM,
   * which runs under qemu about ten times slower. The long form runs on the host's own JVMs.
   */
  public static int shortForm(int seeds) {
    return TestPaths.target().equals("linux-arm64") ? seeds / 10 : seeds;
  }

  /**
   * Runs seeds {@code from} to {@code from + count - 1} in turn and returns how many ran; the
   * first failing seed throws an {@link AssertionError} that names it, says how to replay it
   * and carries its trace.
   */
  public static long run(final Property property, final long from, final long count) throws InterruptedException {
    final long[] current = {from};
    final long[] startedAt = {System.nanoTime()};
    final Throwable[] failure = new Throwable[1];
    final StringBuilder[] failedTrace = new StringBuilder[1];
    final long[] done = {0};
    Thread worker = new Thread(() -> {
      for (long seed = from; seed < from + count; seed++) {
        StringBuilder trace = new StringBuilder();
        synchronized (current) {
          current[0] = seed;
          startedAt[0] = System.nanoTime();
        }
        try {
          property.check(seed, trace);
        } catch (Throwable t) {
          synchronized (current) {
            failure[0] = t;
            failedTrace[0] = trace;
          }
          return;
        }
        synchronized (current) {
          done[0]++;
        }
      }
    }, "property " + property.name());
    // A seed caught in an endless loop must not keep the JVM alive.
    worker.setDaemon(true);
    worker.start();
    while (true) {
      worker.join(1000);
      synchronized (current) {
        if (failure[0] != null) throw failed(property, current[0], failure[0], failedTrace[0]);
        if (!worker.isAlive()) return done[0];
        if (System.nanoTime() - startedAt[0] > HANG_GUARD_MILLIS * 1_000_000L) {
          throw failed(property, current[0],
              new AssertionError("did not finish within " + HANG_GUARD_MILLIS / 1000 + " s: an endless loop?"), null);
        }
      }
    }
  }

  /** A seed that failed: its number, and why, with the command that replays it. */
  public static final class Failure extends AssertionError {
    private static final long serialVersionUID = 1L;
    public final long seed;

    Failure(String message, long seed, Throwable why) {
      super(message);
      this.seed = seed;
      initCause(why);
    }
  }

  private static Failure failed(Property property, long seed, Throwable why, StringBuilder trace) {
    String message = "property " + property.name() + " failed for seed " + seed + ": " + why
        + "\n  replay: bash fuzz/java-properties.sh --property " + property.name() + " --seed " + seed
        + (trace == null ? "" : "\n  trace of the seed:\n" + excerpt(trace));
    return new Failure(message, seed, why);
  }

  /** The trace, cut in its middle when it is long (a long chain logs every answer). */
  private static String excerpt(StringBuilder trace) {
    final int keep = 20_000;
    if (trace.length() <= 2 * keep) return trace.toString();
    return trace.substring(0, keep) + "\n  ... (" + (trace.length() - 2 * keep) + " characters left out) ...\n"
        + trace.substring(trace.length() - keep);
  }

  /**
   * The long form and the replay: {@code --seeds N [--from S]} runs N seeds from S (default 0)
   * and prints how many held; {@code --seed S} runs one seed and prints its trace. Exits 1 when
   * a seed fails, 2 for a usage error.
   */
  public static void main(String[] args, Property property) throws Exception {
    long from = 0;
    long seeds = -1;
    Long single = null;
    for (int i = 0; i < args.length; i++) {
      String value = i + 1 < args.length ? args[i + 1] : null;
      if (args[i].equals("--seeds") && value != null) {
        seeds = Long.parseLong(args[++i]);
      } else if (args[i].equals("--from") && value != null) {
        from = Long.parseLong(args[++i]);
      } else if (args[i].equals("--seed") && value != null) {
        single = Long.parseLong(args[++i]);
      } else {
        System.err.println("usage: (--seeds N [--from S] | --seed S)");
        System.exit(2);
      }
    }
    if (single != null) {
      StringBuilder trace = new StringBuilder();
      try {
        property.check(single, trace);
        System.out.print(trace);
        System.out.println("property " + property.name() + ": seed " + single + " holds");
      } catch (Throwable t) {
        System.out.print(trace);
        System.out.println("property " + property.name() + " failed for seed " + single + ":");
        t.printStackTrace(System.out);
        System.exit(1);
      }
      return;
    }
    if (seeds < 0) {
      System.err.println("usage: (--seeds N [--from S] | --seed S)");
      System.exit(2);
    }
    long start = System.nanoTime();
    try {
      run(property, from, seeds);
    } catch (Failure e) {
      System.out.println(e.getMessage());
      System.out.println(String.format(Locale.ROOT, "property %s: seed %d failed, %d seeds run (%.1f s)",
          property.name(), e.seed, e.seed - from + 1, (System.nanoTime() - start) / 1e9));
      System.exit(1);
    }
    double secondsTaken = (System.nanoTime() - start) / 1e9;
    System.out.println(String.format(Locale.ROOT, "property %s: %d seeds from %d held (%.1f s, %.0f seeds/s)",
        property.name(), seeds, from, secondsTaken, seeds / secondsTaken));
  }
}
