package talvoric.smartcard.test;

import java.nio.charset.StandardCharsets;

/**
 * A fake PC/SC or CT-API library of the tests' own, opened by path beside the bridge that
 * loads it: tests script its answers and read back what it was called with, by key.
 */
public final class FakeLibrary {
  static {
    System.load(new java.io.File(TestPaths.require("talvoric.test.control")).getAbsolutePath());
  }

  private final long handle;
  public final String path;

  private FakeLibrary(String path, String prefix) {
    this.path = path;
    this.handle = open(path, prefix);
  }

  public static FakeLibrary pcsc(String path) {
    return new FakeLibrary(path, "fake_pcsc");
  }

  public static FakeLibrary ctapi(String path) {
    return new FakeLibrary(path, "fake_ctapi");
  }

  public FakeLibrary set(String key, long value) {
    set(handle, key, value);
    return this;
  }

  public long get(String key) {
    return get(handle, key);
  }

  public FakeLibrary setBytes(String key, byte[] value) {
    setBytes(handle, key, value);
    return this;
  }

  public byte[] getBytes(String key) {
    return getBytes(handle, key);
  }

  public String getString(String key) {
    return new String(getBytes(key), StandardCharsets.ISO_8859_1);
  }

  public FakeLibrary reset() {
    reset(handle);
    return this;
  }

  private static native long open(String path, String prefix);

  private static native void set(long handle, String key, long value);

  private static native long get(long handle, String key);

  private static native void setBytes(long handle, String key, byte[] value);

  private static native byte[] getBytes(long handle, String key);

  private static native void reset(long handle);
}
