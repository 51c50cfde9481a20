package example.consumer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.Version;
import talvoric.smartcard.pcsc.Pcsc;

/**
 * The artifact as Maven resolved it: its classes come from the jar in the build's local
 * repository, the bridge from the natives inside that jar, and the bridge talks to the fake
 * PC/SC library (its defaults: one reader "Fake Reader 0", every command answered 90 00).
 */
class ReadersTest {
  private static final String FAKE = System.getProperty("talvoric.fakepcsc");
  private static final String VERSION = System.getProperty("talvoric.version");

  @Test
  void theClassesComeFromTheResolvedJar() throws Exception {
    File jar = new File(Pcsc.class.getProtectionDomain().getCodeSource().getLocation().toURI());
    File expected = new File(System.getProperty("talvoric.localRepository"),
        "talvoric/talvoric-smartcard/" + VERSION + "/talvoric-smartcard-" + VERSION + ".jar");
    assertEquals(expected.getCanonicalFile(), jar.getCanonicalFile());
    assertEquals(VERSION, Version.get());
    assertEquals(VERSION, Pcsc.class.getPackage().getImplementationVersion());
  }

  @Test
  void theBridgeFromTheJarListsTheReadersAndTransmits() throws Exception {
    assertEquals(Arrays.asList("Fake Reader 0"), Readers.list(FAKE));
    String from = NativeLoader.loadedFrom("pcsc");
    String platform = NativeLoader.platform();
    assertTrue(from.endsWith("(extracted from natives/" + platform + "/libpcscjni.so in the jar)"), from);

    byte[] response = Readers.transmit(FAKE, "Fake Reader 0", new byte[] {0x00, (byte) 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    assertArrayEquals(new byte[] {(byte) 0x90, 0x00}, response);
  }
}
