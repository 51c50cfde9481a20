package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.io.File;
import java.nio.file.Files;
import java.security.InvalidAlgorithmParameterException;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The one owner of the binding, in a fresh JVM: the same library is bound once, by name or by
 * its canonical file; another is refused with both names; a failed bind records nothing; the
 * optional calls of PcscCalls are recorded; binding prints nothing (the bridge's initLib, which
 * prints its line, is never called).
 */
class PcscLibraryTest {
  @Test
  void bindsOneLibraryPerJvm() throws Exception {
    ChildJvm child = ChildJvm.run("pcsc-library", Child.class);
    assertNull(child.problems(), child.problems());
    for (String name : child.outcomes.keySet()) assertNull(child.failure(name), name);
    assertEquals(7, child.outcomes.size(), child.output);
    assertEquals(0, child.output.split("try to load lib: ", -1).length - 1, child.output);
  }

  @Test
  void recordsALibraryWithoutTheOptionalCalls() throws Exception {
    ChildJvm child = ChildJvm.run("pcsc-library-no-optional", WithoutOptional.class);
    assertNull(child.problems(), child.problems());
    assertNull(child.failure("none-recorded"), child.output);
    assertNull(child.failure("the-provider-polls"), child.output);
  }

  public static final class WithoutOptional {
    public static void main(String[] args) throws Exception {
      boolean before = PcscLibrary.has(0);
      PcscLibrary.bind(TestPaths.fakePcsc("no_optional"));
      boolean any = PcscLibrary.has(PcscCalls.HAS_GET_STATUS_CHANGE) || PcscLibrary.has(PcscCalls.HAS_CANCEL)
          || PcscLibrary.has(PcscCalls.HAS_GET_ATTRIB);
      ChildJvm.report("none-recorded", !before && !any && PcscLibrary.has(0) ? null
          : "before " + before + ", any " + any);
      // The provider on such a library looks by connecting, and its waits poll.
      String path = TestPaths.fakePcsc("no_optional");
      FakeLibrary fake = FakeLibrary.pcsc(path);
      fake.reset();
      javax.smartcardio.CardTerminals terminals = javax.smartcardio.TerminalFactory.getInstance("PC/SC", path,
          new talvoric.smartcard.provider.TalvoricProvider()).terminals();
      int present = terminals.list(javax.smartcardio.CardTerminals.State.CARD_PRESENT).size();
      long connects = fake.get("calls.SCardConnect");
      boolean absent = terminals.list().get(0).waitForCardAbsent(50);
      ChildJvm.report("the-provider-polls", present == 1 && connects >= 1 && !absent
          && fake.get("calls.SCardConnect") > connects ? null
          : "present " + present + ", connects " + connects + ", absent " + absent);
      ChildJvm.done();
    }
  }

  public static final class Child {
    public static void main(String[] args) throws Exception {
      String fake = TestPaths.fakePcsc();
      String other = TestPaths.fakePcsc("other");
      File link = new File(TestPaths.require("talvoric.test.work"), "pcsc-library-link.so");
      link.delete();
      Files.createSymbolicLink(link.toPath(), new File(fake).toPath());

      ChildJvm.report("failed-bind-records-nothing", expectLinkError("/nonexistent/libpcsclite.so.1"));
      PcscLibrary.bind(fake);
      ChildJvm.report("bound", fake.equals(PcscLibrary.bound()) ? null : "bound() is " + PcscLibrary.bound());
      int all = PcscCalls.HAS_GET_STATUS_CHANGE | PcscCalls.HAS_CANCEL | PcscCalls.HAS_GET_ATTRIB;
      ChildJvm.report("optional-calls-recorded", PcscLibrary.has(all) && PcscCalls.establishContext() == 0x1234 ? null
          : "has(" + all + ") is false");
      PcscLibrary.bind(fake);
      PcscLibrary.bind(link.getPath());
      ChildJvm.report("same-file-reused", fake.equals(PcscLibrary.bound()) ? null : "bound() is " + PcscLibrary.bound());
      ChildJvm.report("other-refused", expectRefusal(other,
          "the PC/SC library '" + fake + "' is bound in this JVM already; '" + other
              + "' cannot be bound beside it (the bridge's entry points are process-wide)"));
      ChildJvm.report("bare-name-is-another-library", expectRefusal("libfakepcsc.so", null));
      ChildJvm.report("empty-refused", expectRefusal("", "the PC/SC library's name is empty"));
      link.delete();
      ChildJvm.done();
    }

    private static String expectLinkError(String library) throws Exception {
      try {
        PcscLibrary.bind(library);
        return "bound " + library;
      } catch (UnsatisfiedLinkError e) {
        return PcscLibrary.bound() == null ? null : "bound() is " + PcscLibrary.bound();
      }
    }

    private static String expectRefusal(String library, String message) {
      try {
        PcscLibrary.bind(library);
        return "bound " + library;
      } catch (InvalidAlgorithmParameterException e) {
        return message == null || message.equals(e.getMessage()) ? null : "message: " + e.getMessage();
      }
    }
  }
}
