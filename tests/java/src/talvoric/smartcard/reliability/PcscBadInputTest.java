package talvoric.smartcard.reliability;

import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.DynamicTest;
import org.junit.jupiter.api.TestFactory;
import talvoric.smartcard.reliability.BadInput.Row;
import talvoric.smartcard.test.ChildJvm;

/** {@link PcscBadInput}'s table on the real JVM: one test per row, and one for the child JVM. */
class PcscBadInputTest {
  @AfterAll
  static void rebind() {
    PcscBadInput.bind();
  }

  @TestFactory
  Stream<DynamicTest> table() throws Exception {
    return tests(PcscBadInput.rows(), "pcsc-bad-input", PcscBadInput.class, PcscBadInput::bind, () -> {});
  }

  /** Shared with the CT-API table: fresh rows come from one child JVM, the others run here. */
  static Stream<DynamicTest> tests(List<Row> rows, String childName, Class<?> childMain, final Runnable before,
      final Runnable after) throws Exception {
    final ChildJvm child = ChildJvm.run(childName, childMain);
    List<DynamicTest> tests = new ArrayList<>();
    for (final Row row : rows) {
      tests.add(DynamicTest.dynamicTest(row.name + " -> " + row.expected(), () -> {
        String failure;
        if (row.fresh) {
          failure = child.failure(row.name);
        } else {
          before.run();
          try {
            failure = row.verify();
          } finally {
            after.run();
          }
        }
        if (failure != null) fail(row.name + ": " + failure);
      }));
    }
    tests.add(DynamicTest.dynamicTest("the child JVM ran its rows and ended normally", () -> assertNull(child.problems())));
    return tests.stream();
  }
}
