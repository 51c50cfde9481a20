package talvoric.smartcard.test;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A main class of the test tree run in a fresh JVM: for what only a process that never called
 * initLib shows, and for the real stack, whose client reads its socket from the environment (a
 * JVM cannot set its own). The child gets every talvoric.* property of this JVM, and
 * -Xcheck:jni when the suite runs under it; its output goes to work/child-NAME.log, which the
 * runner scans for JNI warnings.
 *
 * <p>A child may report cases on lines of their own, "ok CASE" or "fail CASE: WHY" (see {@link
 * #report}), and end with {@value #DONE}. Other lines, such as the bridge's unflushed initLib
 * line, are ignored: it starts and ends with a newline, so it never shares a line with a report.
 */
public final class ChildJvm {
  public static final String DONE = "child done";
  private static final long HANG_GUARD_SECONDS = 600;
  private static final Pattern REPORT = Pattern.compile("^(ok|fail) (\\S+?)(?:: (.*))?$");

  public final File log;
  public final int exitCode;
  /** The child's output and errors, byte for byte. */
  public final byte[] bytes;
  /** The same as UTF-8. */
  public final String output;
  /** Case name to null (ok) or why it failed, in the order the child reported them. */
  public final Map<String, String> outcomes = new LinkedHashMap<>();
  public final List<String> duplicates = new ArrayList<>();
  private boolean done;

  private ChildJvm(File log, int exitCode, byte[] bytes) {
    this.log = log;
    this.exitCode = exitCode;
    this.bytes = bytes;
    this.output = new String(bytes, StandardCharsets.UTF_8);
    for (String line : output.split("\r?\n")) {
      if (line.equals(DONE)) done = true;
      Matcher m = REPORT.matcher(line);
      if (!m.matches()) continue;
      if (outcomes.containsKey(m.group(2))) duplicates.add(m.group(2));
      outcomes.put(m.group(2), m.group(1).equals("ok") ? null : String.valueOf(m.group(3)));
    }
  }

  /**
   * Whether a child JVM, which runs on this JVM's version, may start under a security manager:
   * Java 24 and later refuse one.
   */
  public static boolean securityManagerAllowed() {
    // The class file version: 52 for Java 8, one more for each feature release after it.
    int feature = (int) Double.parseDouble(System.getProperty("java.class.version")) - 44;
    return feature < 24;
  }

  public static boolean checkJni() {
    return Boolean.getBoolean("talvoric.test.checkjni");
  }

  public static ChildJvm run(String name, Class<?> mainClass) throws Exception {
    return run(name, mainClass, Collections.<String, String>emptyMap());
  }

  public static ChildJvm run(String name, Class<?> mainClass, Map<String, String> environment) throws Exception {
    return run(name, mainClass, environment, new String[0]);
  }

  /** A child running {@code mainClass} with {@code args}. */
  public static ChildJvm run(String name, Class<?> mainClass, Map<String, String> environment, String... args)
      throws Exception {
    return run(name, command(mainClass, args), environment);
  }

  /** A child with {@code jvmOptions} before the main class (a security manager and its policy, say). */
  public static ChildJvm run(String name, List<String> jvmOptions, Class<?> mainClass, Map<String, String> environment,
      String... args) throws Exception {
    List<String> command = command(mainClass, args);
    command.addAll(1, jvmOptions);
    return run(name, command, environment);
  }

  /**
   * A child running {@code command}: one of {@link #command}, to which the test added options of
   * its own (a security manager, say).
   */
  public static ChildJvm run(String name, List<String> command, Map<String, String> environment) throws Exception {
    Process process = start(name, command, environment);
    if (!process.waitFor(HANG_GUARD_SECONDS, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
    return read(name, process.exitValue());
  }

  /**
   * A child running {@code mainClass} with {@code args}, its output going to {@link #log}, for a
   * test that waits for it, or ends it, itself; {@link #read} gives its reports afterwards.
   */
  public static Process start(String name, Class<?> mainClass, Map<String, String> environment, String... args)
      throws java.io.IOException {
    return start(name, command(mainClass, args), environment);
  }

  private static Process start(String name, List<String> command, Map<String, String> environment)
      throws java.io.IOException {
    ProcessBuilder builder = new ProcessBuilder(command);
    builder.environment().putAll(environment);
    builder.redirectErrorStream(true);
    builder.redirectOutput(log(name));
    builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
    return builder.start();
  }

  /** The reports of the child NAME, which ended with {@code exitCode}. */
  public static ChildJvm read(String name, int exitCode) throws java.io.IOException {
    File log = log(name);
    return new ChildJvm(log, exitCode, Files.readAllBytes(log.toPath()));
  }

  /**
   * The command line of a child running {@code mainClass} with {@code args}, for a test that
   * starts it itself (inside a shell pipeline, say).
   */
  public static List<String> command(Class<?> mainClass, String... args) {
    List<String> command = new ArrayList<>();
    command.add(TestPaths.require("talvoric.test.java"));
    if (checkJni()) command.add("-Xcheck:jni");
    for (String key : System.getProperties().stringPropertyNames()) {
      if (key.startsWith("talvoric.")) command.add("-D" + key + "=" + System.getProperty(key));
    }
    command.add("-cp");
    command.add(TestPaths.require("talvoric.test.classpath"));
    command.add(mainClass.getName());
    command.addAll(java.util.Arrays.asList(args));
    return command;
  }

  /** Where the child NAME writes its output: work/child-NAME.log, scanned for JNI warnings. */
  public static File log(String name) {
    return new File(TestPaths.require("talvoric.test.work"), "child-" + name + (checkJni() ? "-checkjni" : "") + ".log");
  }

  /** The output one char per byte, for tests that look at the exact bytes printed. */
  public String latin1() {
    return new String(bytes, StandardCharsets.ISO_8859_1);
  }

  /** Exit code 0 and the closing line. */
  public boolean finished() {
    return exitCode == 0 && done;
  }

  /** Exit code 0, the closing line, and no case reported twice; null when all holds. */
  public String problems() {
    if (!finished()) return "the child did not end normally (exit code " + exitCode + ", log " + log + ")" + tail();
    if (!duplicates.isEmpty()) return "cases reported twice: " + duplicates;
    return null;
  }

  /** Why the case failed, or null when the child reported it ok. */
  public String failure(String caseName) {
    if (!outcomes.containsKey(caseName)) return "the child reported nothing for " + caseName + " (log " + log + ")" + tail();
    return outcomes.get(caseName);
  }

  /** The last lines of the output, for failure messages. */
  public String tail() {
    String[] lines = output.split("\r?\n");
    StringBuilder sb = new StringBuilder();
    for (int i = Math.max(0, lines.length - 15); i < lines.length; i++) sb.append("\n  | ").append(lines[i]);
    return sb.toString();
  }

  /** In the child: one case's line. */
  public static void report(String caseName, String failure) {
    String line = failure == null ? "ok " + caseName : "fail " + caseName + ": " + failure;
    System.out.println(line.replace('\n', ' ').replace('\r', ' '));
    System.out.flush();
  }

  /** In the child: the closing line. */
  public static void done() {
    System.out.println(DONE);
    System.out.flush();
  }
}
