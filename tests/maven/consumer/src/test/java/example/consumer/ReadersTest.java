package example.consumer;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.util.Arrays;
import java.util.List;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.Version;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The artifact as Maven resolved it: its classes come from the jar in the build's local
 * repository, the bridge from the natives inside that jar, and the bridge talks to the fake
 * PC/SC library (its defaults: one reader "Fake Reader 0", every command answered 90 00),
 * through the bridge's calls and through javax.smartcardio with the provider.
 */
class ReadersTest {
  private static final String FAKE = System.getProperty("talvoric.fakepcsc");
  private static final String VERSION = System.getProperty("talvoric.version");
  private static final byte[] SELECT_MF = {0x00, (byte) 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};

  @Test
  void theClassesComeFromTheResolvedJar() throws Exception {
    File expected = new File(System.getProperty("talvoric.localRepository"),
        "talvoric/talvoric-smartcard/" + VERSION + "/talvoric-smartcard-" + VERSION + ".jar");
    for (Class<?> c : new Class<?>[] {Pcsc.class, TalvoricProvider.class}) {
      File jar = new File(c.getProtectionDomain().getCodeSource().getLocation().toURI());
      assertEquals(expected.getCanonicalFile(), jar.getCanonicalFile(), c.getName());
    }
    assertEquals(VERSION, Version.get());
    assertTrue(new TalvoricProvider().getInfo().startsWith("talvoric-smartcard " + VERSION + ": "),
        "the provider's version is the artifact's");
    assertEquals(VERSION, Pcsc.class.getPackage().getImplementationVersion());
  }

  @Test
  void theBridgeFromTheJarListsTheReadersAndTransmits() throws Exception {
    assertEquals(Arrays.asList("Fake Reader 0"), Readers.list(FAKE));
    String from = NativeLoader.loadedFrom("pcsc");
    assertTrue(from.endsWith("(extracted from natives/" + NativeLoader.platform() + "/libpcscjni.so in the jar)"), from);
    assertArrayEquals(new byte[] {(byte) 0x90, 0x00}, Readers.transmit(FAKE, "Fake Reader 0", SELECT_MF));
  }

  @Test
  void theProviderListsTheTerminalsAndTransmits() throws Exception {
    List<CardTerminal> terminals = Readers.terminals(FAKE);
    assertEquals(1, terminals.size(), terminals.toString());
    assertEquals("Fake Reader 0", terminals.get(0).getName());
    ResponseAPDU response = Readers.transmit(terminals.get(0), new CommandAPDU(SELECT_MF));
    assertEquals(0x9000, response.getSW());
    assertEquals(0, response.getData().length);
  }
}
