package talvoric.smartcard.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Collections;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import talvoric.smartcard.test.ChildJvm;

/**
 * A CT-API library whose CT_data never returns holds up nothing but its own calls: a factory of
 * another library is made and used, the closer still closes that library's terminals, and the
 * JVM ends, by {@code System.exit} and by SIGTERM, although both libraries hang at the exit's
 * CT_close. {@link CtApiHangChild} runs it in a JVM of its own.
 */
class CtApiHangTest {
  /** Bounds after which the test fails rather than hangs; no case measures time. */
  static final long READY_GUARD_SECONDS = 180;
  static final long EXIT_GUARD_SECONDS = 120;

  @ParameterizedTest(name = "ended by {0}")
  @ValueSource(strings = {"exit", "signal"})
  void oneHungLibraryHoldsUpNeitherTheOthersNorTheExit(String end) throws Exception {
    String name = "ctapi-hang-" + end;
    Process child = ChildJvm.start(name, CtApiHangChild.class, Collections.<String, String>emptyMap(), end);
    boolean ended;
    try {
      if (end.equals("signal")) {
        for (long i = 0; i < READY_GUARD_SECONDS * 10 && child.isAlive() && !printed(name, CtApiHangChild.READY); i++) {
          Thread.sleep(100);
        }
        child.destroy();
      }
      ended = child.waitFor(EXIT_GUARD_SECONDS, TimeUnit.SECONDS);
    } finally {
      if (child.isAlive()) child.destroyForcibly().waitFor();
    }
    ChildJvm result = ChildJvm.read(name, child.exitValue());
    assertTrue(ended, "the JVM did not end (log " + result.log + ")" + result.tail());
    for (String c : new String[] {"anotherLibraryWhileOneHangs", "theCloserClosesTheOtherLibrarysTerminals"}) {
      assertNull(result.failure(c), c);
    }
    assertTrue(result.output.contains(CtApiHangChild.READY + "\n" + ChildJvm.DONE), result.tail());
    // 143: ended by SIGTERM, its shutdown hooks run.
    assertEquals(end.equals("exit") ? 0 : 143, result.exitCode, result.tail());
  }

  private static boolean printed(String name, String line) throws Exception {
    return new String(Files.readAllBytes(ChildJvm.log(name).toPath()), StandardCharsets.UTF_8).contains(line + "\n");
  }
}
