package talvoric.smartcard.bench;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * What one call of a loop allocates on the Java heap. Bytes come from the thread's allocation
 * counter; objects from heap histograms that count every object, reachable or not, taken
 * around the loop with no collection between them. Each is measured around the loop and
 * around the same loop of no calls, and the difference divided by the calls, so that what the
 * measuring itself allocates drops out.
 */
final class Allocations {
  private Allocations() {}

  static final class PerCall {
    final double bytes;
    final double objects;
    final Map<String, Double> byClass;

    PerCall(double bytes, double objects, Map<String, Double> byClass) {
      this.bytes = bytes;
      this.objects = objects;
      this.byClass = byClass;
    }

    /** "byte[] 2.00, ResponseAPDU 1.00": the classes of at least 0.01 objects per call. */
    String byClass() {
      StringBuilder s = new StringBuilder();
      for (Map.Entry<String, Double> e : byClass.entrySet()) {
        if (Math.abs(e.getValue()) < 0.01) continue;
        if (s.length() > 0) s.append(", ");
        s.append(e.getKey()).append(String.format(Locale.ROOT, " %.2f", e.getValue()));
      }
      return s.length() == 0 ? "–" : s.toString();
    }
  }

  private static final com.sun.management.ThreadMXBean THREADS =
      (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
  private static final Pattern HISTOGRAM_LINE = Pattern.compile("^\\s*\\d+:\\s+(\\d+)\\s+(\\d+)\\s+(\\S+)");
  private static final int ATTEMPTS = 5;

  static PerCall measure(Bench.Op op, int calls) throws Throwable {
    long thread = Thread.currentThread().getId();
    long b0 = THREADS.getThreadAllocatedBytes(thread);
    Bench.sink += op.run(0);
    long b1 = THREADS.getThreadAllocatedBytes(thread);
    Bench.sink += op.run(calls);
    long b2 = THREADS.getThreadAllocatedBytes(thread);
    double bytes = ((b2 - b1) - (b1 - b0)) / (double) calls;
    for (int attempt = 0; attempt < ATTEMPTS; attempt++) {
      long collections = collections();
      String h0 = histogram();
      Bench.sink += op.run(0);
      String h1 = histogram();
      Bench.sink += op.run(calls);
      String h2 = histogram();
      if (collections() != collections) continue;
      Map<String, Long> c0 = counts(h0);
      Map<String, Long> c1 = counts(h1);
      Map<String, Long> c2 = counts(h2);
      Map<String, Double> byClass = new TreeMap<String, Double>();
      double objects = 0;
      for (String name : c2.keySet()) {
        long loop = c2.get(name) - get(c1, name);
        long empty = get(c1, name) - get(c0, name);
        double perCall = (loop - empty) / (double) calls;
        byClass.put(name, perCall);
        objects += perCall;
      }
      return new PerCall(bytes, objects, byClass);
    }
    throw new IllegalStateException("a collection ran during each of " + ATTEMPTS + " allocation counts");
  }

  private static long get(Map<String, Long> counts, String name) {
    Long n = counts.get(name);
    return n == null ? 0 : n;
  }

  private static long collections() {
    long n = 0;
    for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) n += gc.getCollectionCount();
    return n;
  }

  /** The class histogram of every object on the heap, without the collection a live count makes. */
  private static String histogram() throws Exception {
    MBeanServer server = ManagementFactory.getPlatformMBeanServer();
    ObjectName command = new ObjectName("com.sun.management:type=DiagnosticCommand");
    return (String) server.invoke(command, "gcClassHistogram", new Object[] {new String[] {"-all"}},
        new String[] {String[].class.getName()});
  }

  /** Instances per class, by simple name ("byte[]", "ResponseAPDU"). */
  private static Map<String, Long> counts(String histogram) {
    Map<String, Long> counts = new TreeMap<String, Long>();
    for (String line : histogram.split("\n")) {
      Matcher m = HISTOGRAM_LINE.matcher(line);
      if (!m.find()) continue;
      String name = simpleName(m.group(3));
      counts.put(name, get(counts, name) + Long.parseLong(m.group(1)));
    }
    return counts;
  }

  static String simpleName(String vmName) {
    if (vmName.equals("[B")) return "byte[]";
    if (vmName.equals("[C")) return "char[]";
    if (vmName.equals("[I")) return "int[]";
    if (vmName.equals("[J")) return "long[]";
    if (vmName.startsWith("[L") && vmName.endsWith(";")) return simpleName(vmName.substring(2, vmName.length() - 1)) + "[]";
    return vmName.substring(vmName.lastIndexOf('.') + 1);
  }
}
