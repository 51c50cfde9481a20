package talvoric.smartcard.realstack;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import talvoric.smartcard.test.TestPaths;

/**
 * A private PC/SC stack (pcscd, the vpcd readers, the vicc card) started with
 * tests/stack/vstack.sh in a directory under the test run's work directory, and the environment
 * its clients need. {@link #stop()} ends it; a shutdown hook ends it too if the JVM exits first.
 */
public final class VirtualStack {
  private static final long SCRIPT_TIMEOUT_SECONDS = 120;
  /** What a client of the stack needs from the environment that vstack.sh prints. */
  private static final List<String> CLIENT_VARIABLES =
      Arrays.asList("VSTACK_DIR", "PCSCLITE_CSOCK_NAME", "VSTACK_READER", "VSTACK_EMPTY_READER");

  final File dir;
  private final Map<String, String> environment = new HashMap<>();
  private final Thread shutdownHook;
  private boolean stopped;

  private VirtualStack(File dir) {
    this.dir = dir;
    this.shutdownHook = new Thread(() -> {
      try {
        script("stop");
      } catch (Exception e) {
        // The JVM is going away; the directory's logs show what was left.
      }
    });
  }

  /** True when this process may make the namespaces that the stack needs. */
  public static boolean canStart() {
    try {
      return run(Arrays.asList("id", "-u"), null, null).trim().equals("0");
    } catch (Exception e) {
      return false;
    }
  }

  /** Starts a stack in {@code work/vstack-NAME}; {@code options} as vstack.sh start takes them. */
  public static VirtualStack start(String name, String... options) throws Exception {
    VirtualStack stack = new VirtualStack(new File(TestPaths.require("talvoric.test.work"), "vstack-" + name));
    stack.dir.mkdirs();
    Runtime.getRuntime().addShutdownHook(stack.shutdownHook);
    List<String> start = new ArrayList<>(Arrays.asList("start"));
    start.addAll(Arrays.asList(options));
    try {
      stack.script(start.toArray(new String[0]));
      for (String line : stack.script("exec", "--", "env").split("\n")) {
        int eq = line.indexOf('=');
        if (eq > 0 && CLIENT_VARIABLES.contains(line.substring(0, eq))) {
          stack.environment.put(line.substring(0, eq), line.substring(eq + 1));
        }
      }
      if (!stack.environment.containsKey("PCSCLITE_CSOCK_NAME")) {
        throw new IllegalStateException("vstack.sh gave no PCSCLITE_CSOCK_NAME for " + stack.dir);
      }
    } catch (Exception e) {
      stack.stop();
      throw e;
    }
    return stack;
  }

  /** The variables that point a PC/SC client (and vstack.sh card-stop/card-start) at this stack. */
  public Map<String, String> clientEnvironment() {
    return new HashMap<>(environment);
  }

  /** Stops everything the stack runs; vstack.sh fails if a process of it does not exit. */
  public void stop() throws Exception {
    if (stopped) return;
    stopped = true;
    try {
      script("stop");
    } finally {
      try {
        Runtime.getRuntime().removeShutdownHook(shutdownHook);
      } catch (IllegalStateException e) {
        // Already shutting down: the hook runs anyway.
      }
    }
  }

  private String script(String... args) throws Exception {
    List<String> command = new ArrayList<>();
    command.add(new File(TestPaths.require("talvoric.test.root"), "tests/stack/vstack.sh").getPath());
    command.addAll(Arrays.asList(args));
    Map<String, String> env = new HashMap<>();
    env.put("VSTACK_DIR", dir.getPath());
    return run(command, env, new File(dir.getParentFile(), dir.getName() + ".log"));
  }

  /** Runs a command to its end; its stderr goes to {@code log} (appended); returns its stdout. */
  private static String run(List<String> command, Map<String, String> env, File log) throws Exception {
    ProcessBuilder builder = new ProcessBuilder(command);
    if (env != null) builder.environment().putAll(env);
    File out = File.createTempFile("vstack-", ".out");
    try {
      builder.redirectOutput(out);
      builder.redirectError(log == null ? ProcessBuilder.Redirect.INHERIT : ProcessBuilder.Redirect.appendTo(log));
      builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
      Process process = builder.start();
      if (!process.waitFor(SCRIPT_TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
        process.destroyForcibly();
        throw new IOException(command + " did not end within " + SCRIPT_TIMEOUT_SECONDS + " s");
      }
      String text = new String(Files.readAllBytes(out.toPath()), StandardCharsets.UTF_8);
      if (process.exitValue() != 0) {
        throw new IOException(command + " exited " + process.exitValue() + (log == null ? "" : "; see " + log));
      }
      return text;
    } finally {
      out.delete();
    }
  }
}
