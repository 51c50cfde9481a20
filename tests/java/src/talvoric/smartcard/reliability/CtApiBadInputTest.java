package talvoric.smartcard.reliability;

import java.util.stream.Stream;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;

/** {@link CtApiBadInput}'s table on the real JVM: one test per row, and one for the child JVM. */
class CtApiBadInputTest {
  @TestFactory
  Stream<DynamicTest> table() throws Exception {
    return PcscBadInputTest.tests(CtApiBadInput.rows(), "ctapi-bad-input", CtApiBadInput.class,
        CtApiBadInput::load, CtApiBadInput::unload);
  }
}
