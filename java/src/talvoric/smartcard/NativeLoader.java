package talvoric.smartcard;

/** Finds and loads a bridge's native library. */
public final class NativeLoader {
  private NativeLoader() {}

  /**
   * Loads the bridge {@code "pcsc"} or {@code "ctapi"}: the file named by the system property
   * {@code property} when it is set, else the library from {@code java.library.path}.
   */
  public static synchronized void load(String property, String bridge) {
    String explicit = System.getProperty(property);
    if (explicit != null && !explicit.isEmpty()) {
      System.load(new java.io.File(explicit).getAbsolutePath());
      return;
    }
    System.loadLibrary(libraryName(bridge));
  }

  static String libraryName(String bridge) {
    boolean windows = System.getProperty("os.name", "").startsWith("Windows");
    boolean is64 = System.getProperty("os.arch", "").contains("64");
    if (bridge.equals("pcsc")) return windows && is64 ? "pcscjni64" : "pcscjni";
    return "ctapijni";
  }
}
