package talvoric.smartcard.realstack;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import org.junit.jupiter.api.TestInstance;
import talvoric.smartcard.test.ChildJvm;

/**
 * Starts a private PC/SC stack before the class's tests and stops it after them, also when
 * they fail; runs the scenario in a child JVM pointed at that stack and turns each case the
 * scenario plans into one test, passed when the child reported it "ok".
 */
@TestInstance(TestInstance.Lifecycle.PER_CLASS)
abstract class RealStackTestBase {
  private final String name;
  private final Scenario scenario;
  private final String[] startOptions;
  private VirtualStack stack;

  RealStackTestBase(String name, Scenario scenario, String... startOptions) {
    this.name = name;
    this.scenario = scenario;
    this.startOptions = startOptions;
  }

  @BeforeAll
  void startStack() throws Exception {
    assumeTrue(VirtualStack.canStart(), "the private PC/SC stack needs root (mount and network namespaces)");
    stack = VirtualStack.start(name, startOptions);
  }

  @AfterAll
  void stopStack() throws Exception {
    if (stack != null) stack.stop();
  }

  @TestFactory
  Stream<DynamicTest> cases() throws Exception {
    final ChildJvm child = ChildJvm.run(name, scenario.getClass(), stack.clientEnvironment());
    final String where = " (exit code " + child.exitCode + ", log " + child.log + ")";
    List<DynamicTest> tests = new ArrayList<>();
    for (final String c : scenario.names()) {
      tests.add(DynamicTest.dynamicTest(c, () -> {
        if (!child.outcomes.containsKey(c)) fail("the child reported nothing for " + c + where + child.tail());
        String why = child.outcomes.get(c);
        if (why != null) fail(why + where);
      }));
    }
    tests.add(DynamicTest.dynamicTest("child ran every case once and ended normally", () -> {
      List<String> unplanned = new ArrayList<>(child.outcomes.keySet());
      unplanned.removeAll(scenario.names());
      assertTrue(unplanned.isEmpty(), "reports for unplanned cases " + unplanned + where);
      assertTrue(child.duplicates.isEmpty(), "cases reported twice " + child.duplicates + where);
      assertTrue(child.finished(), "the child did not end normally" + where + child.tail());
    }));
    return tests.stream();
  }
}
