package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.security.InvalidAlgorithmParameterException;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.Security;
import java.util.ServiceLoader;
import javax.smartcardio.TerminalFactory;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.pcsc.PcscPlatform;
import talvoric.smartcard.test.TestPaths;

/** How a program finds the provider and what getInstance refuses. */
@ExtendWith(DroppedCards.class)
class ProviderTest {
  @Test
  void isFoundByInstanceByNameAndByServiceLoader() throws Exception {
    FakeService service = FakeService.start();
    assertEquals("Talvoric", service.factory.getProvider().getName());
    assertEquals("PC/SC", service.factory.getType());
    Security.addProvider(new TalvoricProvider());
    try {
      TerminalFactory byName = TerminalFactory.getInstance("PC/SC", service.fake.path, "Talvoric");
      assertEquals("Talvoric", byName.getProvider().getName());
      assertEquals(FakeService.READER, byName.terminals().list().get(0).getName());
    } finally {
      Security.removeProvider("Talvoric");
    }
    boolean found = false;
    for (Provider p : ServiceLoader.load(Provider.class)) found |= p instanceof TalvoricProvider;
    assertTrue(found, "META-INF/services lists the provider");
  }

  @Test
  void refusesOtherParametersAndASecondLibrary() throws Exception {
    FakeService service = FakeService.start();
    NoSuchAlgorithmException e = assertThrows(NoSuchAlgorithmException.class,
        () -> TerminalFactory.getInstance("PC/SC", 42, new TalvoricProvider()));
    assertInstanceOf(InvalidAlgorithmParameterException.class, e.getCause());
    String other = TestPaths.fakePcsc("other");
    e = assertThrows(NoSuchAlgorithmException.class, () -> TerminalFactory.getInstance("PC/SC", other, new TalvoricProvider()));
    assertInstanceOf(InvalidAlgorithmParameterException.class, e.getCause());
    assertTrue(e.getCause().getMessage().contains("'" + service.fake.path + "'")
        && e.getCause().getMessage().contains("'" + other + "'"), e.getCause().getMessage());
    assertEquals(service.fake.path, PcscLibrary.bound());
    assertSame(service.factory.terminals().getTerminal(FakeService.READER),
        TerminalFactory.getInstance("PC/SC", service.fake.path, new TalvoricProvider()).terminals()
            .getTerminal(FakeService.READER), "one library, one set of terminals");
  }

  /** {@code params} null takes the library the property names, as the default factory does. */
  @Test
  void nullParamsTakeTheLibraryPropertyNames() throws Exception {
    FakeService service = FakeService.start();
    try {
      System.setProperty(TalvoricProvider.PCSC_LIBRARY_PROPERTY, service.fake.path);
      TerminalFactory factory = TerminalFactory.getInstance("PC/SC", null, new TalvoricProvider());
      assertEquals(FakeService.READER, factory.terminals().list().get(0).getName());
      String other = TestPaths.fakePcsc("other");
      System.setProperty(TalvoricProvider.PCSC_LIBRARY_PROPERTY, other);
      NoSuchAlgorithmException e = assertThrows(NoSuchAlgorithmException.class,
          () -> TerminalFactory.getInstance("PC/SC", null, new TalvoricProvider()));
      assertTrue(e.getCause().getMessage().contains("'" + other + "' cannot be bound"), e.getCause().getMessage());
    } finally {
      System.clearProperty(TalvoricProvider.PCSC_LIBRARY_PROPERTY);
    }
  }

  /** The provider's version is the artifact's: its first two numbers, and all of it in the info. */
  @Test
  void theVersionIsTheArtifacts() throws Exception {
    String version = new String(java.nio.file.Files.readAllBytes(
        java.nio.file.Paths.get(TestPaths.require("talvoric.test.root"), "VERSION")), "UTF-8").trim();
    Provider provider = new TalvoricProvider();
    String[] numbers = version.split("\\.");
    assertEquals(Double.parseDouble(numbers[0] + "." + numbers[1]), provider.getVersion());
    assertTrue(provider.getInfo().startsWith("talvoric-smartcard " + version + ": "), provider.getInfo());
    assertEquals(0.1, TalvoricProvider.number("0.1.0"));
    assertEquals(12.0, TalvoricProvider.number("12"));
    assertEquals(0, TalvoricProvider.number("unknown"));
  }

  @Test
  void controlCodesFollowThePlatform() {
    assertEquals(0x42000000 + 3400, PcscPlatform.of("linux-x86_64").controlCode(3400));
    assertEquals(0x00310000 | 3400 << 2, PcscPlatform.of("windows-x86").controlCode(3400));
    assertEquals(PcscPlatform.current().controlCode(1), TalvoricProvider.controlCode(1));
    assertThrows(IllegalArgumentException.class, () -> TalvoricProvider.controlCode(4096));
    assertThrows(IllegalArgumentException.class, () -> TalvoricProvider.controlCode(-1));
  }
}
