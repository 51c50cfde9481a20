package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import javax.smartcardio.Card;
import javax.smartcardio.CardException;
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
    assertEquals(3, linux.fake.get("in.sendPci"), "the raw structure");

    FakeService windows = FakeService.on("windows-x86_64");
    windows.fake.set("out.protocol", 0);
    Card onWindows = windows.terminal(FakeService.READER).connect("DIRECT");
    CardException e = assertThrows(CardException.class,
        () -> onWindows.getBasicChannel().transmit(new CommandAPDU(0, 0xCA, 0, 0, 1)));
    // This build's bridge knows raw as 4; WinSCard's 0x10000 reaches it and is refused.
    assertEquals("transmit() failed: SCardTransmit illegal prot (0x00010000)", e.getMessage());

    windows.fake.set("out.protocol", 2);
    onWindows.disconnect(false);
    Card t1 = windows.terminal(FakeService.READER).connect("DIRECT");
    t1.getBasicChannel().transmit(new CommandAPDU(0, 0xCA, 0, 0, 1));
    assertEquals(2, windows.fake.get("in.sendPci"), "a card's own protocol when it has one");
  }
}
