package talvoric.smartcard.realstack;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import talvoric.smartcard.test.TestPaths;

/**
 * Runs a {@link Scenario}'s main class in a child JVM with extra environment variables (a JVM
 * cannot set its own, and pcsc-lite's client reads PCSCLITE_CSOCK_NAME from it). The child
 * gets every talvoric.* system property of this JVM, and -Xcheck:jni when the suite runs under
 * it; its output goes to work/child-NAME.log, which the runner scans for JNI warnings.
 */
final class ChildJvm {
  private static final long TIMEOUT_SECONDS = 300;
  // The bridge's unflushed initLib line starts and ends with a newline, so wherever it lands
  // it never shares a line with a report; every other line is not the child's report.
  private static final Pattern REPORT = Pattern.compile("^(ok|fail) (\\S+?)(?:: (.*))?$");

  final File log;
  final int exitCode;
  final String output;
  /** Case name to null (ok) or why it failed, in the order the child reported them. */
  final Map<String, String> outcomes = new LinkedHashMap<>();
  final List<String> duplicates = new ArrayList<>();
  private boolean done;

  private ChildJvm(File log, int exitCode, String output) {
    this.log = log;
    this.exitCode = exitCode;
    this.output = output;
    for (String line : output.split("\r?\n")) {
      Matcher m = REPORT.matcher(line);
      if (line.equals(Scenario.DONE)) done = true;
      if (!m.matches()) continue;
      if (outcomes.containsKey(m.group(2))) duplicates.add(m.group(2));
      outcomes.put(m.group(2), m.group(1).equals("ok") ? null : String.valueOf(m.group(3)));
    }
  }

  static boolean checkJni() {
    return "true".equals(System.getProperty("talvoric.test.checkjni"));
  }

  static ChildJvm run(String name, Class<?> mainClass, Map<String, String> environment) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(TestPaths.require("talvoric.test.java"));
    if (checkJni()) command.add("-Xcheck:jni");
    for (String key : System.getProperties().stringPropertyNames()) {
      if (key.startsWith("talvoric.")) command.add("-D" + key + "=" + System.getProperty(key));
    }
    command.add("-cp");
    command.add(TestPaths.require("talvoric.test.classpath"));
    command.add(mainClass.getName());

    File log = new File(TestPaths.require("talvoric.test.work"),
        "child-" + name + (checkJni() ? "-checkjni" : "") + ".log");
    ProcessBuilder builder = new ProcessBuilder(command);
    builder.environment().putAll(environment);
    builder.redirectErrorStream(true);
    builder.redirectOutput(log);
    builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
    Process process = builder.start();
    if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
      process.destroyForcibly().waitFor();
    }
    int exitCode = process.exitValue();
    return new ChildJvm(log, exitCode, new String(Files.readAllBytes(log.toPath()), StandardCharsets.UTF_8));
  }

  boolean finished() {
    return exitCode == 0 && done;
  }

  String tail() {
    String[] lines = output.split("\r?\n");
    StringBuilder sb = new StringBuilder();
    for (int i = Math.max(0, lines.length - 15); i < lines.length; i++) sb.append("\n  | ").append(lines[i]);
    return sb.toString();
  }
}
