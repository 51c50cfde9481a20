package talvoric.smartcard.reliability;

import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestInstance;
import talvoric.smartcard.realstack.VirtualStack;
import talvoric.smartcard.test.ChildJvm;

/**
 * {@link RealStackThreads} in a child JVM against a private PC/SC stack that this class starts
 * before its test and stops after it, also when it fails.
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
class RealStackThreadsTest {
  private VirtualStack stack;

  @BeforeAll
  void startStack() throws Exception {
    assumeTrue(VirtualStack.canStart(), "the private PC/SC stack needs root (mount and network namespaces)");
    stack = VirtualStack.start("reliability-threads");
  }

  @AfterAll
  void stopStack() throws Exception {
    if (stack != null) stack.stop();
  }

  @Test
  void fourThreadsRunTransactionsOnTheirOwnConnectionsAndEachGetsItsOwnAnswers() throws Exception {
    ChildJvm child = ChildJvm.run("reliability-threads", RealStackThreads.class, stack.clientEnvironment());
    for (String line : child.output.split("\r?\n")) {
      if (line.startsWith("count ")) System.out.println("\n" + line.substring("count ".length()));
    }
    assertNull(child.problems());
    for (int t = 0; t < RealStackThreads.THREADS; t++) assertNull(child.failure("thread." + t), "thread " + t);
  }
}
