package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static talvoric.smartcard.provider.FakeService.hex;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.List;
import java.util.stream.Stream;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardException;
import javax.smartcardio.CommandAPDU;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Logical channels against the fake: the class byte of every form on channels 0 to 19, MANAGE
 * CHANNEL to open and close them, the commands the API refuses, and transmit's ByteBuffer rules.
 */
@ExtendWith(DroppedCards.class)
class ChannelTest {
  private static CardChannel channel(FakeService service, Card card, int number) throws CardException {
    if (number == 0) return card.getBasicChannel();
    service.answers(new byte[] {(byte) number, (byte) 0x90, 0});
    CardChannel channel = card.openLogicalChannel();
    assertEquals(number, channel.getChannelNumber());
    return channel;
  }

  private static byte[] last(FakeService service) {
    List<byte[]> sent = service.sent();
    return sent.get(sent.size() - 1);
  }

  /** Channel, the command's CLA, and the CLA the card sees (null: refused). */
  static Stream<Arguments> classBytes() {
    return Stream.of(
        Arguments.of(0, 0x00, 0x00), Arguments.of(0, 0x03, 0x00), Arguments.of(2, 0x00, 0x02),
        Arguments.of(3, 0x10, 0x13), // chaining kept
        Arguments.of(1, 0x0C, 0x0D), // secure messaging kept in b4b3
        Arguments.of(1, 0x04, 0x05),
        Arguments.of(2, 0x48, 0x02), // from the further form: channel 12 becomes 2
        Arguments.of(2, 0x60, 0x0A), // its b6 secure messaging becomes b4b3 = 10
        Arguments.of(3, 0x70, 0x1B),
        Arguments.of(4, 0x00, 0x40), Arguments.of(4, 0x10, 0x50), Arguments.of(4, 0x08, 0x60),
        Arguments.of(4, 0x04, 0x40), // proprietary secure messaging: not indicated there
        Arguments.of(4, 0x0C, null), // an authenticated header has no form on 4 to 19
        Arguments.of(19, 0x00, 0x4F), Arguments.of(19, 0x18, 0x7F), Arguments.of(7, 0x4F, 0x43),
        Arguments.of(5, 0x80, 0x80), Arguments.of(0, 0xA4, 0xA4), // proprietary classes go as they are
        Arguments.of(2, 0x20, 0x20), Arguments.of(9, 0x3F, 0x3F)); // and so do the reserved ones
  }

  @ParameterizedTest(name = "channel {0}, CLA {1} -> {2}")
  @MethodSource("classBytes")
  void writesTheChannelIntoTheClassByte(int number, int cla, Integer expected) throws Exception {
    FakeService service = FakeService.start();
    CardChannel channel = channel(service, service.terminal(FakeService.READER).connect("*"), number);
    long before = service.calls("SCardTransmit");
    CommandAPDU command = new CommandAPDU(cla, 0xB0, 0, 0, 4);
    if (expected == null) {
      assertThrows(IllegalArgumentException.class, () -> channel.transmit(command));
      assertEquals(before, service.calls("SCardTransmit"));
      return;
    }
    channel.transmit(command);
    byte[] sent = last(service);
    assertEquals(expected.intValue(), sent[0] & 0xFF);
    assertArrayEquals(hex("B0000004"), java.util.Arrays.copyOfRange(sent, 1, 5));
  }

  /** The card's answer to MANAGE CHANNEL open, and the channel (or 0: a CardException). */
  static Stream<Arguments> openAnswers() {
    return Stream.of(
        Arguments.of("019000", 1), Arguments.of("139000", 19), Arguments.of("009000", 0), Arguments.of("149000", 0),
        Arguments.of("6D00", 0), Arguments.of("01 6200", 0), Arguments.of("0102 9000", 0));
  }

  @ParameterizedTest(name = "{0} -> channel {1}")
  @MethodSource("openAnswers")
  void opensTheChannelTheCardNames(String answer, int expected) throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    service.answers(hex(answer));
    if (expected == 0) {
      CardException e = assertThrows(CardException.class, card::openLogicalChannel);
      assertTrue(e.getMessage().startsWith("openLogicalChannel() failed"), e.getMessage());
    } else {
      assertEquals(expected, card.openLogicalChannel().getChannelNumber());
    }
    assertArrayEquals(hex("0070000001"), last(service));
  }

  @Test
  void closingAChannelSendsManageChannelOnItAndEndsIt() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    for (int number : new int[] {1, 5}) {
      CardChannel channel = channel(service, card, number);
      service.answers(hex("9000"));
      channel.close();
      assertArrayEquals(new byte[] {Apdus.plainClass(number), 0x70, (byte) 0x80, (byte) number}, last(service));
      long calls = service.calls("SCardTransmit");
      channel.close();
      assertEquals(calls, service.calls("SCardTransmit"), "a second close sends nothing");
      assertThrows(IllegalStateException.class, channel::getChannelNumber);
      assertThrows(IllegalStateException.class, () -> channel.transmit(new CommandAPDU(0, 0xB0, 0, 0, 1)));
    }
    CardChannel refused = channel(service, card, 2);
    service.answers(hex("6A81"));
    assertThrows(CardException.class, refused::close);
    assertThrows(IllegalStateException.class, refused::getChannelNumber, "closed whatever the card said");
    assertThrows(IllegalStateException.class, () -> card.getBasicChannel().close());
  }

  @Test
  void manageChannelGoesOnlyThroughTheApi() throws Exception {
    FakeService service = FakeService.start();
    CardChannel basic = service.terminal(FakeService.READER).connect("*").getBasicChannel();
    for (String command : new String[] {"00700000 01", "01708001", "40700000"}) {
      IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
          () -> basic.transmit(new CommandAPDU(hex(command))));
      assertTrue(e.getMessage().contains("openLogicalChannel"), e.getMessage());
    }
    assertEquals(0, service.calls("SCardTransmit"));
    basic.transmit(new CommandAPDU(hex("80700000")));
    assertEquals(1, service.calls("SCardTransmit"), "INS 70 of a proprietary class is an ordinary command");
  }

  /** A refused ByteBuffer transmit: what it is given, the exception, and no library call. */
  static Stream<Arguments> refusedBuffers() {
    ByteBuffer shared = ByteBuffer.allocate(300);
    return Stream.of(
        Arguments.of("the same buffer", shared, shared, IllegalArgumentException.class),
        Arguments.of("a read-only response", ByteBuffer.wrap(hex("0084000008")),
            ByteBuffer.allocate(300).asReadOnlyBuffer(), ReadOnlyBufferException.class),
        Arguments.of("257 bytes of response space", ByteBuffer.wrap(hex("0084000008")), ByteBuffer.allocate(257),
            IllegalArgumentException.class),
        Arguments.of("three command bytes", ByteBuffer.wrap(hex("008400")), ByteBuffer.allocate(300),
            IllegalArgumentException.class),
        Arguments.of("a null command", null, ByteBuffer.allocate(300), NullPointerException.class),
        Arguments.of("MANAGE CHANNEL", ByteBuffer.wrap(hex("0070000001")), ByteBuffer.allocate(300),
            IllegalArgumentException.class));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("refusedBuffers")
  void refusesBadBuffersBeforeSending(String name, ByteBuffer command, ByteBuffer response,
      Class<? extends Throwable> expected) throws Exception {
    FakeService service = FakeService.start();
    CardChannel basic = service.terminal(FakeService.READER).connect("*").getBasicChannel();
    int commandPosition = command == null ? 0 : command.position();
    int responsePosition = response.position();
    assertThrows(expected, () -> basic.transmit(command, response));
    assertEquals(0, service.calls("SCardTransmit"));
    if (command != null && command != response) assertEquals(commandPosition, command.position());
    assertEquals(responsePosition, response.position());
  }

  @Test
  void aBufferTransmitConsumesTheCommandAndFillsTheResponse() throws Exception {
    FakeService service = FakeService.start();
    Card card = service.terminal(FakeService.READER).connect("*");
    CardChannel channel = channel(service, card, 2);
    ByteBuffer command = ByteBuffer.allocate(16);
    command.put(hex("FFFF 0084000008")).flip().position(2);
    ByteBuffer response = ByteBuffer.allocate(Channel.MIN_RESPONSE_SPACE + 10);
    response.position(10);
    service.answers(hex("0102030405060708 9000"));
    assertEquals(10, channel.transmit(command, response));
    assertEquals(command.limit(), command.position());
    assertEquals(20, response.position());
    assertArrayEquals(hex("FFFF 0084000008"), java.util.Arrays.copyOf(command.array(), 7), "the caller's bytes stay");
    assertArrayEquals(hex("0284000008"), last(service), "the card got them on channel 2");
    assertArrayEquals(hex("0102030405060708 9000"), java.util.Arrays.copyOfRange(response.array(), 10, 20));
  }

  @Test
  void anAnswerLargerThanTheSpaceLeftIsACardException() throws Exception {
    FakeService service = FakeService.start();
    CardChannel basic = service.terminal(FakeService.READER).connect("*").getBasicChannel();
    byte[] part = new byte[302];
    part[300] = 0x61;
    service.answers(part, hex("9000"));
    ByteBuffer command = ByteBuffer.wrap(hex("00B0000000"));
    ByteBuffer response = ByteBuffer.allocate(Channel.MIN_RESPONSE_SPACE);
    CardException e = assertThrows(CardException.class, () -> basic.transmit(command, response));
    assertNotNull(e.getMessage());
    assertEquals(command.limit(), command.position(), "the command was sent");
    assertEquals(0, response.position());
  }
}
