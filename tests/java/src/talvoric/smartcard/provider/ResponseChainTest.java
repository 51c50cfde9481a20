package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static talvoric.smartcard.provider.FakeService.hex;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.smartcardio.Card;
import javax.smartcardio.CardException;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * What a transmit sends and returns when the card answers 61xx or 6Cxx: GET RESPONSE chains
 * joined and bounded, re-sends only of commands with a short Le, T=0's case 4 without Le, and
 * the properties that turn both off. The fake answers from a queue and logs every command.
 */
@ExtendWith(DroppedCards.class)
class ResponseChainTest {
  @AfterEach
  void clearProperties() {
    System.clearProperty(TalvoricProvider.T0_GET_RESPONSE_PROPERTY);
    System.clearProperty(TalvoricProvider.T1_GET_RESPONSE_PROPERTY);
  }

  /** A command, the card's answers in turn, what the transmit returns, and the commands the card saw. */
  static Stream<Arguments> chains() {
    return Stream.of(
        Arguments.of("no status word to follow", "00A4000C023F00", new String[] {"9000"}, "9000",
            new String[] {"00A4000C023F00"}),
        Arguments.of("61xx: GET RESPONSE with Le = xx", "0084000000", new String[] {"6108", "0102030405060708 9000"},
            "0102030405060708 9000", new String[] {"0084000000", "00C0000008"}),
        Arguments.of("6100 asks for 256 bytes", "00B0000000", new String[] {"6100", "AA 9000"}, "AA 9000",
            new String[] {"00B0000000", "00C0000000"}),
        Arguments.of("data before 61xx is joined in front", "00B0000000",
            new String[] {"1122 6102", "3344 6101", "55 6A82"}, "1122 3344 55 6A82",
            new String[] {"00B0000000", "00C0000002", "00C0000001"}),
        Arguments.of("6Cxx after case 2: sent again with Le = xx", "00B0000010", new String[] {"6C04", "01020304 9000"},
            "01020304 9000", new String[] {"00B0000010", "00B0000004"}),
        Arguments.of("6Cxx after case 4: the Le changes, the data stays", "00CA000002AABB00",
            new String[] {"6C03", "010203 9000"}, "010203 9000", new String[] {"00CA000002AABB00", "00CA000002AABB03"}),
        Arguments.of("a second 6Cxx is returned as it is", "00B0000010", new String[] {"6C04", "6C05"}, "6C05",
            new String[] {"00B0000010", "00B0000004"}),
        Arguments.of("6Cxx after case 1 is not a re-send", "00440000", new String[] {"6C04"}, "6C04",
            new String[] {"00440000"}),
        Arguments.of("6Cxx after case 3 is not a re-send", "00D6000002AABB", new String[] {"6C04"}, "6C04",
            new String[] {"00D6000002AABB"}),
        Arguments.of("6Cxx after an extended Le is not a re-send", "00B00000000100", new String[] {"6C04"}, "6C04",
            new String[] {"00B00000000100"}),
        Arguments.of("6Cxx with data is no re-send request", "00B0000010", new String[] {"01 6C04"}, "01 6C04",
            new String[] {"00B0000010"}),
        Arguments.of("GET RESPONSE answered 6Cxx is sent again", "0084000000", new String[] {"6108", "6C04", "01020304 9000"},
            "01020304 9000", new String[] {"0084000000", "00C0000008", "00C0000004"}),
        Arguments.of("GET RESPONSE on channel 5 goes on its plain class", "1884000000", new String[] {"6102", "0102 9000"},
            "0102 9000", null));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("chains")
  void followsTheStatusWords(String name, String command, String[] answers, String returned, String[] seen)
      throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("T=1");
    byte[][] queued = Arrays.stream(answers).map(FakeService::hex).toArray(byte[][]::new);
    byte[] response;
    if (seen == null) {
      // On channel 5, with chaining and secure messaging in the command's class byte.
      service.answers(hex("05 9000"));
      javax.smartcardio.CardChannel channel = openChannel(service, card, 5);
      service.answers(queued);
      response = channel.transmit(new CommandAPDU(hex(command))).getBytes();
      List<String> sent = service.sent().stream().map(FakeService::hex).collect(Collectors.toList());
      assertEquals(Arrays.asList("0070000001", "7184000000", "41C0000002"), sent);
    } else {
      service.answers(queued);
      response = card.getBasicChannel().transmit(new CommandAPDU(hex(command))).getBytes();
      assertEquals(Arrays.asList(seen).stream().map(s -> s.replace(" ", "")).collect(Collectors.toList()),
          service.sent().stream().map(FakeService::hex).collect(Collectors.toList()));
    }
    assertArrayEquals(hex(returned), response);
  }

  private static javax.smartcardio.CardChannel openChannel(FakeService service, Card card, int number)
      throws CardException {
    javax.smartcardio.CardChannel channel = card.openLogicalChannel();
    assertEquals(number, channel.getChannelNumber());
    return channel;
  }

  @Test
  void aChainThatDoesNotEndIsCutOffAfterItsBound() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    byte[][] endless = new byte[Apdus.MAX_GET_RESPONSE + 5][];
    Arrays.fill(endless, hex("01 6101"));
    service.answers(endless);
    CardException e = assertThrows(CardException.class,
        () -> card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000000"))));
    assertTrue(e.getMessage().contains("after " + Apdus.MAX_GET_RESPONSE + " GET RESPONSE"), e.getMessage());
    assertEquals(1 + Apdus.MAX_GET_RESPONSE, service.calls("SCardTransmit"));
  }

  /** A card that dies during GET RESPONSE: the data before it is no answer, whatever its length. */
  @Test
  void aChainWhoseLastAnswerHasNoStatusWordFails() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("T=1");
    for (String last : new String[] {"", "AA"}) {
      service.answers(hex("11223344 6102"), hex(last));
      CardException e = assertThrows(CardException.class,
          () -> card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000000"))));
      assertEquals("transmit() failed: the answer has " + last.length() / 2 + " bytes, no status word", e.getMessage());
    }
    assertEquals(4, service.calls("SCardTransmit"));
  }

  @Test
  void aJoinedAnswerMayExceedOneLibraryAnswer() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    List<byte[]> answers = new ArrayList<>();
    byte[] part = new byte[256 + 2];
    for (int i = 0; i < 256; i++) part[i] = (byte) i;
    part[256] = 0x61;
    for (int i = 0; i < 10; i++) answers.add(part.clone());
    answers.add(hex("9000"));
    service.answers(answers.toArray(new byte[0][]));
    ResponseAPDU r = card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000000")));
    assertEquals(2560, r.getData().length);
    assertEquals(0x9000, r.getSW());
    assertEquals((byte) 255, r.getData()[2559]);
  }

  @Test
  void eachProtocolsPropertyLeavesItsStatusWordsToTheCaller() throws Exception {
    FakeService service = FakeService.start();
    System.setProperty(TalvoricProvider.T1_GET_RESPONSE_PROPERTY, "false");
    Card t1 = service.terminal(FakeService.READER).connect("*");
    service.answers(hex("6108"));
    assertArrayEquals(hex("6108"), t1.getBasicChannel().transmit(new CommandAPDU(hex("0084000000"))).getBytes());
    service.answers(hex("6C08"));
    assertArrayEquals(hex("6C08"), t1.getBasicChannel().transmit(new CommandAPDU(hex("0084000010"))).getBytes());
    assertEquals(2, service.calls("SCardTransmit"));
    t1.disconnect(false);

    // T=0 is not touched by the T=1 property.
    service.fake.set("out.activeProtocol", 1);
    Card t0 = service.terminal(FakeService.READER).connect("T=0");
    service.answers(hex("6101"), hex("AA9000"));
    assertArrayEquals(hex("AA9000"), t0.getBasicChannel().transmit(new CommandAPDU(hex("0084000000"))).getBytes());
  }

  @Test
  void t0SendsCase4WithoutLeAndRefusesExtendedLengths() throws Exception {
    FakeService service = FakeService.start();
    service.fake.set("out.activeProtocol", 1);
    Card card = service.terminal(FakeService.READER).connect("T=0");
    assertEquals("T=0", card.getProtocol());
    service.answers(hex("6102"), hex("0102 9000"));
    ResponseAPDU r = card.getBasicChannel().transmit(new CommandAPDU(hex("00CA000002AABB00")));
    assertArrayEquals(hex("0102 9000"), r.getBytes());
    assertEquals(Arrays.asList("00CA000002AABB", "00C0000002"),
        service.sent().stream().map(FakeService::hex).collect(Collectors.toList()));
    CardException e = assertThrows(CardException.class,
        () -> card.getBasicChannel().transmit(new CommandAPDU(hex("00B00000000100"))));
    assertEquals("Extended length forms not supported for T=0", e.getMessage());
    assertEquals(2, service.calls("SCardTransmit"));
  }
}
