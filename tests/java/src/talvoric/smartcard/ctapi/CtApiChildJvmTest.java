package talvoric.smartcard.ctapi;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.TestPaths;

/**
 * What only a fresh process shows: the slot order from an empty table (0, 1, then 0 again),
 * and the loader references each slot holds, seen in the process's mappings.
 */
class CtApiChildJvmTest {
  private static final Map<String, String> results = new LinkedHashMap<>();

  @BeforeAll
  static void runChild() throws Exception {
    String output = runChildJvm("ctapi-slots", CtApiChildMain.class.getName());
    for (String line : output.split("\n")) {
      String[] parts = line.split("\\|", 3);
      if (parts.length == 3 && parts[0].equals("RESULT")) results.put(parts[1], parts[2]);
    }
  }

  /**
   * Runs {@code mainClass} in a new JVM with the runner's talvoric.* properties (and
   * -Xcheck:jni when the suite runs under it); its output goes to work/child-NAME.log, where
   * the runner scans it for JNI warnings.
   */
  static String runChildJvm(String name, String mainClass) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>();
    command.add(TestPaths.require("talvoric.test.java"));
    if (Boolean.getBoolean("talvoric.test.checkjni")) command.add("-Xcheck:jni");
    for (String key : System.getProperties().stringPropertyNames()) {
      if (key.startsWith("talvoric.")) command.add("-D" + key + "=" + System.getProperty(key));
    }
    command.add("-cp");
    command.add(TestPaths.require("talvoric.test.classpath"));
    command.add(mainClass);
    File log = new File(TestPaths.require("talvoric.test.work"), "child-" + name + ".log");
    Process process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log).start();
    if (!process.waitFor(120, TimeUnit.SECONDS)) {
      process.destroyForcibly();
      throw new AssertionError("child JVM " + name + " did not end; see " + log);
    }
    String text = new String(Files.readAllBytes(log.toPath()), StandardCharsets.ISO_8859_1);
    assertEquals(0, process.exitValue(), "child JVM " + name + " failed:\n" + text);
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
