package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;

import javax.smartcardio.Card;
import javax.smartcardio.CommandAPDU;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.pcsc.PcscPlatform;

/**
 * What differs on WinSCard, with the platform injected into the source over this build's
 * bridge (no Windows JVM runs here): the default library, the control-code form, and the raw
 * protocol a direct connection transmits on when the card has no protocol.
 */
@ExtendWith(DroppedCards.class)
class WindowsPlatformTest {
  @Test
  void namesAndCodes() {
    assertEquals("winscard.dll", PcscPlatform.of("windows-x86_64").defaultLibrary());
    assertEquals("winscard.dll", PcscPlatform.of("windows-x86").defaultLibrary());
    assertEquals("libpcsclite.so.1", PcscPlatform.of("linux-x86").defaultLibrary());
    assertEquals(0x00310000 | 1 << 2, PcscPlatform.of("windows-x86_64").controlCode(1));
    assertEquals(0x42000001, PcscPlatform.of("linux-x86_64").controlCode(1));
  }

  @Test
  void aDirectConnectionWithoutProtocolTransmitsRaw() throws Exception {
    FakeService linux = FakeService.on("linux-x86_64");
    linux.fake.set("out.protocol", 0);
    Card card = linux.terminal(FakeService.READER).connect("DIRECT");
    card.getBasicChannel().transmit(new CommandAPDU(0, 0xCA, 0, 0, 1));
    assertEquals(4, linux.fake.get("in.sendPciProtocol"), "pcsc-lite's raw protocol");

    FakeService windows = FakeService.on("windows-x86_64");
    windows.fake.set("out.protocol", 0);
    Card onWindows = windows.terminal(FakeService.READER).connect("DIRECT");
    onWindows.getBasicChannel().transmit(new CommandAPDU(0, 0xCA, 0, 0, 1));
    assertEquals(0x10000, windows.fake.get("in.sendPciProtocol"), "WinSCard's raw protocol");

    windows.fake.set("out.protocol", 2);
    onWindows.disconnect(false);
    Card t1 = windows.terminal(FakeService.READER).connect("DIRECT");
    t1.getBasicChannel().transmit(new CommandAPDU(0, 0xCA, 0, 0, 1));
    assertEquals(2, windows.fake.get("in.sendPciProtocol"), "a card's own protocol when it has one");
  }
}
