package talvoric.smartcard.ctapi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static talvoric.smartcard.ctapi.Slots.assertLinkError;
import static talvoric.smartcard.ctapi.Slots.full;
import static talvoric.smartcard.ctapi.Slots.load;
import static talvoric.smartcard.ctapi.Slots.unload;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.test.TestPaths;

/**
 * A CT-API library of a third party: Debian's libctapimkt (for serial terminals). Its CT_init
 * is never called: with no terminal on the serial port it blocks.
 */
class CtApiRealLibraryTest {
  @BeforeEach
  void start() {
    Slots.start();
  }

  @AfterEach
  void giveBack() {
    Slots.unloadAll();
  }

  /** libctapimkt.so.1 as the package of the JVM's architecture installed it. */
  static String mktPath() throws IOException, InterruptedException {
    String target = TestPaths.target();
    String arch = target.equals("linux-i386") ? "i386" : target.equals("linux-arm64") ? "arm64" : "amd64";
    Process dpkg = new ProcessBuilder("dpkg", "-L", "libctapimkt1:" + arch).redirectErrorStream(true).start();
    String found = null;
    try (BufferedReader in =
        new BufferedReader(new InputStreamReader(dpkg.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line = in.readLine(); line != null; line = in.readLine()) {
        if (line.endsWith("/libctapimkt.so.1")) found = line;
      }
    }
    dpkg.waitFor();
    assumeTrue(found != null && new File(found).exists(), "libctapimkt1:" + arch + " is not installed");
    return found;
  }

  @Test
  void initLibBindsItAndUnloadLibGivesItBack() throws Exception {
    String path = mktPath();
    assertFalse(Slots.isMapped(path));
    assertEquals(0, load(full().path));
    assertEquals(1, load(path));
    assertEquals(2, load(path));
    assertTrue(Slots.isMapped(path));
    unload(1);
    assertTrue(Slots.isMapped(path), "slot 2 still holds a reference");
    unload(2);
    assertFalse(Slots.isMapped(path));
    assertLinkError("reference to CT_init is NULL", () -> CtApi.init(2, 1, 1));
    assertEquals(1, load(path));
  }
}
