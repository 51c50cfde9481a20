package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import talvoric.smartcard.test.ChildJvm;

/** What only a fresh JVM shows about the provider: load errors before any PC/SC library is bound. */
class ProviderChildJvmTest {
  @Test
  void loadErrorsSayWhyTheFileIsNoLibrary() throws Exception {
    ChildJvm child = ChildJvm.run("provider-load-errors", LoadErrorMain.class);
    assertNull(child.problems());
    List<Executable> checks = new ArrayList<>();
    for (String c : child.outcomes.keySet()) checks.add(() -> assertNull(child.failure(c), c));
    assertAll(checks);
    assertTrue(child.outcomes.containsKey("pcsc.aLibraryAfterTheFailures"), child.output);
  }
}
