package talvoric.smartcard.bench;

import java.io.File;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The daemon calls a provider makes while one of its waits has nothing to report: one thread
 * waits, nothing changes for a while, and the counting PC/SC library ({@code bench/calls/}),
 * which this JVM takes as its PC/SC library, logs every call entered. The calls entered between
 * the two ends of the idle stretch are read from that log by its size at each end, so no clock
 * is shared with the library.
 *
 * <pre>
 * java ... IdleCalls measure --provider ours|jdk [--library PATH] --log FILE --wait change|present
 *     --reader NAME --empty-reader NAME --seconds N --results FILE [--daemon-log FILE]
 * java ... IdleCalls report --results FILE --out FILE.md
 * </pre>
 *
 * {@code measure} appends one line per function to the results file: provider, wait, seconds
 * idle, the wait's returns while idle, where counted ({@code library}, or {@code daemon} with
 * {@code --daemon-log}, pcscd's debug log, whose "Received command" lines are counted the same
 * way), function, count. {@code report} makes the table.
 */
public final class IdleCalls {
  private IdleCalls() {}

  /** Time for the wait to reach its blocking call before the idle stretch begins. */
  private static final long SETTLE_MILLIS = 2000;

  static final String TOTAL = "total";
  /** Ours on a library without SCardGetStatusChange and SCardCancel: the provider polls. */
  static final String OURS_POLLING = "ours-polling";
  static final String[] PROVIDERS = {"ours", "jdk", OURS_POLLING};
  static final String[] PROVIDER_LABELS = {"Talvoric provider", "JDK's provider",
      "Talvoric provider, library without SCardGetStatusChange (polls)"};
  static final String LIBRARY = "library";
  static final String DAEMON = "daemon";
  static final String SETUP = "setup";
  static final String BLOCKED = "blocked";
  /** A call returned, in the counting library's log. */
  static final Pattern LIBRARY_RETURN = Pattern.compile("^[0-9]+ < (\\S+) ");
  /** A call entered, in the counting library's log. */
  static final Pattern LIBRARY_CALL = Pattern.compile("^[0-9]+ > (\\S+)$");
  /** A command the daemon received from a client, in pcscd's debug log. */
  static final Pattern DAEMON_COMMAND = Pattern.compile("Received command: (\\S+) from client");

  public static void main(String[] args) throws Exception {
    Map<String, String> options = new TreeMap<String, String>();
    for (int i = 1; i + 1 < args.length; i += 2) {
      Bench.require(args[i].startsWith("--"), "IdleCalls: option expected, got " + args[i]);
      options.put(args[i].substring(2), args[i + 1]);
    }
    String mode = args.length > 0 ? args[0] : "";
    if (mode.equals("measure")) {
      measure(options);
    } else if (mode.equals("report")) {
      report(options);
    } else {
      throw new IllegalArgumentException("IdleCalls: measure or report expected");
    }
  }

  private static String option(Map<String, String> options, String name) {
    String value = options.get(name);
    Bench.require(value != null, "IdleCalls: --" + name + " is needed");
    return value;
  }

  static void measure(Map<String, String> options) throws Exception {
    String provider = option(options, "provider");
    final String wait = option(options, "wait");
    String reader = option(options, "reader");
    final String emptyReader = option(options, "empty-reader");
    File log = new File(option(options, "log"));
    double seconds = Double.parseDouble(option(options, "seconds"));
    File results = new File(option(options, "results"));
    File daemonLog = options.containsKey("daemon-log") ? new File(options.get("daemon-log")) : null;

    TerminalFactory factory;
    if (provider.equals("ours") || provider.equals(OURS_POLLING)) {
      factory = TerminalFactory.getInstance("PC/SC", option(options, "library"), new TalvoricProvider());
    } else if (provider.equals("jdk")) {
      factory = TerminalFactory.getInstance("PC/SC", null);
    } else {
      throw new IllegalArgumentException("IdleCalls: --provider ours, jdk or " + OURS_POLLING);
    }
    final CardTerminals terminals = factory.terminals();
    List<String> names = new ArrayList<String>();
    for (CardTerminal t : terminals.list()) names.add(t.getName());
    Bench.require(names.contains(reader) && names.contains(emptyReader), provider + " lists " + names);
    Bench.require(terminals.getTerminal(reader).isCardPresent(), provider + ": no card in " + reader);
    Bench.require(!terminals.getTerminal(emptyReader).isCardPresent(), provider + ": a card in " + emptyReader);

    // The waiter waits again whenever its wait returns, so that one wait is always running.
    final AtomicInteger returns = new AtomicInteger();
    final AtomicReference<Throwable> failure = new AtomicReference<Throwable>();
    Thread waiter = new Thread(() -> {
      try {
        while (true) {
          if (wait.equals("change")) {
            terminals.waitForChange(0);
          } else {
            terminals.getTerminal(emptyReader).waitForCardPresent(0);
          }
          returns.incrementAndGet();
        }
      } catch (Throwable t) {
        failure.set(t);
      }
    }, "idle-wait");
    Bench.require(wait.equals("change") || wait.equals("present"), "IdleCalls: --wait change or present");
    waiter.setDaemon(true);
    waiter.start();
    Thread.sleep(SETTLE_MILLIS);

    int returnsBefore = returns.get();
    long from = log.length();
    long daemonFrom = daemonLog == null ? 0 : daemonLog.length();
    long t0 = System.nanoTime();
    Thread.sleep(Math.round(seconds * 1000));
    long to = log.length();
    long daemonTo = daemonLog == null ? 0 : daemonLog.length();
    double idle = (System.nanoTime() - t0) / 1e9;
    int returnsIdle = returns.get() - returnsBefore;
    Bench.require(failure.get() == null, provider + "'s wait failed: " + failure.get());
    Bench.require(waiter.isAlive(), provider + "'s wait ended");

    // The library is in use (the setup's calls are in its log), and what the wait is blocked in.
    int setup = 0;
    for (int n : count(log, 0, from, LIBRARY_CALL).values()) setup += n;
    Bench.require(setup > 0, provider + ": the counting library logged no calls; is it the PC/SC library?");
    Map<String, Integer> open = count(log, 0, to, LIBRARY_CALL);
    for (Map.Entry<String, Integer> e : count(log, 0, to, LIBRARY_RETURN).entrySet()) {
      open.put(e.getKey(), open.get(e.getKey()) - e.getValue());
    }
    StringBuilder blocked = new StringBuilder();
    for (Map.Entry<String, Integer> e : open.entrySet()) {
      if (e.getValue() > 0) blocked.append(blocked.length() == 0 ? "" : ", ").append(e.getKey());
    }

    StringBuilder lines = new StringBuilder();
    String prefix = provider + "\t" + wait + "\t" + String.format(Locale.ROOT, "%.3f", idle) + "\t" + returnsIdle + "\t";
    append(lines, prefix + LIBRARY + "\t", count(log, from, to, LIBRARY_CALL));
    if (daemonLog != null) append(lines, prefix + DAEMON + "\t", count(daemonLog, daemonFrom, daemonTo, DAEMON_COMMAND));
    lines.append(prefix).append(SETUP).append('\t').append(TOTAL).append('\t').append(setup).append('\n');
    lines.append(prefix).append(BLOCKED).append('\t').append(blocked.length() == 0 ? "-" : blocked).append("\t0\n");
    Files.write(results.toPath(), lines.toString().getBytes(StandardCharsets.UTF_8),
        java.nio.file.StandardOpenOption.CREATE, java.nio.file.StandardOpenOption.APPEND);
    System.out.print(lines);
    // The waiter is a daemon thread blocked in the library: the JVM leaves it there.
    System.exit(0);
  }

  private static void append(StringBuilder lines, String prefix, Map<String, Integer> calls) {
    int total = 0;
    for (int n : calls.values()) total += n;
    lines.append(prefix).append(TOTAL).append('\t').append(total).append('\n');
    for (Map.Entry<String, Integer> e : calls.entrySet()) {
      lines.append(prefix).append(e.getKey()).append('\t').append(e.getValue()).append('\n');
    }
  }

  /**
   * The lines of a log between two of its sizes that match, counted by the pattern's first
   * group: a call entered in the counting library's log, a command received in the daemon's.
   */
  static Map<String, Integer> count(File log, long from, long to, Pattern pattern) throws IOException {
    Map<String, Integer> calls = new TreeMap<String, Integer>();
    byte[] bytes = new byte[(int) (to - from)];
    try (RandomAccessFile in = new RandomAccessFile(log, "r")) {
      in.seek(from);
      in.readFully(bytes);
    }
    for (String line : new String(bytes, StandardCharsets.ISO_8859_1).split("\n")) {
      Matcher m = pattern.matcher(line);
      if (m.find()) {
        Integer n = calls.get(m.group(1));
        calls.put(m.group(1), n == null ? 1 : n + 1);
      }
    }
    return calls;
  }

  static void report(Map<String, String> options) throws IOException {
    File results = new File(option(options, "results"));
    // "wait/source" -> provider -> function -> calls per idle second
    Map<String, Map<String, Map<String, Double>>> rates = new TreeMap<String, Map<String, Map<String, Double>>>();
    Map<String, String> runs = new TreeMap<String, String>();
    Map<String, String> setups = new TreeMap<String, String>();
    Map<String, String> blockedIn = new TreeMap<String, String>();
    for (String line : Files.readAllLines(results.toPath(), StandardCharsets.UTF_8)) {
      String[] f = line.split("\t");
      if (f.length != 7) continue;
      double idle = Double.parseDouble(f[2]);
      String run = waitLabel(f[1]) + ", " + PROVIDER_LABELS[Arrays.asList(PROVIDERS).indexOf(f[0])];
      if (f[4].equals(SETUP)) {
        setups.put(run, f[6]);
        continue;
      }
      if (f[4].equals(BLOCKED)) {
        blockedIn.put(run, f[5]);
        continue;
      }
      String key = f[1] + "/" + f[4];
      Map<String, Map<String, Double>> byProvider = rates.get(key);
      if (byProvider == null) rates.put(key, byProvider = new TreeMap<String, Map<String, Double>>());
      Map<String, Double> byFunction = byProvider.get(f[0]);
      if (byFunction == null) byProvider.put(f[0], byFunction = new TreeMap<String, Double>());
      byFunction.put(f[5], Integer.parseInt(f[6]) / idle);
      runs.put(run, String.format(Locale.ROOT, "%.1f s idle, the wait returned %s times", idle, f[3]));
    }
    StringBuilder md = new StringBuilder();
    md.append("Calls per idle second while one thread waits and nothing changes (two readers, one holding the"
        + " card and one empty); each provider in a JVM of its own. \"library\": calls"
        + " entered in the counting PC/SC library in front of pcsc-lite; \"daemon\": commands pcscd received"
        + " (its debug log).\n\n");
    List<String> columns = new ArrayList<String>();
    md.append("| wait | counted at | call |");
    for (int i = 0; i < PROVIDERS.length; i++) {
      for (Map<String, Map<String, Double>> byProvider : rates.values()) {
        if (byProvider.containsKey(PROVIDERS[i]) && !columns.contains(PROVIDERS[i])) {
          columns.add(PROVIDERS[i]);
          md.append(' ').append(PROVIDER_LABELS[i]).append(" |");
        }
      }
    }
    md.append("\n|---|---|---|");
    for (int i = 0; i < columns.size(); i++) md.append("---|");
    md.append('\n');
    String lastWait = "";
    List<String> keys = new ArrayList<String>();
    for (String wait : new String[] {"change", "present"}) {
      for (String source : new String[] {LIBRARY, DAEMON}) {
        if (rates.containsKey(wait + "/" + source)) keys.add(wait + "/" + source);
      }
    }
    for (String joined : keys) {
      String[] key = joined.split("/");
      List<Map<String, Double>> byColumn = new ArrayList<Map<String, Double>>();
      TreeMap<String, Boolean> functions = new TreeMap<String, Boolean>();
      for (String provider : columns) {
        Map<String, Double> rows = rates.get(joined).get(provider);
        if (rows == null) rows = new TreeMap<String, Double>();
        byColumn.add(rows);
        for (String f : rows.keySet()) functions.put(f, true);
      }
      functions.remove(TOTAL);
      String label = key[0].equals(lastWait) ? "" : waitLabel(key[0]);
      lastWait = key[0];
      md.append("| ").append(label).append(" | ").append(key[1]).append(" | **total** |");
      for (Map<String, Double> rows : byColumn) md.append(' ').append(rate(rows.get(TOTAL))).append(" |");
      md.append('\n');
      for (String f : functions.keySet()) {
        md.append("| | | ").append(f).append(" |");
        for (Map<String, Double> rows : byColumn) md.append(' ').append(rate(rows.get(f))).append(" |");
        md.append('\n');
      }
    }
    md.append('\n');
    for (Map.Entry<String, String> r : runs.entrySet()) {
      md.append("- ").append(r.getKey()).append(": ").append(r.getValue()).append("; at its end the wait was in ")
          .append(blockedIn.get(r.getKey()).equals("-") ? "no library call (between two looks)" : blockedIn.get(r.getKey()))
          .append("; ").append(setups.get(r.getKey()))
          .append(" library calls before the idle stretch (start-up and the wait's own)\n");
    }
    Files.write(new File(option(options, "out")).toPath(), md.toString().getBytes(StandardCharsets.UTF_8));
  }

  private static String waitLabel(String wait) {
    return wait.equals("change") ? "`terminals.waitForChange(0)`, both readers" : "`waitForCardPresent(0)`, empty reader";
  }

  private static String rate(Double perSecond) {
    return String.format(Locale.ROOT, "%.2f", perSecond == null ? 0.0 : perSecond);
  }
}
