package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static talvoric.smartcard.pcsc.Bridge.RECEIVE_BUFFER;
import static talvoric.smartcard.pcsc.Bridge.assertLinkError;

import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import talvoric.smartcard.test.FakeLibrary;

/** SCardTransmit and SCardControl: the protocol table, the receive area, the command array. */
class PcscExchangeTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindFull();
  }

  @AfterEach
  void rebindFull() {
    Bridge.bindFull();
  }

  static final byte[] COMMAND = {0x00, (byte) 0xB0, 0x00, 0x00, (byte) 0xFF};

  static Stream<Arguments> protocols() {
    long raw = Bridge.rawProtocol();
    long otherRaw = Bridge.isWindows() ? 4 : 0x10000;
    return Stream.of(
        // protocol value, structure the library receives (1 T0, 2 T1, 3 raw), or the code of
        // "SCardTransmit illegal prot" when null
        Arguments.of(1L, 1, null),
        Arguments.of(2L, 2, null),
        Arguments.of(raw, 3, null),
        Arguments.of(otherRaw, null, (int) otherRaw),
        Arguments.of(0L, null, 0),
        Arguments.of(3L, null, 3),
        Arguments.of(8L, null, 8),
        // Any upper bit makes a value illegal; the code is its low 32 bits.
        Arguments.of(0x100000002L, null, 2),
        Arguments.of(0x8000000000000001L, null, 1),
        Arguments.of(raw | 0x100000000L, null, (int) raw),
        Arguments.of(0xFFFFFFFFL, null, -1),
        Arguments.of(-1L, null, -1));
  }

  @ParameterizedTest(name = "protocol {0}")
  @MethodSource("protocols")
  void theProtocolChoosesTheStructure(long protocol, Integer structure, Integer illegalCode) throws Exception {
    byte[] command = COMMAND.clone();
    if (structure != null) {
      assertArrayEquals(new byte[] {(byte) 0x90, 0x00}, Pcsc.SCardTransmit(0x5678, protocol, command));
      assertEquals((long) structure, fake.get("in.sendPci"));
      assertEquals(0, fake.get("in.recvPci"), "pioRecvPci is null");
      assertEquals(RECEIVE_BUFFER, fake.get("in.recvLenIn"), "receive length offered");
      assertEquals(Bridge.hex(COMMAND), Bridge.hex(fake.getBytes("in.send")));
      assertEquals(COMMAND.length, fake.get("in.sendLen"));
    } else {
      ParseException e = assertThrows(ParseException.class, () -> Pcsc.SCardTransmit(0x5678, protocol, command));
      assertEquals("SCardTransmit illegal prot", e.getMessage());
      assertEquals((int) illegalCode, e.getErrorOffset());
      assertEquals(0, fake.get("calls.SCardTransmit"), "nothing is sent");
    }
    assertArrayEquals(COMMAND, command);
  }

  interface Exchange {
    byte[] run(byte[] command) throws Exception;
  }

  private static Object[] exchange(String name, String response, String length, Exchange call) {
    return new Object[] {name, response, length, call};
  }

  static List<Object[]> exchanges() {
    return Arrays.asList(
        exchange("SCardTransmit", "out.recv", "out.recvLen", c -> Pcsc.SCardTransmit(0x5678, 2, c)),
        exchange("SCardControl", "out.control", "out.controlLen", c -> Pcsc.SCardControl(0x5678, 0x42000D48, c)));
  }

  static Stream<Arguments> receivedLengths() {
    List<Arguments> rows = new ArrayList<>();
    for (Object[] e : exchanges()) {
      // reported length, length of the result: never past the 2000-byte receive area
      for (int[] n : new int[][] {{0, 0}, {1, 1}, {2000, 2000}, {2001, 2000}, {5000, 2000}}) {
        rows.add(Arguments.of(e[0], e[1], e[2], e[3], n[0], n[1]));
      }
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0} reports {4}")
  @MethodSource("receivedLengths")
  void theResultHasTheReportedLengthWithinTheReceiveArea(
      String name, String responseKey, String lengthKey, Exchange call, int reported, int expected) throws Exception {
    byte[] response = Bridge.pattern(RECEIVE_BUFFER);
    fake.setBytes(responseKey, response).set(lengthKey, reported);
    assertArrayEquals(Arrays.copyOf(response, expected), call.run(COMMAND.clone()));
  }

  static Stream<Arguments> commands() {
    List<Arguments> rows = new ArrayList<>();
    for (Object[] e : exchanges()) {
      for (int length : new int[] {0, 5, 261, 4000}) rows.add(Arguments.of(e[0], e[3], length));
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0} with {2} command bytes")
  @MethodSource("commands")
  void theCommandIsSentWholeAndItsArrayNeverWritten(String name, Exchange call, int length) throws Exception {
    // The library writes into the send buffer; none of it may reach the Java array.
    byte[] overwrite = new byte[length];
    Arrays.fill(overwrite, (byte) 0xEE);
    fake.setBytes("out.sendOverwrite", overwrite);
    byte[] command = Bridge.pattern(length);
    call.run(command);
    assertArrayEquals(Bridge.pattern(length), command);
    assertEquals(Bridge.hex(Bridge.pattern(length)), Bridge.hex(fake.getBytes("in.send")));
    assertEquals(length, fake.get("in.sendLen"));
  }

  @Test
  void controlPassesTheWholeReceiveArea() throws Exception {
    fake.setBytes("out.control", new byte[] {1, 2, 3});
    assertArrayEquals(new byte[] {1, 2, 3}, Pcsc.SCardControl(0x5678, 0x42000D48, new byte[] {9}));
    assertEquals(RECEIVE_BUFFER, fake.get("in.controlRecvLen"), "cbRecvLength");
    assertEquals(0x42000D48, fake.get("in.controlCode"));
  }

  @ParameterizedTest
  @ValueSource(strings = {"SCardTransmit", "SCardControl"})
  void aNullCommandIsRefusedWithoutACall(String name) {
    assertThrows(
        NullPointerException.class,
        () -> {
          if (name.equals("SCardTransmit")) {
            Pcsc.SCardTransmit(0x5678, 2, null);
          } else {
            Pcsc.SCardControl(0x5678, 1, null);
          }
        });
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void aVariantWithoutT1LeavesT0FromItAndRawFromBefore() throws Exception {
    FakeLibrary variant = Bridge.lacking("g_rgSCardT1Pci").reset();
    assertLinkError(Bridge.missing("g_rgSCardT1Pci"), () -> Pcsc.initLib(variant.path));

    assertLinkError(Bridge.missing("g_rgSCardT1Pci"), () -> Pcsc.SCardTransmit(0x5678, 2, COMMAND.clone()));
    assertEquals(0, variant.get("calls.SCardTransmit") + fake.get("calls.SCardTransmit"), "nothing is sent");

    assertArrayEquals(new byte[] {(byte) 0x90, 0x00}, Pcsc.SCardTransmit(0x5678, 1, COMMAND.clone()));
    assertEquals(1, variant.get("in.sendPci"), "T=0 structure of the variant itself");

    Pcsc.SCardTransmit(0x5678, Bridge.rawProtocol(), COMMAND.clone());
    assertEquals(fake.get("pci.Raw"), variant.get("in.sendPciAddr"), "raw structure of the full library");
    assertEquals(0, fake.get("calls.SCardTransmit"), "the variant's SCardTransmit sends");
  }
}
