package talvoric.smartcard.ctapi;

import talvoric.smartcard.test.TestPaths;

/**
 * Runs in a fresh JVM for {@link CtApiChildJvmTest}, where no one but the bridge loads the fake
 * CT-API library: prints one line per step, "RESULT|step|outcome", the outcome being "ok",
 * "ok VALUE" or "EXCEPTION-CLASS: message".
 */
public final class CtApiChildMain {
  private CtApiChildMain() {}

  interface Step {
    Object run() throws Exception;
  }

  public static void main(String[] args) {
    CtApi.loadBridge();
    final String path = TestPaths.fakeCtapi("");
    run("first", () -> CtApi.initLib(path));
    run("second", () -> CtApi.initLib(path));
    run("mapped.twoSlots", () -> Slots.isMapped(path));
    run("unload.0", () -> { CtApi.unloadLib(0); return null; });
    // Slot 1 still holds its own reference.
    run("mapped.oneSlot", () -> Slots.isMapped(path));
    run("init.1", () -> CtApi.init(1, 1, 1));
    run("third", () -> CtApi.initLib(path));
    run("unload.0.again", () -> { CtApi.unloadLib(0); return null; });
    run("unload.1", () -> { CtApi.unloadLib(1); return null; });
    run("mapped.noSlot", () -> Slots.isMapped(path));
    run("init.0", () -> CtApi.init(0, 1, 1));
  }

  private static void run(String name, Step step) {
    String outcome;
    try {
      Object value = step.run();
      outcome = value == null ? "ok" : "ok " + value;
    } catch (Throwable t) {
      outcome = t.getClass().getName() + ": " + t.getMessage();
    }
    System.out.println("RESULT|" + name + "|" + outcome);
  }
}
