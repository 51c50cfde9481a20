package talvoric.smartcard.bench;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import javax.smartcardio.CardTerminal;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscLibrary;

/**
 * The benchmark driver. In one JVM it measures, interleaved and in rounds, the time per call of
 * the bridge's natives, of their JNI floor, of the C floor, of javax.smartcardio through the
 * JDK's provider and through the project's on the in-process PC/SC library, then the provider's
 * allocations and wake-up latencies; the bridge's throughput on 1, 2, 4 and 8 threads; and, in
 * a JVM of its own, one APDU and one presence poll on the real PC/SC stack from several
 * clients, and the provider's wake-up after a card insertion. Every sample is a loop of many
 * calls timed as a whole.
 *
 * <pre>
 * java ... talvoric.smartcard.bench.Bench --out DIR [--smoke] [--inproc] [--scaling] [--real-stack]
 *     --pcsc-lib FILE --floor-lib FILE [--ctapi-lib FILE] [--c-client FILE] [--pyscard-client FILE]
 *     [--reader NAME] [--empty-reader NAME] [--vstack tests/stack/vstack.sh]
 * </pre>
 *
 * Writes {@code inproc.md}, {@code inproc.dat}, {@code provider.md}, {@code provider.dat},
 * {@code wakeup.md}, {@code wakeup.dat}, {@code scaling.md}, {@code scaling.dat}, {@code
 * realstack.md}, {@code realstack.dat} and {@code samples-*.csv} into the out directory
 * (the sections that ran); the plots are drawn from the .dat files by bench/plot.gp.
 */
public final class Bench {
  private Bench() {}

  static final String BRIDGE = "bridge";
  static final String JNI_FLOOR = "JNI floor";
  static final String C_FLOOR = "C floor";
  static final String JAVAX = "javax.smartcardio";
  static final String[] SIDES = {BRIDGE, JNI_FLOOR, C_FLOOR, JAVAX};
  /** Diagnostic cells: parts of the 10-byte transmit's JNI floor. */
  static final String PARTS = "parts of the 10-byte transmit floor";

  static final double TRANSMIT_GOAL = 1.10;
  static final double SCALING_GOAL = 0.75;
  static final int[] THREAD_COUNTS = {1, 2, 4, 8};
  static final int MAX_GOAL_THREADS = 8;
  /** Calls between two clock readings in a scaling trial: about this long on one thread. */
  static final long CHUNK_NANOS = 10_000L;
  /** From the release of a trial's threads to its start: long enough for all to wake up. */
  static final long START_LEAD_NANOS = 2_000_000L;
  static final long WARMUP_WINDOW_NANOS = 5_000_000L;

  static final byte[] GET_CHALLENGE_8 = {0x00, (byte) 0x84, 0x00, 0x00, 0x08};  // 8 bytes + SW
  static final byte[] READ_BINARY_256 = {0x00, (byte) 0xB0, 0x00, 0x00, 0x00};  // 256 bytes + SW
  static final long SHARE_SHARED = 2;
  static final long PROTOCOLS_T0_T1 = 3;

  /** Results reach this field so that no loop's work can be dropped. */
  static volatile long sink;

  // --- options
  static File out = new File("build/bench");
  static boolean smoke;
  static final Set<String> sections = new LinkedHashSet<String>();
  static String pcscLib;
  static String floorLib;
  static String ctapiLib;
  static String realPcscLib = "libpcsclite.so.1";
  static String cClient;
  static String pyscardClient;
  static String python = "/usr/bin/python3";
  /** A client that holds a transaction on a reader until told (tests' transaction_holder.py); null: no such row. */
  static String holder;
  static String realReader = "Virtual PCD 00 00";
  static String realEmptyReader = "Virtual PCD 00 01";
  /** The real stack's control script (tests/stack/vstack.sh): with it, the wake-up trials run. */
  static String vstack;
  /** Only the in-process cells whose "row / side" matches (a regular expression); all by default. */
  static String cellFilter;

  // --- timing plan, set by --smoke
  static long warmupNanos = 400_000_000L;
  static long sampleNanos = 2_000_000L;
  static int rounds = 60;
  static int samplesPerVisit = 3;
  static long scalingTrialNanos = 100_000_000L;
  static int scalingRounds = 15;
  static int realRounds = 16;
  static int realSamplesPerVisit = 3;
  static int realCallsPerSample = 50;
  static int allocationCalls = 20_000;
  static int wakeUpTrials = 40;
  static int realWakeUpTrials = 20;

  /** A loop of {@code n} calls; returns something derived from every answer. */
  interface Op {
    long run(int n) throws Throwable;
  }

  static final class Cell {
    final String row;
    final String side;
    final Op op;
    int callsPerSample;
    final List<Double> samples = new ArrayList<Double>();  // µs per call
    final List<Double> roundMedians = new ArrayList<Double>();

    Cell(String row, String side, Op op) {
      this.row = row;
      this.side = side;
      this.op = op;
    }
  }

  public static void main(String[] args) throws Throwable {
    parse(args);
    if (!out.isDirectory() && !out.mkdirs()) throw new IOException("cannot create " + out);
    if (sections.contains("inproc") || sections.contains("scaling")) {
      InProcess setup = new InProcess();
      if (sections.contains("inproc")) setup.measure();
      if (sections.contains("scaling")) setup.scaling();
    }
    if (sections.contains("real")) new RealStack().measure();
    System.out.println("bench: results in " + out.getPath());
  }

  static void parse(String[] args) {
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      if (a.equals("--out")) out = new File(args[++i]);
      else if (a.equals("--smoke")) smoke = true;
      else if (a.equals("--inproc")) sections.add("inproc");
      else if (a.equals("--scaling")) sections.add("scaling");
      else if (a.equals("--real-stack")) sections.add("real");
      else if (a.equals("--pcsc-lib")) pcscLib = args[++i];
      else if (a.equals("--floor-lib")) floorLib = args[++i];
      else if (a.equals("--ctapi-lib")) ctapiLib = args[++i];
      else if (a.equals("--real-pcsc-lib")) realPcscLib = args[++i];
      else if (a.equals("--c-client")) cClient = args[++i];
      else if (a.equals("--pyscard-client")) pyscardClient = args[++i];
      else if (a.equals("--python")) python = args[++i];
      else if (a.equals("--holder")) holder = args[++i];
      else if (a.equals("--reader")) realReader = args[++i];
      else if (a.equals("--empty-reader")) realEmptyReader = args[++i];
      else if (a.equals("--vstack")) vstack = args[++i];
      else if (a.equals("--cells")) cellFilter = args[++i];
      else if (a.equals("--rounds")) rounds = Integer.parseInt(args[++i]);
      else throw new IllegalArgumentException("unknown argument " + a);
    }
    if (sections.isEmpty()) {
      sections.add("inproc");
      sections.add("scaling");
    }
    if (smoke) {
      warmupNanos = 30_000_000L;
      sampleNanos = 300_000L;
      rounds = 3;
      samplesPerVisit = 1;
      scalingTrialNanos = 15_000_000L;
      scalingRounds = 2;
      realRounds = 2;
      realSamplesPerVisit = 1;
      realCallsPerSample = 10;
      allocationCalls = 2_000;
      wakeUpTrials = 3;
      realWakeUpTrials = 2;
    }
  }

  // ------------------------------------------------------------------ in-process library

  static final class InProcess {
    final long context;
    final long card;
    final long protocol;
    final String readers;
    final int readerCount;
    final CtApiRows ctapi;

    InProcess() throws Throwable {
      require(pcscLib != null && floorLib != null, "--pcsc-lib and --floor-lib are needed");
      // Through the JVM's one owner of the binding, so that the provider accepts the same library;
      // the bridge's own rows call Pcsc, which initLib binds apart.
      PcscLibrary.bind(pcscLib);
      Pcsc.initLib(pcscLib);
      System.load(new File(floorLib).getAbsolutePath());
      require(Floor.initPcsc(pcscLib), "the floor library cannot bind " + pcscLib);
      context = Pcsc.SCardEstablishContext();
      readers = Pcsc.SCardListReaders(context);
      String first = readers.substring(0, readers.indexOf('\0'));
      int count = 0;
      for (int i = 0; i < readers.length(); i++) if (readers.charAt(i) == '\0') count++;
      readerCount = count - 1;  // the list ends with one more NUL
      long[] active = new long[1];
      card = Pcsc.SCardConnect(context, first, SHARE_SHARED, PROTOCOLS_T0_T1, active);
      protocol = active[0];
      ctapi = ctapiLib != null ? new CtApiRows(ctapiLib) : null;
    }

    void measure() throws Throwable {
      Javax.Session javax = new Javax.Session("T=1");
      String first = readers.substring(0, readers.indexOf('\0'));
      require(javax.terminalName.equals(first),
          "javax.smartcardio sees \"" + javax.terminalName + "\", not the in-process library's \"" + first
              + "\": put the in-process libpcsclite.so.1 on LD_LIBRARY_PATH");
      checkAnswers(javax);
      ProviderRows provider = new ProviderRows(this, javax);
      provider.checkAnswers(javax.channel);

      final long card = this.card;
      final long protocol = this.protocol;
      final long context = this.context;
      final Object channel = javax.channel;
      final Object terminals = javax.terminals;
      final Object apdu10 = Javax.commandApdu(GET_CHALLENGE_8);
      final Object apdu258 = Javax.commandApdu(READ_BINARY_256);
      final long[] state = new long[1];
      final long[] prot = new long[1];

      List<Cell> cells = new ArrayList<Cell>();
      String t10 = "SCardTransmit, 10-byte response";
      cells.add(new Cell(t10, BRIDGE, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Pcsc.SCardTransmit(card, protocol, GET_CHALLENGE_8).length;
        return s;
      }));
      cells.add(new Cell(t10, JNI_FLOOR, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.transmit(card, protocol, GET_CHALLENGE_8).length;
        return s;
      }));
      cells.add(new Cell(t10, C_FLOOR, n -> Floor.cTransmitLoop(card, GET_CHALLENGE_8, n)));
      cells.add(new Cell(t10, JAVAX, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Javax.responseDataLength(Javax.transmit(channel, apdu10));
        return s;
      }));
      cells.addAll(provider.transmitCells(t10, GET_CHALLENGE_8));
      String t258 = "SCardTransmit, 258-byte response";
      cells.add(new Cell(t258, BRIDGE, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Pcsc.SCardTransmit(card, protocol, READ_BINARY_256).length;
        return s;
      }));
      cells.add(new Cell(t258, JNI_FLOOR, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.transmit(card, protocol, READ_BINARY_256).length;
        return s;
      }));
      cells.add(new Cell(t258, C_FLOOR, n -> Floor.cTransmitLoop(card, READ_BINARY_256, n)));
      cells.add(new Cell(t258, JAVAX, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Javax.responseDataLength(Javax.transmit(channel, apdu258));
        return s;
      }));
      cells.addAll(provider.transmitCells(t258, READ_BINARY_256));
      String st = "SCardStatus";
      cells.add(new Cell(st, BRIDGE, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Pcsc.SCardStatus(card, state, prot).length;
        return s;
      }));
      cells.add(new Cell(st, JNI_FLOOR, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.status(card, state, prot).length;
        return s;
      }));
      cells.add(new Cell(st, C_FLOOR, n -> Floor.cStatusLoop(card, n)));
      String lr = "SCardListReaders";
      cells.add(new Cell(lr, BRIDGE, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Pcsc.SCardListReaders(context).length();
        return s;
      }));
      cells.add(new Cell(lr, JNI_FLOOR, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.listReaders(context).length();
        return s;
      }));
      cells.add(new Cell(lr, C_FLOOR, n -> Floor.cListReadersLoop(context, n)));
      cells.add(new Cell(lr, JAVAX, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Javax.list(terminals).size();
        return s;
      }));
      cells.addAll(provider.presenceCells());
      if (ctapi != null) cells.addAll(ctapi.cells());
      cells.add(new Cell(PARTS, "empty native method (same signature)", n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.emptyNative(card, protocol, GET_CHALLENGE_8) == null ? 1 : 0;
        return s;
      }));
      cells.add(new Cell(PARTS, "FindClass alone", n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.findClassOnly(card, protocol, GET_CHALLENGE_8) == null ? 1 : 0;
        return s;
      }));
      cells.add(new Cell(PARTS, "JNI floor without FindClass", n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.transmitWithoutFindClass(card, protocol, GET_CHALLENGE_8).length;
        return s;
      }));

      if (cellFilter != null) {
        java.util.regex.Pattern pattern = java.util.regex.Pattern.compile(cellFilter);
        List<Cell> chosen = new ArrayList<Cell>();
        for (Cell c : cells) if (pattern.matcher(c.row + " / " + c.side).find()) chosen.add(c);
        require(!chosen.isEmpty(), "--cells " + cellFilter + " matches no cell");
        cells = chosen;
      }
      runRounds(cells);
      if (cellFilter != null) {
        provider.close();
        javax.close();
        writeSelection(cells);
        return;
      }
      writeInProcess(cells);
      // After the rounds: counting allocations and waiting for cards would disturb them.
      provider.write(cells, new String[] {t10, t258}, allocationCalls);
      provider.close();
      javax.close();
      CardTerminal wakeUpTerminal = provider.ours.getTerminal(provider.names.get(ProviderRows.WAKE_UP_READER));
      WakeUp.writeInProcess(WakeUp.inProcess(wakeUpTerminal, ProviderRows.WAKE_UP_READER, wakeUpTrials), cells);
    }

    /** A chosen few cells: their times, and each one's ratio to the first of them. */
    void writeSelection(List<Cell> cells) throws IOException {
      StringBuilder md = new StringBuilder("| cell | µs per call | vs the first |\n|---|---|---|\n");
      for (Cell c : cells) {
        Ratio r = ratio(c, cells.get(0));
        md.append("| ").append(c.row).append(" / ").append(c.side).append(" | ")
            .append(Stats.of(c.samples).format("%.4f")).append(" | ").append(r.format()).append(" |\n");
      }
      write("selection.md", md.toString());
      writeSamples("samples-selection.csv", cells);
      System.out.print(md);
    }

    /** The sides must give the same answers before their times mean anything. */
    void checkAnswers(Javax.Session javax) throws Throwable {
      for (byte[] command : new byte[][] {GET_CHALLENGE_8, READ_BINARY_256}) {
        byte[] bridge = Pcsc.SCardTransmit(card, protocol, command);
        int expected = (command[4] == 0 ? 256 : command[4]) + 2;
        require(bridge.length == expected, "bridge answered " + bridge.length + " bytes, not " + expected);
        require(Arrays.equals(bridge, Floor.transmit(card, protocol, command)), "floor transmit differs");
        require(Floor.cTransmitLoop(card, command, 3) == 3L * expected, "C floor transmit differs");
        byte[] viaJavax = Javax.responseBytes(Javax.transmit(javax.channel, Javax.commandApdu(command)));
        require(Arrays.equals(bridge, viaJavax), "javax.smartcardio's response differs");
      }
      long[] s1 = new long[1];
      long[] p1 = new long[1];
      long[] s2 = new long[1];
      long[] p2 = new long[1];
      byte[] atr = Pcsc.SCardStatus(card, s1, p1);
      require(Arrays.equals(atr, Floor.status(card, s2, p2)) && s1[0] == s2[0] && p1[0] == p2[0],
          "floor status differs");
      require(Floor.cStatusLoop(card, 2) == 2L * atr.length, "C floor status differs");
      require(readers.equals(Floor.listReaders(context)), "floor reader list differs");
      require(Floor.cListReadersLoop(context, 2) == 2L * readers.length(), "C floor reader list differs");
      require(Javax.list(javax.terminals).size() == readerCount, "javax.smartcardio lists another count");
    }

    /** Throughput of the bridge's transmit (and of its JNI floor) on 1, 2, 4, 8 threads. */
    void scaling() throws Throwable {
      final int cores = Runtime.getRuntime().availableProcessors();
      final int goalThreads = Math.min(MAX_GOAL_THREADS, cores);
      List<Integer> counts = new ArrayList<Integer>();
      for (int t : THREAD_COUNTS) counts.add(t);
      if (!counts.contains(goalThreads)) counts.add(goalThreads);
      java.util.Collections.sort(counts);
      int maxThreads = counts.get(counts.size() - 1);

      Worker[] workers = new Worker[maxThreads];
      for (int i = 0; i < maxThreads; i++) {
        workers[i] = new Worker(i);
        workers[i].start();
      }
      for (Worker w : workers) {
        w.connected.await();
        if (w.failure != null) throw w.failure;
      }
      final long protocol = this.protocol;
      List<Series> series = new ArrayList<Series>();
      series.add(new Series(BRIDGE, (card, n) -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Pcsc.SCardTransmit(card, protocol, GET_CHALLENGE_8).length;
        return s;
      }, counts.size()));
      series.add(new Series(JNI_FLOOR, (card, n) -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.transmit(card, protocol, GET_CHALLENGE_8).length;
        return s;
      }, counts.size()));
      series.add(new Series(C_FLOOR, (card, n) -> Floor.cTransmitLoop(card, GET_CHALLENGE_8, n), counts.size()));
      // Diagnostics: the floor without its class lookup, and the class lookup alone.
      series.add(new Series("JNI floor without FindClass", (card, n) -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.transmitWithoutFindClass(card, protocol, GET_CHALLENGE_8).length;
        return s;
      }, counts.size()));
      series.add(new Series("FindClass alone", (card, n) -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += Floor.findClassOnly(card, protocol, GET_CHALLENGE_8) == null ? 1 : 0;
        return s;
      }, counts.size()));

      for (Series s : series) {
        // A first chunk size for the warm-up; then chunks of about CHUNK_NANOS of calls, so
        // that reading the clock between chunks costs nothing and a thread passes the deadline
        // by at most that much.
        s.chunk = 16;
        long end = System.nanoTime() + warmupNanos;
        while (System.nanoTime() < end) runTrial(workers, maxThreads, WARMUP_WINDOW_NANOS, s.chunk, s.op);
        double single = runTrial(workers, 1, WARMUP_WINDOW_NANOS, s.chunk, s.op).throughput();
        s.chunk = (int) Math.max(1, Math.min(1 << 20, single * CHUNK_NANOS / 1e9));
      }
      for (int r = 0; r < scalingRounds; r++) {
        for (int j = 0; j < counts.size(); j++) {
          int k = (j + r) % counts.size();
          for (Series s : series) {
            Trial trial = runTrial(workers, counts.get(k), scalingTrialNanos, s.chunk, s.op);
            s.byThreads.get(k).add(trial.throughput());
            s.cpuShares.get(k).add(trial.cpuShare());
            s.lateMicros.add(trial.maxLateNanos() / 1e3);
          }
        }
      }
      for (Worker w : workers) w.interrupt();

      StringBuilder md = new StringBuilder();
      md.append(String.format(Locale.ROOT,
          "SCardTransmit (10-byte response) on the in-process library, each thread with its own context and "
              + "card; all threads start at one instant and call until one deadline %.0f ms later; calls per "
              + "second = the calls completed by the deadline, all threads together, over the window: median "
              + "(5th–95th percentile) of %d trials per thread count, interleaved. \"vs 1 thread\": each round's trial over the same round's one-thread "
              + "trial, median (5th–95th percentile) over the rounds. Available processors: %d, so T = min(8, cores) "
              + "= %d.%n%n",
          scalingTrialNanos / 1e6, scalingRounds, cores, goalThreads));
      md.append("| threads");
      StringBuilder rule = new StringBuilder("|---");
      StringBuilder dat = new StringBuilder("# threads");
      for (Series s : series) {
        md.append(" | ").append(s.name).append(", calls/s | ").append(s.name).append(" vs 1 thread");
        rule.append("|---|---");
        dat.append('\t').append(s.name).append(" ratio\tp5\tp95");
      }
      md.append(" | goal |\n").append(rule).append("|---|\n");
      dat.append("\tideal\tgoal\n");
      String verdict = "";
      for (int k = 0; k < counts.size(); k++) {
        int t = counts.get(k);
        md.append("| ").append(t);
        dat.append(t);
        for (Series s : series) {
          Stats abs = Stats.of(s.byThreads.get(k));
          // Each round's trial against the same round's one-thread trial: the load of the
          // machine changes less within a round than across the run.
          double[] paired = new double[s.byThreads.get(k).size()];
          for (int r = 0; r < paired.length; r++) paired[r] = s.byThreads.get(k).get(r) / s.byThreads.get(0).get(r);
          Stats rel = Stats.of(paired);
          md.append(String.format(Locale.ROOT, " | %.3g (%.3g–%.3g) | %.2f (%.2f–%.2f)", abs.median, abs.p5, abs.p95,
              rel.median, rel.p5, rel.p95));
          dat.append(String.format(Locale.ROOT, "\t%.4f\t%.4f\t%.4f", rel.median, rel.p5, rel.p95));
          if (s.name.equals(BRIDGE) && t == goalThreads) {
            double ratio = rel.median;
            verdict = String.format(Locale.ROOT,
                "- %d threads: bridge throughput %.2f × one thread's, goal ≥ 0.75·T = %.2f: %s%n", t, ratio,
                SCALING_GOAL * t, ratio >= SCALING_GOAL * t ? "met" : "NOT met");
          }
        }
        md.append(String.format(Locale.ROOT, " | ≥ %.2f |%n", SCALING_GOAL * Math.min(t, goalThreads)));
        dat.append(String.format(Locale.ROOT, "\t%d\t%.2f%n", t, SCALING_GOAL * t));
      }
      md.append('\n').append(verdict);
      // Whether the threads had the cores to themselves: a share below 1 is time spent waiting
      // for a core (other work on the machine), not work done. Throughput per CPU-second,
      // relative to one thread's, is what contention inside the process leaves.
      md.append("\nCPU share (the threads' CPU time over threads × window, median) and throughput per CPU-second relative to "
          + "one thread's, per round (median, 5th–95th percentile):\n\n| threads");
      StringBuilder rule2 = new StringBuilder("|---");
      for (Series s : series) {
        md.append(" | ").append(s.name).append(": CPU share | per CPU-second vs 1 thread");
        rule2.append("|---|---");
      }
      md.append(" |\n").append(rule2).append("|\n");
      for (int k = 0; k < counts.size(); k++) {
        md.append("| ").append(counts.get(k));
        for (Series s : series) {
          double[] perCpu = new double[s.byThreads.get(k).size()];
          for (int r = 0; r < perCpu.length; r++) {
            perCpu[r] = (s.byThreads.get(k).get(r) / s.cpuShares.get(k).get(r))
                / (s.byThreads.get(0).get(r) / s.cpuShares.get(0).get(r));
          }
          Stats share = Stats.of(s.cpuShares.get(k));
          md.append(String.format(Locale.ROOT, " | %.2f | %s", share.median, Stats.of(perCpu).format("%.2f")));
        }
        md.append(" |\n");
      }
      // A thread that began its first chunk late lost that time from the window.
      md.append("\nThe latest thread's first call after the common start, per trial, all thread counts: ");
      for (int i = 0; i < series.size(); i++) {
        Series s = series.get(i);
        md.append(i == 0 ? "" : "; ").append(s.name).append(' ')
            .append(Stats.of(s.lateMicros).format("%.1f")).append(" µs");
      }
      md.append(String.format(Locale.ROOT, " (median, 5th–95th percentile; window %.0f ms).%n", scalingTrialNanos / 1e6));
      write("scaling.md", md.toString());
      write("scaling.dat", dat.toString());
      System.out.print(md);
    }

    void writeInProcess(List<Cell> cells) throws IOException {
      List<String> rows = new ArrayList<String>();
      // The rows of this table are the bridge's; the provider's own rows have a table of their own.
      for (Cell c : cells) if (!rows.contains(c.row) && find(cells, c.row, BRIDGE) != null) rows.add(c.row);
      StringBuilder md = new StringBuilder();
      md.append("Microseconds per call: median (5th–95th percentile) of ")
          .append(cells.get(0).samples.size())
          .append(" samples per cell, each a loop of many calls; ")
          .append(rounds).append(" interleaved rounds, the sides of a row back to back. Ratios: of the medians, "
              + "with the 5th–95th percentile of the same ratio taken round by round.\n\n");
      md.append("| call | bridge | JNI floor | C floor | javax.smartcardio | bridge / JNI floor | bridge / javax.smartcardio |\n");
      md.append("|---|---|---|---|---|---|---|\n");
      StringBuilder dat = new StringBuilder("# row");
      for (String side : SIDES) dat.append('\t').append(side).append(" median\tp5\tp95");
      dat.append('\n');
      StringBuilder goals = new StringBuilder();
      for (String row : rows) {
        md.append("| ").append(row);
        dat.append('"').append(row.replace("SCardTransmit, ", "Transmit ").replace("-byte response", " B")).append('"');
        for (String side : SIDES) {
          Cell c = find(cells, row, side);
          Stats s = c == null ? null : Stats.of(c.samples);
          require(s == null || s.valid(), row + ", " + side + ": no valid samples");
          md.append(" | ").append(s == null ? "–" : s.format("%.3f"));
          if (s == null) dat.append("\t-\t-\t-");
          else dat.append(String.format(Locale.ROOT, "\t%.5f\t%.5f\t%.5f", s.median, s.p5, s.p95));
        }
        Ratio toFloor = ratio(find(cells, row, BRIDGE), find(cells, row, JNI_FLOOR));
        Ratio toJavax = ratio(find(cells, row, BRIDGE), find(cells, row, JAVAX));
        md.append(" | ").append(toFloor == null ? "–" : toFloor.format());
        md.append(" | ").append(toJavax == null ? "–" : toJavax.format()).append(" |\n");
        dat.append('\n');
        if (toFloor != null && !row.startsWith("CT-API")) {
          goals.append(String.format(Locale.ROOT, "- %s: bridge / JNI floor %.3f, goal ≤ %.2f: %s\n", row,
              toFloor.ofMedians, TRANSMIT_GOAL, toFloor.ofMedians <= TRANSMIT_GOAL ? "met" : "NOT met"));
        }
      }
      md.append('\n').append(goals);
      // Where the transmit floor's time goes, measured in the same rounds.
      Stats floor10 = Stats.of(find(cells, "SCardTransmit, 10-byte response", JNI_FLOOR).samples);
      Stats bridge10 = Stats.of(find(cells, "SCardTransmit, 10-byte response", BRIDGE).samples);
      Stats javax10 = Stats.of(find(cells, "SCardTransmit, 10-byte response", JAVAX).samples);
      md.append("\nParts of the 10-byte transmit, same run (µs per call; share of the JNI floor's median):\n\n");
      md.append("| part | µs per call | share of JNI floor |\n|---|---|---|\n");
      for (Cell c : cells) {
        if (!c.row.equals(PARTS)) continue;
        Stats s = Stats.of(c.samples);
        require(s.valid(), c.side + ": no valid samples");
        md.append(String.format(Locale.ROOT, "| %s | %s | %.0f %% |%n", c.side, s.format("%.3f"),
            100 * s.median / floor10.median));
      }
      Stats findClass = Stats.of(find(cells, PARTS, "FindClass alone").samples);
      Stats empty = Stats.of(find(cells, PARTS, "empty native method (same signature)").samples);
      md.append(String.format(Locale.ROOT,
          "%nThe class lookup costs about %.3f µs (FindClass alone minus the empty native method): %.0f %% of the "
              + "bridge's 10-byte transmit, and %.2f times javax.smartcardio's whole transmit (%.3f µs).%n",
          findClass.median - empty.median, 100 * (findClass.median - empty.median) / bridge10.median,
          (findClass.median - empty.median) / javax10.median, javax10.median));
      write("inproc.md", md.toString());
      write("inproc.dat", dat.toString());
      writeSamples("samples-inproc.csv", cells);
      System.out.print(md);
    }
  }

  static Cell find(List<Cell> cells, String row, String side) {
    for (Cell c : cells) if (c.row.equals(row) && c.side.equals(side)) return c;
    return null;
  }

  static final class Ratio {
    final double ofMedians;
    final Stats perRound;

    Ratio(double ofMedians, Stats perRound) {
      this.ofMedians = ofMedians;
      this.perRound = perRound;
    }

    String format() {
      return String.format(Locale.ROOT, "%.3f (%.3f–%.3f)", ofMedians, perRound.p5, perRound.p95);
    }
  }

  static Ratio ratio(Cell a, Cell b) {
    if (a == null || b == null) return null;
    double[] perRound = new double[Math.min(a.roundMedians.size(), b.roundMedians.size())];
    for (int i = 0; i < perRound.length; i++) perRound[i] = a.roundMedians.get(i) / b.roundMedians.get(i);
    return new Ratio(Stats.of(a.samples).median / Stats.of(b.samples).median, Stats.of(perRound));
  }

  // ------------------------------------------------------------------ the measuring loop

  /** Warms every cell up, sizes its samples, then visits the cells round by round. */
  static void runRounds(List<Cell> cells) throws Throwable {
    for (Cell c : cells) {
      long end = System.nanoTime() + warmupNanos;
      int n = 200;
      while (System.nanoTime() < end) sink += c.op.run(n);
      // Calibration: the cost of a long loop sets the sample size.
      long t0 = System.nanoTime();
      int probe = 2000;
      sink += c.op.run(probe);
      double perCall = Math.max(1.0, (System.nanoTime() - t0) / (double) probe);
      c.callsPerSample = (int) Math.max(50, Math.min(50_000_000, sampleNanos / perCall));
    }
    // The cells of one row are visited one right after the other, so that the ratios between
    // them compare samples taken close together in time; the order of the rows and, within a
    // row, of the sides changes from round to round.
    List<List<Cell>> byRow = new ArrayList<List<Cell>>();
    for (Cell c : cells) {
      List<Cell> group = null;
      for (List<Cell> g : byRow) if (g.get(0).row.equals(c.row)) group = g;
      if (group == null) {
        group = new ArrayList<Cell>();
        byRow.add(group);
      }
      group.add(c);
    }
    for (int r = 0; r < rounds; r++) {
      for (int j = 0; j < byRow.size(); j++) {
        List<Cell> group = byRow.get((j + r) % byRow.size());
        for (int i = 0; i < group.size(); i++) {
          int index = (r % 2 == 0) ? (i + r / 2) % group.size() : (group.size() - 1 - i + r / 2) % group.size();
          Cell c = group.get(index);
          double[] visit = new double[samplesPerVisit];
          for (int k = 0; k < samplesPerVisit; k++) {
            long t0 = System.nanoTime();
            sink += c.op.run(c.callsPerSample);
            long t = System.nanoTime() - t0;
            visit[k] = t / 1000.0 / c.callsPerSample;
            c.samples.add(visit[k]);
          }
          c.roundMedians.add(Stats.of(visit).median);
        }
      }
    }
  }

  // ------------------------------------------------------------------ thread scaling

  interface PerThread {
    long run(long card, int n) throws Throwable;
  }

  /**
   * One fixed-window trial: every thread starts at the same instant {@code start} and calls in
   * chunks until {@code deadline}, reading the clock after each chunk. No thread stops before the
   * deadline; a chunk that ends after it is not counted, so the count is what was completed
   * inside the window, the same window for every thread.
   */
  static final class Trial {
    final int threads;
    final long windowNanos;
    final int chunk;
    final PerThread op;
    final CountDownLatch ready;
    final CountDownLatch go = new CountDownLatch(1);
    final CountDownLatch done;
    // Set before go is released; the latch publishes them to the threads.
    long start;
    long deadline;
    final long[] counted;  // calls each thread completed by the deadline
    final long[] ends;     // when each thread's last chunk ended (after the deadline)
    final long[] cpu;      // CPU time each thread spent from start to its end, ns
    final long[] late;     // how far after start each thread began its first chunk, ns
    volatile Throwable failure;

    Trial(int threads, long windowNanos, int chunk, PerThread op) {
      this.threads = threads;
      this.windowNanos = windowNanos;
      this.chunk = chunk;
      this.op = op;
      ready = new CountDownLatch(threads);
      done = new CountDownLatch(threads);
      counted = new long[threads];
      ends = new long[threads];
      cpu = new long[threads];
      late = new long[threads];
    }

    /**
     * The threads' CPU time over the wall time they were meant to run (threads × window, each
     * thread's span extended by its last, uncounted chunk): 1 when no thread waited for a core.
     */
    double cpuShare() {
      long total = 0;
      long span = 0;
      for (int i = 0; i < threads; i++) {
        total += cpu[i];
        span += ends[i] - start;
      }
      return total / (double) span;
    }

    /** Calls per second, all threads together: the calls completed inside the window over it. */
    double throughput() {
      long total = 0;
      for (int i = 0; i < threads; i++) total += counted[i];
      return total / (windowNanos / 1e9);
    }

    long maxLateNanos() {
      long m = 0;
      for (int i = 0; i < threads; i++) m = Math.max(m, late[i]);
      return m;
    }
  }

  static final java.lang.management.ThreadMXBean THREAD_BEAN = java.lang.management.ManagementFactory.getThreadMXBean();

  /** A thread with a context and a card of its own that runs the trials given to it. */
  static final class Worker extends Thread {
    final int index;
    final LinkedBlockingQueue<Trial> trials = new LinkedBlockingQueue<Trial>();
    final CountDownLatch connected = new CountDownLatch(1);
    volatile long card;
    volatile Throwable failure;

    Worker(int index) {
      super("bench-worker-" + index);
      this.index = index;
      setDaemon(true);
    }

    @Override
    public void run() {
      try {
        long context = Pcsc.SCardEstablishContext();
        String readers = Pcsc.SCardListReaders(context);
        long[] active = new long[1];
        card = Pcsc.SCardConnect(context, readers.substring(0, readers.indexOf('\0')), SHARE_SHARED,
            PROTOCOLS_T0_T1, active);
      } catch (Throwable t) {
        failure = t;
      }
      connected.countDown();
      while (true) {
        Trial trial;
        try {
          trial = trials.take();
        } catch (InterruptedException e) {
          return;
        }
        try {
          trial.ready.countDown();
          trial.go.await();
          final long start = trial.start;
          final long deadline = trial.deadline;
          final int chunk = trial.chunk;
          final PerThread op = trial.op;
          final long card = this.card;
          // Every thread is awake before start (the lead is far longer than a wake-up), so
          // they all begin at the same instant.
          while (System.nanoTime() < start) {
            // spin: a sleep would add a wake-up of its own
          }
          long cpu0 = THREAD_BEAN.getCurrentThreadCpuTime();
          trial.late[index] = System.nanoTime() - start;
          long counted = 0;
          long s = 0;
          long now;
          while (true) {
            s += op.run(card, chunk);
            now = System.nanoTime();
            if (now > deadline) break;
            counted += chunk;
          }
          trial.cpu[index] = THREAD_BEAN.getCurrentThreadCpuTime() - cpu0;
          trial.ends[index] = now;
          trial.counted[index] = counted;
          sink += s;
        } catch (Throwable t) {
          trial.failure = t;
        }
        trial.done.countDown();
      }
    }
  }

  static Trial runTrial(Worker[] workers, int threads, long windowNanos, int chunk, PerThread op) throws Throwable {
    Trial trial = new Trial(threads, windowNanos, chunk, op);
    for (int i = 0; i < threads; i++) workers[i].trials.put(trial);
    trial.ready.await();
    trial.start = System.nanoTime() + START_LEAD_NANOS;
    trial.deadline = trial.start + windowNanos;
    trial.go.countDown();
    trial.done.await();
    if (trial.failure != null) throw trial.failure;
    return trial;
  }

  static final class Series {
    final String name;
    final PerThread op;
    int chunk;  // calls between two readings of the clock
    final List<List<Double>> byThreads = new ArrayList<List<Double>>();
    final List<List<Double>> cpuShares = new ArrayList<List<Double>>();
    final List<Double> lateMicros = new ArrayList<Double>();  // per trial, the latest thread's start

    Series(String name, PerThread op, int threadCounts) {
      this.name = name;
      this.op = op;
      for (int i = 0; i < threadCounts; i++) {
        byThreads.add(new ArrayList<Double>());
        cpuShares.add(new ArrayList<Double>());
      }
    }
  }

  // ------------------------------------------------------------------ output helpers

  static void write(String name, String text) throws IOException {
    Files.write(new File(out, name).toPath(), text.getBytes(StandardCharsets.UTF_8));
  }

  static void writeSamples(String name, List<Cell> cells) throws IOException {
    StringBuilder csv = new StringBuilder("row,side,sample,us_per_call,calls_per_sample\n");
    for (Cell c : cells) {
      for (int i = 0; i < c.samples.size(); i++) {
        csv.append('"').append(c.row).append("\",\"").append(c.side).append("\",").append(i).append(',')
            .append(String.format(Locale.ROOT, "%.6f", c.samples.get(i))).append(',').append(c.callsPerSample)
            .append('\n');
      }
    }
    write(name, csv.toString());
  }

  static void require(boolean condition, String message) {
    if (!condition) throw new IllegalStateException(message);
  }

  static String hex(byte[] bytes) {
    StringBuilder sb = new StringBuilder();
    for (byte b : bytes) sb.append(String.format("%02X ", b & 0xFF));
    return sb.toString().trim();
  }

  static List<String> runProcess(List<String> command) throws IOException, InterruptedException {
    ProcessBuilder pb = new ProcessBuilder(command);
    pb.redirectError(ProcessBuilder.Redirect.INHERIT);
    Process p = pb.start();
    List<String> lines = new ArrayList<String>();
    BufferedReader r = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
    for (String line; (line = r.readLine()) != null; ) lines.add(line);
    int rc = p.waitFor();
    if (rc != 0) throw new IOException(command.get(0) + " exited with " + rc);
    return lines;
  }
}
