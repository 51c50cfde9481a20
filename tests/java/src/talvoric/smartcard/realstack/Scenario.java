package talvoric.smartcard.realstack;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.TestPaths;

/**
 * A run of cases against the real PC/SC stack, executed in a child JVM whose environment names
 * the private daemon. Each case prints one line, "ok CASE" or "fail CASE: WHY"; the parent
 * test asserts them one by one. Cases run in order and share the scenario's fields (contexts,
 * handles), so a case may build on the ones before it.
 *
 * <p>Output lines that are neither (the bridge prints its initLib line unflushed, so it may
 * show up anywhere) are ignored by the parent.
 */
abstract class Scenario {
  interface Body {
    void run() throws Exception;
  }

  /** Thrown by a case whose observation differs from what it expects. */
  static final class Mismatch extends Exception {
    Mismatch(String message) {
      super(message);
    }
  }

  private static final long PROCESS_TIMEOUT_SECONDS = 120;

  private final List<String> names = new ArrayList<>();
  private final List<Body> bodies = new ArrayList<>();
  private boolean planned;

  /** Adds the cases with {@link #add}, in the order they run. Makes no PC/SC call. */
  abstract void plan();

  private void ensurePlanned() {
    if (planned) return;
    planned = true;
    plan();
  }

  final void add(String name, Body body) {
    if (names.contains(name)) throw new IllegalArgumentException("case " + name + " twice");
    names.add(name);
    bodies.add(body);
  }

  final List<String> names() {
    ensurePlanned();
    return Collections.unmodifiableList(names);
  }

  /** Runs every case and reports it; then the child's closing line. */
  final void runAll() {
    ensurePlanned();
    for (int i = 0; i < names.size(); i++) {
      String failure = null;
      try {
        bodies.get(i).run();
      } catch (Throwable t) {
        failure = describe(t);
      }
      ChildJvm.report(names.get(i), failure);
    }
    ChildJvm.done();
  }

  // --- PC/SC values as pcsc-lite defines them

  static final long SCARD_SHARE_EXCLUSIVE = 1;
  static final long SCARD_SHARE_SHARED = 2;
  static final long SCARD_PROTOCOL_T0 = 1;
  static final long SCARD_PROTOCOL_T1 = 2;
  static final long SCARD_LEAVE_CARD = 0;
  static final long SCARD_RESET_CARD = 1;
  static final long SCARD_PRESENT = 0x0004;
  static final long SCARD_POWERED = 0x0010;
  static final long SCARD_NEGOTIABLE = 0x0020;
  /** The state word's low half; the daemon keeps an event counter in the high half. */
  static final long STATE_FLAGS_MASK = 0xFFFF;

  static final int SCARD_E_INVALID_HANDLE = 0x80100003;
  static final int SCARD_E_UNKNOWN_READER = 0x80100009;
  static final int SCARD_E_SHARING_VIOLATION = 0x8010000B;
  static final int SCARD_E_NO_SMARTCARD = 0x8010000C;
  static final int SCARD_E_PROTO_MISMATCH = 0x8010000F;
  static final int SCARD_E_NOT_TRANSACTED = 0x80100016;
  static final int SCARD_E_UNSUPPORTED_FEATURE = 0x8010001F;
  static final int SCARD_E_NO_READERS_AVAILABLE = 0x8010002E;
  static final int SCARD_W_REMOVED_CARD = 0x80100069;

  /** pcsc-lite's client library for the JVM's own architecture, by full path. */
  static String clientLibrary() {
    String target = TestPaths.target();
    if (target.equals("linux-x86_64")) return "/usr/lib/x86_64-linux-gnu/libpcsclite.so.1";
    if (target.equals("linux-i386")) return "/usr/lib/i386-linux-gnu/libpcsclite.so.1";
    if (target.equals("linux-arm64")) return "/usr/lib/aarch64-linux-gnu/libpcsclite.so.1";
    throw new IllegalStateException("no pcsc-lite client library for target " + target);
  }

  static String env(String name) {
    String value = System.getenv(name);
    if (value == null || value.isEmpty()) throw new IllegalStateException(name + " is not in the environment");
    return value;
  }

  // --- checks

  static void expect(boolean condition, String what) throws Mismatch {
    if (!condition) throw new Mismatch(what);
  }

  static void expectEquals(String what, Object want, Object got) throws Mismatch {
    if (want == null ? got != null : !want.equals(got)) {
      throw new Mismatch(what + ": got " + got + ", want " + want);
    }
  }

  /** The call fails with the PC/SC code {@code code}, reported as "FUNCTION+ ". */
  static void expectPcscFailure(String message, int code, Body call) throws Exception {
    try {
      call.run();
    } catch (ParseException e) {
      if (!message.equals(e.getMessage()) || e.getErrorOffset() != code) {
        throw new Mismatch("got " + describe(e) + ", want ParseException \"" + message + "\" " + code(code));
      }
      return;
    }
    throw new Mismatch("no exception, want ParseException \"" + message + "\" " + code(code));
  }

  static String code(int code) {
    return String.format("0x%08X (%d)", code, code);
  }

  static String describe(Throwable t) {
    String text = t instanceof Mismatch ? t.getMessage() : t.getClass().getName() + ": \"" + t.getMessage() + "\"";
    if (t instanceof ParseException) text += " " + code(((ParseException) t).getErrorOffset());
    return text;
  }

  static String hex(byte[] bytes) {
    StringBuilder sb = new StringBuilder();
    for (byte b : bytes) sb.append(String.format("%02X", b & 0xFF));
    return sb.toString();
  }

  static byte[] bytes(String hex) {
    byte[] out = new byte[hex.length() / 2];
    for (int i = 0; i < out.length; i++) out[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
    return out;
  }

  /** The status word at the end of a response, or -1 when it is shorter than two bytes. */
  static int statusWord(byte[] response) {
    int n = response.length;
    return n < 2 ? -1 : (response[n - 2] & 0xFF) << 8 | (response[n - 1] & 0xFF);
  }

  static long[] sentinel() {
    long[] array = new long[1];
    Arrays.fill(array, SENTINEL);
    return array;
  }

  /** Written into out-arrays before a call, to see whether a failing call left them alone. */
  static final long SENTINEL = 0x5A5A5A5A5A5A5A5AL;

  // --- helpers that run other programs with this JVM's environment (the private daemon's)

  static File root() {
    return new File(TestPaths.require("talvoric.test.root"));
  }

  /** Runs {@code command} and returns its standard output; its stderr is shown when it fails. */
  static String runProgram(List<String> command) throws Exception {
    ProcessBuilder builder = new ProcessBuilder(command);
    File err = File.createTempFile("realstack-", ".err", new File(TestPaths.require("talvoric.test.work")));
    try {
      builder.redirectError(err);
      builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
      Process process = builder.start();
      String out = readAll(process.getInputStream());
      if (!process.waitFor(PROCESS_TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
        process.destroyForcibly();
        throw new Mismatch(command + " did not end within " + PROCESS_TIMEOUT_SECONDS + " s");
      }
      if (process.exitValue() != 0) {
        String errText = new String(Files.readAllBytes(err.toPath()), StandardCharsets.UTF_8);
        throw new Mismatch(command + " exited " + process.exitValue() + ": " + out.trim() + " " + errText.trim());
      }
      return out;
    } finally {
      err.delete();
    }
  }

  /** vstack.sh with VSTACK_DIR from the environment: card-stop, card-start. */
  static void vstack(String subcommand) throws Exception {
    runProgram(Arrays.asList(new File(root(), "tests/stack/vstack.sh").getPath(), subcommand));
  }

  private static String readAll(InputStream in) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[4096];
    for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
    return new String(out.toByteArray(), StandardCharsets.UTF_8);
  }
}
