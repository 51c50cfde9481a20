package talvoric.smartcard.ctapi;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.LinkedHashMap;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.ChildJvm;

/**
 * What only a fresh process shows: the slot order from an empty table (0, 1, then 0 again),
 * and the loader references each slot holds, seen in the process's mappings.
 */
class CtApiChildJvmTest {
  private static final Map<String, String> results = new LinkedHashMap<>();

  @BeforeAll
  static void runChild() throws Exception {
    String output = runChildJvm("ctapi-slots", CtApiChildMain.class);
    for (String line : output.split("\n")) {
      String[] parts = line.split("\\|", 3);
      if (parts.length == 3 && parts[0].equals("RESULT")) results.put(parts[1], parts[2]);
    }
  }

  /** The child's output one char per byte, after checking that it ended normally. */
  static String runChildJvm(String name, Class<?> mainClass) throws Exception {
    ChildJvm child = ChildJvm.run(name, mainClass);
    String text = child.latin1();
    assertEquals(0, child.exitCode, "child JVM " + name + " failed (log " + child.log + "):\n" + text);
    return text;
  }

  static Stream<Arguments> steps() {
    return Stream.of(
        Arguments.of("first", "ok 0"),
        Arguments.of("second", "ok 1"),
        Arguments.of("mapped.twoSlots", "ok true"),
        Arguments.of("unload.0", "ok"),
        Arguments.of("mapped.oneSlot", "ok true"),
        Arguments.of("init.1", "ok 0"),
        Arguments.of("third", "ok 0"),
        Arguments.of("unload.0.again", "ok"),
        Arguments.of("unload.1", "ok"),
        Arguments.of("mapped.noSlot", "ok false"),
        Arguments.of("init.0", "java.lang.UnsatisfiedLinkError: reference to CT_init is NULL"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("steps")
  void step(String name, String expected) {
    assertEquals(expected, results.get(name), "step " + name);
  }
}
