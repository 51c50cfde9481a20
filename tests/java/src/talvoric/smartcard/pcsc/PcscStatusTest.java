package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/** SCardStatus: its buffers, the ATR's length, and the order in which it writes its arrays. */
class PcscStatusTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindFull();
  }

  static Stream<Arguments> atrLengths() {
    int buffer = Bridge.atrBuffer();
    // reported length, length of the result: never past the ATR buffer
    return Stream.of(
        Arguments.of(0, 0), Arguments.of(11, 11), Arguments.of(buffer, buffer),
        Arguments.of(buffer + 1, buffer), Arguments.of(2000, buffer));
  }

  @ParameterizedTest(name = "reported {0}")
  @MethodSource("atrLengths")
  void theAtrHasTheReportedLengthWithinItsBuffer(int reported, int expected) throws Exception {
    byte[] atr = Bridge.pattern(Bridge.atrBuffer());
    fake.setBytes("out.atr", atr).set("out.atrLen", reported);
    assertArrayEquals(Arrays.copyOf(atr, expected), Pcsc.SCardStatus(0x5678, new long[1], new long[1]));
    assertEquals(200, fake.get("in.readerNameLenIn"), "reader-name buffer offered");
    assertEquals(Bridge.atrBuffer(), fake.get("in.atrLenIn"), "ATR buffer offered");
  }

  static Stream<Arguments> outArrays() {
    return Stream.of(
        // state length, protocol length (-1: null), exception, calls made, state, protocol after
        // The protocol is written first: it stays written when the state array is empty.
        Arguments.of(0, 1, "java.lang.ArrayIndexOutOfBoundsException", 1, new long[0], new long[] {2}),
        Arguments.of(1, 0, "java.lang.ArrayIndexOutOfBoundsException", 1, Bridge.sentinel(1), new long[0]),
        Arguments.of(-1, 1, "java.lang.NullPointerException", 0, null, Bridge.sentinel(1)),
        Arguments.of(1, -1, "java.lang.NullPointerException", 0, Bridge.sentinel(1), null));
  }

  @ParameterizedTest(name = "state[{0}] protocol[{1}]")
  @MethodSource("outArrays")
  void unusableOutArrays(
      int stateLength, int protocolLength, String exception, long calls, long[] stateAfter, long[] protocolAfter) {
    long[] state = stateLength < 0 ? null : Bridge.sentinel(stateLength);
    long[] protocol = protocolLength < 0 ? null : Bridge.sentinel(protocolLength);
    Throwable e = assertThrows(Throwable.class, () -> Pcsc.SCardStatus(0x5678, state, protocol));
    // The JVM's own exception, no link error raised over it.
    assertEquals(exception, e.getClass().getName());
    assertEquals(calls, fake.get("calls.SCardStatus"));
    assertArrayEquals(stateAfter, state, "state");
    assertArrayEquals(protocolAfter, protocol, "protocol");
  }

  @Test
  void theLinuxBuildHasNoGetAttribNative() {
    assumeFalse(Bridge.isWindows());
    UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> Pcsc.SCardGetAttrib(0x5678, 0x90300));
    // The JVM found no native to call; the bridge raised nothing of its own.
    assertNotEquals(Bridge.missing("SCardGetAttrib"), e.getMessage());
    assertTrue(e.getMessage().contains("Pcsc.SCardGetAttrib"), e.getMessage());
    assertEquals(0, fake.get("calls.total"));
  }
}
