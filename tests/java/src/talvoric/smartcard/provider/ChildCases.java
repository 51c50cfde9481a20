package talvoric.smartcard.provider;

import java.util.ArrayList;
import java.util.List;
import talvoric.smartcard.test.ChildJvm;

/**
 * In a child JVM: named cases run in order, each reported "ok CASE" or "fail CASE: WHY" (see
 * {@link ChildJvm#report}), then the closing line.
 */
final class ChildCases {
  interface Body {
    void run() throws Exception;
  }

  private final List<String> names = new ArrayList<>();

  /** Runs one case and reports it; a case that fails leaves the later ones to run. */
  void run(String name, Body body) {
    names.add(name);
    String failure = null;
    try {
      body.run();
    } catch (Throwable t) {
      failure = t.getClass().getName() + ": " + t.getMessage();
    }
    ChildJvm.report(name, failure);
  }

  void done() {
    ChildJvm.done();
  }

  static void expect(boolean holds, String what) {
    if (!holds) throw new AssertionError(what);
  }

  static void expectEquals(Object expected, Object actual, String what) {
    if (expected == null ? actual != null : !expected.equals(actual)) {
      throw new AssertionError(what + ": expected <" + expected + ">, got <" + actual + ">");
    }
  }

  /** The exception {@code body} throws, which must be of {@code type}. */
  static <T extends Throwable> T expectThrows(Class<T> type, Body body) throws Exception {
    try {
      body.run();
    } catch (Throwable t) {
      if (type.isInstance(t)) return type.cast(t);
      throw new AssertionError("expected " + type.getName() + ", got " + t, t);
    }
    throw new AssertionError("expected " + type.getName() + ", nothing was thrown");
  }
}
