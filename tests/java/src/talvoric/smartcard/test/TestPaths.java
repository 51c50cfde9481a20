package talvoric.smartcard.test;

import java.io.File;

/** Where the test run put the bridges and the fake libraries (system properties set by the runner). */
public final class TestPaths {
  private TestPaths() {}

  public static String require(String property) {
    String value = System.getProperty(property);
    if (value == null || value.isEmpty()) {
      throw new IllegalStateException("system property " + property + " is not set by the test runner");
    }
    return value;
  }

  /** The fake PC/SC library, or its variant lacking {@code symbol}. */
  public static String fakePcsc(String variant) {
    return file(require("talvoric.test.fakepcsc.dir"), "fakepcsc" + (variant.isEmpty() ? "" : "_" + variant));
  }

  public static String fakePcsc() {
    return fakePcsc("");
  }

  public static String fakeCtapi(String variant) {
    return file(require("talvoric.test.fakectapi.dir"), "fakectapi" + (variant.isEmpty() ? "" : "_" + variant));
  }

  public static String target() {
    return require("talvoric.test.target");
  }

  public static boolean isWindows() {
    return target().startsWith("windows");
  }

  static String file(String dir, String base) {
    String name = isWindows() ? base + ".dll" : "lib" + base + ".so";
    return new File(dir, name).getAbsolutePath();
  }
}
