package talvoric.smartcard;

import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.pcsc.PcscPlatform;
import talvoric.smartcard.test.ChildJvm;

/**
 * A child JVM of {@link NativeLoaderTest} whose class path holds the natives as the jar does:
 * {@code load} loads the PC/SC bridge from them; {@code secured PLATFORM CTAPI} does what a
 * program without permissions of its own does under a security manager that grants the
 * product's classes everything ({@code CTAPI}: whether a CT-API bridge is named).
 */
public final class LoaderChildMain {
  private LoaderChildMain() {}

  public static void main(String[] args) {
    if (args[0].equals("load")) {
      report("load", () -> NativeLoader.load(NativeLoaderTest.NO_PROPERTY, "pcsc"));
    } else {
      String platform = args[1];
      report("platform", () -> check(NativeLoader.platform().equals(platform), NativeLoader.platform()));
      report("staticInitializer", () -> check(!PcscPlatform.current().isWindows(), "a Windows platform"));
      report("jar", () -> {
        NativeLoader.load(NativeLoaderTest.NO_PROPERTY, "pcsc");
        check(NativeLoader.loadedFrom("pcsc").contains(" (extracted from natives/"), NativeLoader.loadedFrom("pcsc"));
      });
      if (Boolean.parseBoolean(args[2])) {
        report("explicit", () -> {
          CtApi.loadBridge();
          check(NativeLoader.loadedFrom("ctapi").endsWith(" (named by " + CtApi.BRIDGE_PROPERTY + ")"), NativeLoader.loadedFrom("ctapi"));
        });
      }
      // The policy is in force: this class may not read what the loader may.
      report("callerUnprivileged", () -> {
        try {
          System.getProperty("java.io.tmpdir");
        } catch (SecurityException e) {
          return;
        }
        throw new AssertionError("this class read java.io.tmpdir");
      });
    }
    ChildJvm.done();
  }

  private static void check(boolean holds, String otherwise) {
    if (!holds) throw new AssertionError(otherwise);
  }

  private static void report(String caseName, Runnable body) {
    try {
      body.run();
      ChildJvm.report(caseName, null);
    } catch (Throwable e) {
      ChildJvm.report(caseName, e.toString());
    }
  }
}
