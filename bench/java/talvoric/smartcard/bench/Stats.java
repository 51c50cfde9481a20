package talvoric.smartcard.bench;

import java.util.Arrays;
import java.util.List;
import java.util.Locale;

/** Order statistics of a set of samples. */
final class Stats {
  final int count;
  final double median;
  final double p5;
  final double p95;

  private Stats(int count, double median, double p5, double p95) {
    this.count = count;
    this.median = median;
    this.p5 = p5;
    this.p95 = p95;
  }

  static Stats of(List<Double> values) {
    double[] v = new double[values.size()];
    for (int i = 0; i < v.length; i++) v[i] = values.get(i);
    return of(v);
  }

  static Stats of(double[] values) {
    if (values.length == 0) return new Stats(0, Double.NaN, Double.NaN, Double.NaN);
    double[] v = values.clone();
    Arrays.sort(v);
    return new Stats(v.length, quantile(v, 0.5), quantile(v, 0.05), quantile(v, 0.95));
  }

  /** Linear interpolation between the closest ranks of sorted values. */
  static double quantile(double[] sorted, double q) {
    double pos = q * (sorted.length - 1);
    int lo = (int) Math.floor(pos);
    int hi = Math.min(lo + 1, sorted.length - 1);
    return sorted[lo] + (pos - lo) * (sorted[hi] - sorted[lo]);
  }

  boolean valid() {
    return count > 0 && !Double.isNaN(median) && median > 0;
  }

  /** "median (p5–p95)" with the given format for each number. */
  String format(String number) {
    if (count == 0) return "–";
    return String.format(Locale.ROOT, number + " (" + number + "–" + number + ")", median, p5, p95);
  }
}
