package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static talvoric.smartcard.provider.FakeService.hex;

import java.io.ByteArrayOutputStream;
import java.text.ParseException;
import java.util.concurrent.atomic.AtomicReference;
import java.util.stream.Stream;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardException;
import javax.smartcardio.CardNotPresentException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * A card's life against the fake: what connect asks for and hands out again, errors that name
 * the PC/SC code, exclusive access, control codes, disconnect, and a card removed or lost with
 * its service.
 */
@ExtendWith(DroppedCards.class)
class CardTest {
  /** The protocol asked for, the share mode and protocols SCardConnect gets, and getProtocol(). */
  static Stream<Arguments> protocols() {
    return Stream.of(
        Arguments.of("*", 2L, 3L, 2L, "T=1"), Arguments.of("t=1", 2L, 2L, 2L, "T=1"),
        Arguments.of("T=0", 2L, 1L, 1L, "T=0"), Arguments.of("direct", 3L, 0L, 0L, "DIRECT"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("protocols")
  void connectAsksForTheProtocol(String protocol, long share, long preferred, long active, String name)
      throws Exception {
    FakeService service = FakeService.start();
    service.fake.set("out.activeProtocol", active);
    Card card = service.terminal(FakeService.READER).connect(protocol);
    assertEquals(share, service.fake.get("in.shareMode"));
    assertEquals(preferred, service.fake.get("in.preferredProtocols"));
    assertEquals(name, card.getProtocol());
    assertArrayEquals(hex("3B951381018073FF01000B"), card.getATR().getBytes());
    assertSame(card, service.terminal(FakeService.READER).connect("*"), "a valid card is handed out again");
    assertSame(card, service.terminal(FakeService.READER).connect(name.toLowerCase()));
    String other = name.equals("T=0") ? "T=1" : "T=0";
    CardException e = assertThrows(CardException.class, () -> service.terminal(FakeService.READER).connect(other));
    assertEquals("Cannot connect using " + other + ", connection already established using " + name, e.getMessage());
    card.disconnect(false);
    assertNotSame(card, service.terminal(FakeService.READER).connect(protocol), "a disconnected one is not");
  }

  @Test
  void connectRefusesUnknownProtocolsAndReportsAnEmptyReader() throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(FakeService.READER);
    assertThrows(NullPointerException.class, () -> terminal.connect(null));
    assertThrows(IllegalArgumentException.class, () -> terminal.connect("T=2"));
    assertEquals(0, service.calls("SCardConnect"));
    for (int code : new int[] {PcscSource.SCARD_E_NO_SMARTCARD, PcscSource.SCARD_W_REMOVED_CARD}) {
      service.connectResult(FakeService.READER, code);
      CardNotPresentException e = assertThrows(CardNotPresentException.class, () -> terminal.connect("*"));
      assertTrue(e.getMessage().contains(String.format("(0x%08X)", code)), e.getMessage());
      assertInstanceOf(ParseException.class, e.getCause());
    }
    service.connectResult(FakeService.READER, PcscSource.SCARD_E_SHARING_VIOLATION);
    CardException e = assertThrows(CardException.class, () -> terminal.connect("*"));
    assertEquals("connect() failed: SCARD_E_SHARING_VIOLATION (0x8010000B)", e.getMessage());
    assertEquals(0x8010000B, ((ParseException) e.getCause()).getErrorOffset());
    assertEquals(service.calls("SCardEstablishContext"), service.calls("SCardReleaseContext") + 1,
        "each failed connect gave its card context back; the source keeps one");
  }

  @Test
  void failuresNameTheirCodeAndARemovedCardIsRefusedAfterwards() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    CardChannel basic = card.getBasicChannel();
    ByteArrayOutputStream queue = new ByteArrayOutputStream();
    FakeService.frame(queue, 0x80100069, new byte[0]);
    service.fake.setBytes("out.recvQueue", queue.toByteArray());
    CardException e = assertThrows(CardException.class, () -> basic.transmit(new CommandAPDU(0, 0x84, 0, 0, 8)));
    assertEquals("transmit() failed: SCARD_W_REMOVED_CARD (0x80100069)", e.getMessage());
    assertEquals("SCardTransmit", e.getCause().getMessage());
    IllegalStateException removed =
        assertThrows(IllegalStateException.class, () -> basic.transmit(new CommandAPDU(0, 0x84, 0, 0, 8)));
    assertEquals("Card has been removed", removed.getMessage());
    assertEquals(1, service.calls("SCardDisconnect"), "the removed card's handle was let go");
    assertNotSame(card, service.terminal(FakeService.READER).connect("*"));
  }

  @Test
  void anAnswerWithoutStatusWordIsACardException() throws Exception {
    FakeService service = FakeService.start();
    CardChannel basic = service.terminal(FakeService.READER).connect("*").getBasicChannel();
    for (String answer : new String[] {"", "90"}) {
      service.answers(hex(answer));
      CardException e = assertThrows(CardException.class, () -> basic.transmit(new CommandAPDU(0, 0x84, 0, 0, 8)));
      assertEquals("transmit() failed: the answer has " + answer.length() / 2 + " bytes, no status word", e.getMessage());
    }
  }

  @Test
  void aCardThatNoLongerAnswersIsReplacedOnConnect() throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(FakeService.READER);
    Card removed = terminal.connect("*");
    // Taken out: SCardStatus reports it on every handle until the card is back.
    service.fake.set("rv.SCardStatus", PcscSource.SCARD_W_REMOVED_CARD);
    assertThrows(CardNotPresentException.class, () -> terminal.connect("*"));
    service.fake.set("rv.SCardStatus", 0);
    Card back = terminal.connect("*");
    assertNotSame(removed, back);
    assertEquals("Card has been removed", assertThrows(IllegalStateException.class, removed::getBasicChannel).getMessage());

    // Lost with its service: the old card's calls fail with why, the terminal connects anew.
    service.fake.set("rv.SCardStatus", PcscSource.SCARD_E_NO_SERVICE);
    assertThrows(CardException.class, () -> terminal.connect("*"));
    service.fake.set("rv.SCardStatus", 0);
    Card fresh = terminal.connect("*");
    assertNotSame(back, fresh);
    CardChannel old = back.getBasicChannel();
    CardException e = assertThrows(CardException.class, () -> old.transmit(new CommandAPDU(0, 0x84, 0, 0, 8)));
    assertEquals("transmit() on a lost connection failed: SCARD_E_NO_SERVICE (0x8010001D)", e.getMessage());
    fresh.getBasicChannel().transmit(new CommandAPDU(0, 0x84, 0, 0, 8));
  }

  @Test
  void exclusiveAccessIsATransactionAndKeepsOtherThreadsOff() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    card.beginExclusive();
    assertEquals(1, service.calls("SCardBeginTransaction"));
    assertThrows(CardException.class, card::beginExclusive);
    AtomicReference<Throwable> other = new AtomicReference<>();
    Thread thread = new Thread(() -> {
      try {
        card.getBasicChannel().transmit(new CommandAPDU(0, 0x84, 0, 0, 8));
      } catch (Throwable t) {
        other.set(t);
      }
      try {
        card.endExclusive();
      } catch (Throwable t) {
        if (!(t instanceof IllegalStateException)) other.set(t);
      }
    });
    thread.start();
    thread.join();
    assertInstanceOf(CardException.class, other.get());
    assertEquals("Exclusive access established by another Thread", other.get().getMessage());
    assertEquals(0, service.calls("SCardTransmit"));
    card.getBasicChannel().transmit(new CommandAPDU(0, 0x84, 0, 0, 8));
    card.endExclusive();
    assertEquals(0, service.fake.get("in.disposition"));
    assertEquals(1, service.calls("SCardEndTransaction"));
    assertThrows(IllegalStateException.class, card::endExclusive);
  }

  @Test
  void controlCodesGoToTheLibraryUnchanged() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("direct");
    service.fake.setBytes("out.control", hex("0102"));
    for (int code : new int[] {0, 1, 0x42000D48, 0x00313520, 0xFFFFFFFF}) {
      assertArrayEquals(hex("0102"), card.transmitControlCommand(code, hex("AA")));
      assertEquals(code & 0xFFFFFFFFL, service.fake.get("in.controlCode"));
    }
    assertThrows(NullPointerException.class, () -> card.transmitControlCommand(1, null));
    service.fake.set("rv.SCardControl", 0x8010001F);
    CardException e = assertThrows(CardException.class, () -> card.transmitControlCommand(1, new byte[0]));
    assertTrue(e.getMessage().startsWith("transmitControlCommand() failed: "), e.getMessage());
  }

  @Test
  void disconnectLeavesOrResetsAndEndsTheCard() throws Exception {
    FakeService service = FakeService.start();
    for (boolean reset : new boolean[] {false, true}) {
      Card card = service.terminal(FakeService.READER).connect("*");
      CardChannel basic = card.getBasicChannel();
      long released = service.calls("SCardReleaseContext");
      card.disconnect(reset);
      assertEquals(reset ? 1 : 0, service.fake.get("in.disposition"));
      assertEquals(released + 1, service.calls("SCardReleaseContext"), "the card's own context goes with it");
      long calls = service.fake.get("calls.total");
      card.disconnect(reset);
      assertEquals(calls, service.fake.get("calls.total"), "a second disconnect does nothing");
      assertEquals("Card has been disconnected",
          assertThrows(IllegalStateException.class, card::getBasicChannel).getMessage());
      assertThrows(IllegalStateException.class, () -> basic.transmit(new CommandAPDU(0, 0x84, 0, 0, 8)));
      assertThrows(IllegalStateException.class, card::openLogicalChannel);
      assertThrows(IllegalStateException.class, card::beginExclusive);
      assertThrows(IllegalStateException.class, () -> card.transmitControlCommand(0, new byte[0]));
      assertArrayEquals(hex("3B951381018073FF01000B"), card.getATR().getBytes(), "what was read stays");
    }
  }
}
