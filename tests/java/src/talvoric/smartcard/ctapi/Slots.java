package talvoric.smartcard.ctapi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.function.Executable;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * What the CT-API tests share. The slot table is process-wide: every test starts with all 50
 * slots free ({@link #start()} checks it) and gives back every slot it took ({@link
 * #unloadAll()}), so that the indexes it sees are those of an empty table.
 */
final class Slots {
  private Slots() {}

  static final int MAX = 50;
  static final int RESPONSE_BUFFER = 65000;
  static final String ALL_TAKEN =
      "Cannot load more CT-API libraries. All slots in the Talvoric CT-API wrapper DLL are occupied.";

  private static final Map<String, FakeLibrary> libraries = new HashMap<>();
  private static final List<Integer> taken = new ArrayList<>();

  /** The fake CT-API library ("" for the full one), opened for scripting and reading back. */
  static synchronized FakeLibrary fake(String variant) {
    FakeLibrary library = libraries.get(variant);
    if (library == null) {
      library = FakeLibrary.ctapi(TestPaths.fakeCtapi(variant));
      libraries.put(variant, library);
    }
    return library;
  }

  static FakeLibrary full() {
    return fake("");
  }

  /** A second file of the full library, told apart from the first by what it records. */
  static FakeLibrary other() {
    return fake("other");
  }

  /** Loads the bridge, checks that every slot is free, and resets the opened fakes. */
  static void start() {
    CtApi.loadBridge();
    taken.clear();
    assertAllFree();
    full().reset();
    other().reset();
    for (FakeLibrary library : libraries.values()) library.reset();
  }

  /** initLib, remembering a slot it took so that {@link #unloadAll()} gives it back. */
  static int load(String path) {
    int index = CtApi.initLib(path);
    if (index >= 0) taken.add(index);
    return index;
  }

  static void unload(int index) {
    taken.remove(Integer.valueOf(index));
    CtApi.unloadLib(index);
  }

  static void unloadAll() {
    List<Integer> indexes = new ArrayList<>(taken);
    taken.clear();
    for (int index : indexes) CtApi.unloadLib(index);
  }

  /** A free slot has no CT_init: init reports it without calling anything. */
  static void assertAllFree() {
    for (int i = 0; i < MAX; i++) {
      final int index = i;
      assertLinkError("reference to CT_init is NULL", () -> CtApi.init(index, 0, 0));
    }
  }

  static UnsatisfiedLinkError assertLinkError(String message, Executable call) {
    UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, call);
    assertEquals(message, e.getMessage());
    return e;
  }

  /** Whether a file of that path is mapped into this process (Linux). */
  static boolean isMapped(String path) throws IOException {
    String real = Paths.get(path).toRealPath().toString();
    String maps = new String(Files.readAllBytes(Paths.get("/proc/self/maps")), StandardCharsets.UTF_8);
    for (String line : maps.split("\n")) {
      if (line.endsWith(" " + real)) return true;
    }
    return false;
  }

  static byte[] pattern(int length, int seed) {
    byte[] bytes = new byte[length];
    for (int i = 0; i < length; i++) bytes[i] = (byte) (i * 7 + seed);
    return bytes;
  }

  static byte[] filled(int length, int value) {
    byte[] bytes = new byte[length];
    Arrays.fill(bytes, (byte) value);
    return bytes;
  }
}
