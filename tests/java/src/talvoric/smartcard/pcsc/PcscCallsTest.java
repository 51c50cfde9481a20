package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.text.ParseException;
import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * The PcscCalls natives bound to the full fake library: what each passes to the library, what
 * comes back, the arguments refused before the library is called, and PC/SC failures as
 * ParseException(function name, code).
 */
class PcscCallsTest {
  static final int REMOVED_CARD = 0x80100069;
  static final int NO_READERS = 0x8010002E;
  static final int SHARING_VIOLATION = 0x8010000B;
  static final byte[] COMMAND = {0x00, (byte) 0xB0, 0x00, 0x00, 0x00, 0x20, 0x00};

  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindCallsFull();
  }

  static ParseException assertParseException(String function, int code, Executable call) {
    ParseException e = assertThrows(ParseException.class, call);
    assertEquals(function, e.getMessage());
    assertEquals(code, e.getErrorOffset());
    return e;
  }

  // --- Every call's failure: the library's code as a ParseException named for the function.

  interface Call {
    void run() throws Exception;
  }

  static Stream<Arguments> failures() {
    return Stream.of(
        Arguments.of("SCardEstablishContext", (Call) PcscCalls::establishContext),
        Arguments.of("SCardReleaseContext", (Call) () -> PcscCalls.releaseContext(0x1234)),
        Arguments.of("SCardListReaders", (Call) () -> PcscCalls.listReaders(0x1234)),
        Arguments.of("SCardConnect", (Call) () -> PcscCalls.connect(0x1234, "Fake Reader 0", 2, 3, new int[1])),
        Arguments.of("SCardReconnect", (Call) () -> PcscCalls.reconnect(0x5678, 2, 3, 1)),
        Arguments.of("SCardDisconnect", (Call) () -> PcscCalls.disconnect(0x5678, 0)),
        Arguments.of("SCardBeginTransaction", (Call) () -> PcscCalls.beginTransaction(0x5678)),
        Arguments.of("SCardEndTransaction", (Call) () -> PcscCalls.endTransaction(0x5678, 0)),
        Arguments.of("SCardStatus", (Call) () -> PcscCalls.status(0x5678, new int[2])),
        Arguments.of("SCardTransmit", (Call) () -> PcscCalls.transmit(0x5678, 2, COMMAND, 258)),
        Arguments.of("SCardControl", (Call) () -> PcscCalls.control(0x5678, 0x42000C00, COMMAND, 258)),
        Arguments.of("SCardGetAttrib", (Call) () -> PcscCalls.getAttrib(0x5678, 0x90303)),
        Arguments.of("SCardCancel", (Call) () -> PcscCalls.cancel(0x1234)),
        Arguments.of("SCardGetStatusChange", (Call) () -> PcscCalls.getStatusChange(
            0x1234, 0, new String[] {"Fake Reader 0"}, new int[1], new int[1], null)));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("failures")
  void aFailureIsTheCodeAsParseException(String function, Call call) {
    String key = function.equals("SCardListReaders") ? "rv.SCardListReaders.fill" : "rv." + function;
    fake.set(key, REMOVED_CARD & 0xFFFFFFFFL);
    assertParseException(function, REMOVED_CARD, call::run);
    assertEquals(1, fake.get("calls." + function));
  }

  // --- Context and reader list.

  @Test
  void establishAndReleaseAContext() throws Exception {
    fake.set("out.context", 0x8000000100000002L);
    long context = PcscCalls.establishContext();
    assertEquals(Bridge.handle(0x8000000100000002L), context);
    assertEquals(Bridge.isWindows() ? 0 : 2, fake.get("in.scope"), "user scope on Windows, system on Linux");
    PcscCalls.releaseContext(context);
    assertEquals(Bridge.handle(0x8000000100000002L), fake.get("in.context"));
  }

  static Stream<Arguments> readerLists() {
    StringBuilder many = new StringBuilder();
    String[] manyNames = new String[300];
    for (int i = 0; i < manyNames.length; i++) {
      manyNames[i] = "Reader with a long name for a long list " + i;
      many.append(manyNames[i]).append('\0');
    }
    return Stream.of(
        Arguments.of("one", "Fake Reader 0\0\0", new String[] {"Fake Reader 0"}),
        Arguments.of("three", "A\0Bb\0Ccc\0\0", new String[] {"A", "Bb", "Ccc"}),
        Arguments.of("withoutTheListsEnd", "A\0B\0", new String[] {"A", "B"}),
        Arguments.of("emptyList", "\0", new String[0]),
        // 13 KiB: beyond the stack buffer, asked for its size and read on the heap.
        Arguments.of("large", many + "\0", manyNames));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("readerLists")
  void listReadersGivesTheNames(String name, String list, String[] expected) throws Exception {
    fake.setBytes("out.readers", list.getBytes("UTF-8"));
    assertArrayEquals(expected, PcscCalls.listReaders(0x1234));
    assertEquals(Bridge.handle(0x1234), fake.get("in.context"));
  }

  @Test
  void noReadersIsAnEmptyList() throws Exception {
    fake.set("rv.SCardListReaders.fill", NO_READERS & 0xFFFFFFFFL);
    assertArrayEquals(new String[0], PcscCalls.listReaders(0x1234));
  }

  @Test
  void aListLongerThanReportedIsCutAndOneReportedLongerThanOfferedIsNeverReadPast() throws Exception {
    fake.setBytes("out.readers", "Reader A\0Reader B\0\0".getBytes("UTF-8"));
    fake.set("out.readers.fillLen", 9);
    assertArrayEquals(new String[] {"Reader A"}, PcscCalls.listReaders(0x1234));
    // Claimed: 1 MiB in every buffer it is given; the bridge asks for the size (19 bytes) and
    // reads no more than those.
    fake.set("out.readers.fillLen", 1 << 20);
    assertArrayEquals(new String[] {"Reader A", "Reader B"}, PcscCalls.listReaders(0x1234));
    assertEquals(0, fake.get("in.readers.queryBuf"), "the size was asked for");
  }

  @Test
  void aListThatNeverFitsIsTheLibrarysCode() {
    fake.set("rv.SCardListReaders.fill", 0x80100008L);
    assertParseException("SCardListReaders", 0x80100008, () -> PcscCalls.listReaders(0x1234));
    assertEquals(3, fake.get("calls.SCardListReaders"), "stack buffer, size query, buffer of that size");
  }

  // --- Connection and transactions.

  @Test
  void connectPassesEverythingAndReportsTheProtocol() throws Exception {
    fake.set("out.card", 0x8000000100000002L).set("out.activeProtocol", 0x10000);
    int[] protocol = {-7, -7};
    long card = PcscCalls.connect(0x1234, "Fake Reader 0", 2, 0x80000003, protocol);
    assertEquals(Bridge.handle(0x8000000100000002L), card);
    assertArrayEquals(new int[] {0x10000, -7}, protocol, "element 0 only");
    assertEquals("Fake Reader 0", fake.getString("in.reader"));
    assertEquals(2, fake.get("in.shareMode"));
    assertEquals(0x80000003L, fake.get("in.preferredProtocols"), "all 32 bits, unsigned");
  }

  @Test
  void aFailedConnectLeavesTheArray() {
    fake.set("rv.SCardConnect", SHARING_VIOLATION & 0xFFFFFFFFL);
    int[] protocol = {-7};
    assertParseException("SCardConnect", SHARING_VIOLATION,
        () -> PcscCalls.connect(0x1234, "Fake Reader 0", 1, 2, protocol));
    assertArrayEquals(new int[] {-7}, protocol);
  }

  static Stream<Arguments> refusedConnects() {
    return Stream.of(
        Arguments.of(NullPointerException.class, "Fake Reader 0", null),
        Arguments.of(IllegalArgumentException.class, "Fake Reader 0", new int[0]),
        Arguments.of(NullPointerException.class, null, new int[1]),
        // U+0000 would end the name early inside the library: another reader's name.
        Arguments.of(IllegalArgumentException.class, "Fake Reader 0\0evil", new int[1]));
  }

  @ParameterizedTest(name = "{0} for {1}")
  @MethodSource("refusedConnects")
  void connectRefusesBeforeConnecting(Class<? extends Throwable> expected, String reader, int[] protocol) {
    assertThrows(expected, () -> PcscCalls.connect(0x1234, reader, 2, 3, protocol));
    assertEquals(0, fake.get("calls.SCardConnect"));
  }

  @Test
  void reconnectDisconnectAndTransactionsPassTheirValues() throws Exception {
    fake.set("out.activeProtocol", 1);
    assertEquals(1, PcscCalls.reconnect(0x5678, 1, 3, 2));
    assertEquals(Bridge.handle(0x5678), fake.get("in.card"));
    assertEquals(1, fake.get("in.shareMode"));
    assertEquals(3, fake.get("in.preferredProtocols"));
    assertEquals(2, fake.get("in.initialization"));
    PcscCalls.beginTransaction(0x5679);
    assertEquals(Bridge.handle(0x5679), fake.get("in.card"));
    PcscCalls.endTransaction(0x567A, 1);
    assertEquals(1, fake.get("in.disposition"));
    PcscCalls.disconnect(0x567B, 3);
    assertEquals(Bridge.handle(0x567B), fake.get("in.card"));
    assertEquals(3, fake.get("in.disposition"));
  }

  // --- Status.

  @Test
  void statusGivesAllOfTheStateTheProtocolAndTheAtr() throws Exception {
    fake.set("out.state", 0x10034).set("out.protocol", 2);
    int[] stateAndProtocol = {-7, -7, -7};
    byte[] atr = PcscCalls.status(0x5678, stateAndProtocol);
    assertEquals("3B9513810180 73FF01000B".replace(" ", ""), Bridge.hex(atr));
    assertArrayEquals(new int[] {0x10034, 2, -7}, stateAndProtocol);
    assertEquals(0, fake.get("in.readerNameLenIn"), "no name asked for");
    assertEquals(Bridge.callsAtrBuffer(), fake.get("in.atrLenIn"));
  }

  @ParameterizedTest(name = "reported {0}")
  @ValueSource(longs = {37, 100, 0xFFFFFFFFL})
  void anAtrReportedLongerThanItsBufferIsCut(long reported) throws Exception {
    byte[] written = Bridge.pattern(40);
    fake.setBytes("out.atr", written).set("out.atrLen", reported);
    byte[] atr = PcscCalls.status(0x5678, new int[2]);
    assertArrayEquals(Arrays.copyOf(written, Bridge.callsAtrBuffer()), atr);
  }

  @Test
  void statusRefusesAShortArrayBeforeCalling() {
    assertThrows(NullPointerException.class, () -> PcscCalls.status(0x5678, null));
    assertThrows(IllegalArgumentException.class, () -> PcscCalls.status(0x5678, new int[1]));
    assertEquals(0, fake.get("calls.SCardStatus"));
  }

  // --- Transmit and control: receive areas of the caller's size.

  @ParameterizedTest(name = "protocol {0}")
  @ValueSource(ints = {1, 2, 4, 0x10000, 3, -1})
  void transmitBuildsTheSendPciFromTheProtocol(int protocol) throws Exception {
    byte[] command = COMMAND.clone();
    fake.setBytes("out.sendOverwrite", new byte[] {(byte) 0xEE, (byte) 0xEE});
    assertArrayEquals(new byte[] {(byte) 0x90, 0x00}, PcscCalls.transmit(0x5678, protocol, command, 258));
    assertEquals(protocol & 0xFFFFFFFFL, fake.get("in.sendPciProtocol"));
    assertEquals(2L * (Bridge.isWindows() ? 4 : Bridge.pcscLiteLongBytes()), fake.get("in.sendPciLength"));
    assertEquals(0, fake.get("in.recvPci"), "no receive PCI");
    assertEquals(258, fake.get("in.recvLenIn"));
    assertEquals(Bridge.hex(COMMAND), Bridge.hex(fake.getBytes("in.send")));
    assertArrayEquals(COMMAND, command, "what the library wrote into the command stays there");
  }

  static Stream<Arguments> answerSizes() {
    // answer bytes, receive area
    return Stream.of(
        Arguments.of(2, 2), Arguments.of(2000, 8194), Arguments.of(2002, 2002), Arguments.of(8192, 8194),
        Arguments.of(8194, 8194), Arguments.of(8195, 65538), Arguments.of(32770, 32770),
        Arguments.of(65538, 65538), Arguments.of(0, 258));
  }

  @ParameterizedTest(name = "{0} bytes into {1}")
  @MethodSource("answerSizes")
  void answersComeBackWhole(int answer, int area) throws Exception {
    byte[] response = Bridge.pattern(answer);
    fake.setBytes("out.recv", response).setBytes("out.control", response);
    assertArrayEquals(response, PcscCalls.transmit(0x5678, 2, COMMAND, area));
    assertEquals(area, fake.get("in.recvLenIn"));
    assertArrayEquals(response, PcscCalls.control(0x5678, 0x42000C00, COMMAND, area));
    assertEquals(area, fake.get("in.controlRecvLen"));
  }

  @ParameterizedTest(name = "area {0}")
  @ValueSource(ints = {258, 8194, 8195, 65538})
  void anAnswerReportedLongerThanTheAreaIsNeverReadPast(int area) throws Exception {
    // The library writes what fits and reports the whole answer.
    byte[] response = Bridge.pattern(area + 100);
    fake.setBytes("out.recv", response).setBytes("out.control", response);
    assertArrayEquals(Arrays.copyOf(response, area), PcscCalls.transmit(0x5678, 2, COMMAND, area));
    assertArrayEquals(Arrays.copyOf(response, area), PcscCalls.control(0x5678, 0x42000C00, COMMAND, area));
    fake.set("out.recvLen", 0xFFFFFFFFL).set("out.controlLen", 0xFFFFFFFFL);
    assertEquals(area, PcscCalls.transmit(0x5678, 2, COMMAND, area).length);
    assertEquals(area, PcscCalls.control(0x5678, 0x42000C00, COMMAND, area).length);
  }

  @ParameterizedTest(name = "area {0}")
  @ValueSource(ints = {Integer.MIN_VALUE, -1, 0, 1, 65539, Integer.MAX_VALUE})
  void transmitRefusesAnAreaOutsideItsRange(int area) {
    assertThrows(IllegalArgumentException.class, () -> PcscCalls.transmit(0x5678, 2, COMMAND, area));
    assertEquals(0, fake.get("calls.SCardTransmit"));
  }

  @ParameterizedTest(name = "area {0}")
  @ValueSource(ints = {Integer.MIN_VALUE, -1, 65539})
  void controlRefusesAnAreaOutsideItsRange(int area) {
    assertThrows(IllegalArgumentException.class, () -> PcscCalls.control(0x5678, 1, COMMAND, area));
    assertEquals(0, fake.get("calls.SCardControl"));
  }

  @Test
  void controlPassesTheCodeAndTakesAnEmptyCommandAndArea() throws Exception {
    fake.setBytes("out.control", new byte[] {1, 2, 3});
    assertArrayEquals(new byte[0], PcscCalls.control(0x5678, 0x80000001, new byte[0], 0));
    assertEquals(0x80000001L, fake.get("in.controlCode"));
    assertEquals(0, fake.get("in.sendLen"));
    assertEquals(0, fake.get("in.controlRecvLen"));
  }

  @Test
  void nullCommandsAreRefused() {
    assertThrows(NullPointerException.class, () -> PcscCalls.transmit(0x5678, 2, null, 258));
    assertThrows(NullPointerException.class, () -> PcscCalls.control(0x5678, 1, null, 258));
    assertEquals(0, fake.get("calls.total"));
  }

  // --- Attribute.

  @ParameterizedTest(name = "{0} bytes")
  @ValueSource(ints = {0, 4, 1024, 1025, 5000})
  void getAttribGivesTheValue(int length) throws Exception {
    byte[] value = Bridge.pattern(length);
    fake.setBytes("out.attr", value);
    assertArrayEquals(value, PcscCalls.getAttrib(0x5678, 0x7A007));
    assertEquals(0x7A007, fake.get("in.attrId"));
    assertEquals(Bridge.handle(0x5678), fake.get("in.card"));
  }
}
