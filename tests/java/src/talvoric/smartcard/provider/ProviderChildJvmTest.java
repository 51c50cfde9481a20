package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.TestPaths;

/**
 * What only a fresh JVM shows about the provider: cards collected and disconnected with no
 * other test's cards around, factories collected and their contexts released, the looks of a
 * library without the state calls, a security manager and its policy, and load errors before any
 * PC/SC library is bound.
 */
class ProviderChildJvmTest {
  @Test
  void aDroppedCardIsDisconnectedAndAHeldOneIsNot() throws Exception {
    assertCases(ChildJvm.run("provider-dropped-card", DroppedCardMain.class), "aDroppedCardIsDisconnectedLeavingTheCard",
        "aCardStillHeldStaysConnectedAndIsHandedOutAgain", "aTerminalNoOneHoldsGoes");
  }

  @Test
  void aFactoryNoOneReachesReleasesItsContextAndAHeldCardOrTerminalKeepsIt() throws Exception {
    assertCases(ChildJvm.run("provider-dropped-factory", DroppedFactoryMain.class),
        "aFactoryNoOneReachesReleasesItsContext", "aCardKeepsItsFactorysContextAndTerminal",
        "aTerminalKeepsItsFactorysContext", "onceNothingIsHeldEveryContextGoes");
  }

  @Test
  void withoutTheStateCallsALookHeldUpAtOneReaderHoldsUpNoOther() throws Exception {
    assertCases(ChildJvm.run("provider-fallback-looks", FallbackLooksMain.class), "aLookHeldUpAtOneReaderHoldsUpNoOther",
        "everyContextGoesOnceNothingReachesTheFactory");
  }

  @Test
  void loadErrorsSayWhyTheFileIsNoLibrary() throws Exception {
    ChildJvm child = ChildJvm.run("provider-load-errors", LoadErrorMain.class);
    assertNull(child.problems());
    List<Executable> checks = new ArrayList<>();
    for (String c : child.outcomes.keySet()) checks.add(() -> assertNull(child.failure(c), c));
    assertAll(checks);
    assertTrue(child.outcomes.containsKey("pcsc.aLibraryAfterTheFailures"), child.output);
  }

  /**
   * Under a security manager whose policy grants the provider's classes {@code AllPermission},
   * and the test's code no more than it needs: the default factory is ours and works; each
   * card action the test's code holds no permission for is a SecurityException.
   */
  @Test
  void underASecurityManagerTheProviderWorksAndChecksCardPermissions() throws Exception {
    assumeSecurityManager();
    String[] classes = TestPaths.require("talvoric.test.classpath").split(File.pathSeparator);
    File policy = policy("granted", "grant codeBase \"" + codeBase(classes[0]) + "\" {\n"
        + "  permission java.security.AllPermission;\n};\n"
        + "grant codeBase \"" + codeBase(classes[2]) + "\" {\n"
        + "  permission java.security.SecurityPermission \"insertProvider\";\n"
        + "  permission java.security.SecurityPermission \"insertProvider.Talvoric\";\n"
        + "  permission javax.smartcardio.CardPermission \"" + FakeService.READER + "\", \"connect,getBasicChannel\";\n"
        + "};\n");
    ChildJvm child = ChildJvm.run("provider-security-granted", securityManager(policy, "-D"
        + TalvoricProvider.PCSC_LIBRARY_PROPERTY + "=" + TestPaths.fakePcsc()), SecurityManagerMain.class,
        Collections.<String, String>emptyMap(), "granted", TestPaths.fakeCtapi(""));
    assertCases(child, "underASecurityManager", "getDefaultIsOursTwice", "listWaitAndConnect",
        "refused.openLogicalChannel", "refused.exclusive", "refused.transmitControl", "refused.reset", "refused.connect",
        "disconnectLeavingTheCard");
  }

  /**
   * The provider's classes may only register themselves: what is refused them while the card
   * API makes its default factory is an exception of the factory, not an error that breaks
   * {@code TerminalFactory} for the rest of the JVM.
   */
  @Test
  void underASecurityManagerARefusalBreaksNoClass() throws Exception {
    assumeSecurityManager();
    String[] classes = TestPaths.require("talvoric.test.classpath").split(File.pathSeparator);
    String register = "  permission java.security.SecurityPermission \"putProviderProperty.Talvoric\";\n";
    File policy = policy("denied", "grant codeBase \"" + codeBase(classes[0]) + "\" {\n" + register + "};\n"
        + "grant codeBase \"" + codeBase(classes[2]) + "\" {\n" + register
        + "  permission java.security.SecurityPermission \"insertProvider\";\n"
        + "  permission java.security.SecurityPermission \"insertProvider.Talvoric\";\n};\n");
    ChildJvm child = ChildJvm.run("provider-security-denied", securityManager(policy), SecurityManagerMain.class,
        Collections.<String, String>emptyMap(), "denied");
    assertCases(child, "underASecurityManager", "getDefaultFallsBackTwice", "ourFactoryFailsAsAnExceptionTwice",
        "theProviderStillWorks");
  }

  /**
   * Java 24 and later refuse to start with a security manager; the child runs on this JVM's
   * version. (The suite's other tests show the provider on those versions.)
   */
  private static void assumeSecurityManager() {
    assumeTrue(ChildJvm.securityManagerAllowed(), "Java " + System.getProperty("java.version") + " has no security manager");
  }

  /** The options of a JVM under the default security manager with only {@code policy}'s grants. */
  private static List<String> securityManager(File policy, String... more) {
    List<String> options = new ArrayList<>(Arrays.asList("-Djava.security.manager", "-Djava.security.policy==" + policy));
    options.addAll(Arrays.asList(more));
    return options;
  }

  private static File policy(String name, String text) throws IOException {
    File file = new File(TestPaths.require("talvoric.test.work"), "security-" + name + ".policy");
    Files.write(file.toPath(), text.getBytes(StandardCharsets.UTF_8));
    return file;
  }

  /** Every class under the class-path entry {@code directory}. */
  private static String codeBase(String directory) {
    String url = new File(directory).toURI().toString();
    return (url.endsWith("/") ? url : url + "/") + "-";
  }

  private static void assertCases(ChildJvm child, String... cases) {
    List<Executable> checks = new ArrayList<>();
    checks.add(() -> assertNull(child.problems()));
    for (String c : cases) checks.add(() -> assertNull(child.failure(c), c));
    checks.add(() -> assertEquals(Arrays.asList(cases), new ArrayList<>(child.outcomes.keySet()), "the cases reported"));
    assertAll(checks);
  }
}
