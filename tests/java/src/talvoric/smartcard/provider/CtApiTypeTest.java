package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import talvoric.smartcard.test.ChildJvm;

/**
 * The CT-API terminal type against the fake CT-API library, for what a real terminal cannot
 * be made to show: GET STATUS with and without its header, 62 01, a memory card's 90 00,
 * ERR_TRANS in the middle of a transmit, the CT-BCS bytes of every step. The cases run in a
 * fresh JVM ({@link CtApiTypeCases}), whose bridge slot table no other test touches.
 */
@ExtendWith(DroppedCards.class)
class CtApiTypeTest {
  @TestFactory
  Stream<DynamicTest> cases() throws Exception {
    ChildJvm child = ChildJvm.run("provider-ctapi", CtApiTypeCases.class);
    List<DynamicTest> tests = new ArrayList<>();
    for (String name : CtApiTypeCases.names()) {
      tests.add(DynamicTest.dynamicTest(name, () -> {
        if (!child.outcomes.containsKey(name)) fail("no report for " + name + " (log " + child.log + ")" + child.tail());
        assertNull(child.outcomes.get(name), child.outcomes.get(name));
      }));
    }
    tests.add(DynamicTest.dynamicTest("the child ran every case once and ended normally",
        () -> assertTrue(child.problems() == null, child.problems())));
    return tests.stream();
  }
}
