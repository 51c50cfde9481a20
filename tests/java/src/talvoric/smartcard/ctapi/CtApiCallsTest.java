package talvoric.smartcard.ctapi;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static talvoric.smartcard.ctapi.Slots.assertLinkError;
import static talvoric.smartcard.ctapi.Slots.filled;
import static talvoric.smartcard.ctapi.Slots.full;
import static talvoric.smartcard.ctapi.Slots.load;
import static talvoric.smartcard.ctapi.Slots.other;
import static talvoric.smartcard.ctapi.Slots.pattern;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * init, close and data against the fake CT-API library: the arguments it receives, the results
 * and bytes that come back, and every refusal. Slot 0 holds the full fake, slot 1 the other
 * file, slot 2 a library unloaded again; the rest are free.
 */
class CtApiCallsTest {
  static final byte SENTINEL = 0x5A;
  static final int FULL = 0;
  static final int OTHER = 1;
  static final int CLEARED = 2;

  @BeforeEach
  void start() {
    Slots.start();
    assertEquals(FULL, load(full().path));
    assertEquals(OTHER, load(other().path));
    assertEquals(CLEARED, load(full().path));
    Slots.unload(CLEARED);
  }

  @AfterEach
  void giveBack() {
    Slots.unloadAll();
  }

  interface Call {
    int run(int index, byte[] command);
  }

  static int calls(FakeLibrary library) {
    return (int) library.get("calls.total");
  }

  static Stream<Arguments> refusals() {
    Call init = (index, command) -> CtApi.init(index, 1, 1);
    Call close = (index, command) -> CtApi.close(index, 1);
    Call data = (index, command) -> CtApi.data(index, 1, 0, 2, command.length, command, 100, new byte[100]);
    Object[][] methods = {{"init", "CT_init", init}, {"close", "CT_close", close}, {"data", "CT_data", data}};
    List<Arguments> rows = new ArrayList<>();
    for (Object[] m : methods) {
      for (int index : new int[] {50, 51, Integer.MAX_VALUE, -1, Integer.MIN_VALUE}) {
        rows.add(Arguments.of(m[0], index, m[2], "libParamIndex too large in " + m[1]));
      }
      for (int index : new int[] {CLEARED, 3, 49}) {
        rows.add(Arguments.of(m[0], index, m[2], "reference to " + m[1] + " is NULL"));
      }
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0}({1}): {3}")
  @MethodSource("refusals")
  void aBadIndexOrFreeSlotIsRefusedWithoutACall(String method, int index, Call call, String message) {
    byte[] command = pattern(8, 1);
    full().setBytes("out.command", filled(8, 0x11));
    assertLinkError(message, () -> call.run(index, command));
    assertEquals(0, calls(full()) + calls(other()));
    assertArrayEquals(pattern(8, 1), command, "the command array changed");
  }

  @Test
  void eachSlotCallsItsOwnLibrary() {
    assertEquals(0, CtApi.init(OTHER, 5, 6));
    assertEquals(0, CtApi.close(FULL, 7));
    assertEquals(1, other().get("calls.CT_init"));
    assertEquals(5, other().get("in.ctn"));
    assertEquals(1, full().get("calls.CT_close"));
    assertEquals(7, full().get("in.ctn"));
    assertEquals(1, calls(other()));
    assertEquals(1, calls(full()));
  }

  static Stream<Arguments> results() {
    // Scripted result (its low 8 bits are returned by the fake), result in Java.
    return Stream.of(
        Arguments.of(0, 0), Arguments.of(1, 1), Arguments.of(0x7F, 127), Arguments.of(0x80, -128),
        Arguments.of(0xFF, -1), Arguments.of(-8, -8), Arguments.of(-11, -11), Arguments.of(0x1FE, -2));
  }

  @ParameterizedTest(name = "CT result {0} gives {1}")
  @MethodSource("results")
  void resultsAreWidenedWithTheirSign(int scripted, int expected) {
    full().set("rv.CT_init", scripted).set("rv.CT_close", scripted).set("rv.CT_data", scripted);
    full().setBytes("out.response", new byte[] {(byte) 0x90, 0x00});
    assertEquals(expected, CtApi.init(FULL, 1, 0));
    assertEquals(expected, CtApi.close(FULL, 1));
    // data: a negative result as it is, any other the response length.
    int data = CtApi.data(FULL, 1, 0, 2, 1, new byte[] {0}, 10, new byte[10]);
    assertEquals(expected < 0 ? expected : 2, data);
  }

  @Test
  void onlyTheLowBitsOfTheNumbersReachTheLibrary() {
    CtApi.init(FULL, 0x12345, 0xFFFF0002);
    assertEquals(0x2345, full().get("in.ctn"));
    assertEquals(2, full().get("in.pn"));
    CtApi.close(FULL, -1);
    assertEquals(0xFFFF, full().get("in.ctn"));
    byte[] command = pattern(3, 9);
    CtApi.data(FULL, 0x10001, 0x1FF, -2, 0x10003, command, 10, new byte[10]);
    assertEquals(1, full().get("in.ctn"));
    assertEquals(0xFF, full().get("in.dad"));
    assertEquals(0xFE, full().get("in.sad"));
    assertEquals(3, full().get("in.lenc"));
    assertArrayEquals(pattern(3, 9), full().getBytes("in.command"));
  }

  static Stream<Arguments> copyCounts() {
    // response bytes the library writes, lenr it reports (-1: as many as it wrote), maxLenr,
    // response array length, bytes copied, result
    return Stream.of(
        Arguments.of(2, -1, 256, 256, 2, 2),
        Arguments.of(300, -1, 256, 300, 256, 300),
        Arguments.of(300, -1, 300, 300, 300, 300),
        Arguments.of(300, -1, 0, 300, 0, 300),
        Arguments.of(300, -1, -1, 300, 0, 300),
        Arguments.of(300, -1, Integer.MIN_VALUE, 300, 0, 300),
        Arguments.of(300, -1, 1000, 100, 100, 300),
        Arguments.of(20, 10, 100, 100, 10, 10),
        Arguments.of(0, -1, 100, 100, 0, 0),
        Arguments.of(0, 0, 0, 0, 0, 0),
        // A library that reports more than the buffer holds: never past the 65000 bytes.
        Arguments.of(Slots.RESPONSE_BUFFER, 65535, 70000, 70000, Slots.RESPONSE_BUFFER, 65535),
        Arguments.of(Slots.RESPONSE_BUFFER, -1, Integer.MAX_VALUE, 65001, Slots.RESPONSE_BUFFER, 65000));
  }

  @ParameterizedTest(name = "wrote {0}, reported {1}, maxLenr {2}, response[{3}]: copies {4}, returns {5}")
  @MethodSource("copyCounts")
  void theCopyCountIsTheSmallestOfTheLimits(
      int written, int reported, int maxLenr, int arrayLength, int copied, int result) {
    byte[] answer = pattern(written, 3);
    full().setBytes("out.response", answer).set("out.lenr", reported);
    byte[] response = filled(arrayLength, SENTINEL);
    assertEquals(result, CtApi.data(FULL, 1, 0, 2, 1, new byte[] {0}, maxLenr, response));
    assertEquals(Slots.RESPONSE_BUFFER, full().get("in.lenrIn"));
    byte[] expected = filled(arrayLength, SENTINEL);
    System.arraycopy(answer, 0, expected, 0, copied);
    assertArrayEquals(expected, response);
  }

  static Stream<Arguments> commandLengths() {
    // lenc, command length, accepted
    return Stream.of(
        Arguments.of(5, 5, true),
        Arguments.of(0, 5, true),
        Arguments.of(0, 0, true),
        Arguments.of(0x10005, 5, true),
        Arguments.of(6, 5, false),
        Arguments.of(1, 0, false),
        Arguments.of(0x1FFFF, 65534, false),
        // A negative lenc has 65535 in its low bits.
        Arguments.of(-1, 5, false),
        Arguments.of(-1, 65535, true));
  }

  @ParameterizedTest(name = "lenc {0} with command[{1}]")
  @MethodSource("commandLengths")
  void lencBeyondTheCommandIsRefused(int lenc, int length, boolean accepted) {
    byte[] command = pattern(length, 5);
    byte[] response = filled(4, SENTINEL);
    full().setBytes("out.response", new byte[] {1, 2});
    if (accepted) {
      assertEquals(2, CtApi.data(FULL, 1, 0, 2, lenc, command, 4, response));
      assertEquals(lenc & 0xFFFF, full().get("in.lenc"));
      assertEquals(lenc & 0xFFFF, full().getBytes("in.command").length);
    } else {
      IllegalArgumentException e =
          assertThrows(IllegalArgumentException.class, () -> CtApi.data(FULL, 1, 0, 2, lenc, command, 4, response));
      assertEquals("lenc is larger than the command array", e.getMessage());
      assertEquals(0, full().get("calls.CT_data"));
      assertArrayEquals(filled(4, SENTINEL), response);
    }
    assertArrayEquals(pattern(length, 5), command);
  }

  @Test
  void aFailedCtDataLeavesTheResponseButNotTheCommandAsItWas() {
    full().set("rv.CT_data", -128).setBytes("out.response", pattern(10, 1)).set("out.lenr", 10);
    full().setBytes("out.command", new byte[] {(byte) 0xEE, (byte) 0xDD});
    byte[] command = pattern(4, 2);
    byte[] response = filled(10, SENTINEL);
    assertEquals(-128, CtApi.data(FULL, 1, 0, 2, 4, command, 10, response));
    assertArrayEquals(filled(10, SENTINEL), response);
    // The command is given back with copy-back before the result is looked at.
    byte[] expected = pattern(4, 2);
    expected[0] = (byte) 0xEE;
    expected[1] = (byte) 0xDD;
    assertArrayEquals(expected, command);
  }

  @Test
  void whatTheLibraryWritesIntoTheCommandReachesJavaButDadAndSadDoNot() {
    full().setBytes("out.command", new byte[] {(byte) 0xC1, (byte) 0xC2, (byte) 0xC3, (byte) 0xC4, (byte) 0xC5});
    full().set("out.dad", 0x77).set("out.sad", 0x66).setBytes("out.response", new byte[] {(byte) 0x90, 0});
    byte[] command = pattern(6, 4);
    // Only the lenc bytes the library was given can change; the sixth stays.
    assertEquals(2, CtApi.data(FULL, 1, 0x12, 0x02, 5, command, 2, new byte[2]));
    byte[] expected = {(byte) 0xC1, (byte) 0xC2, (byte) 0xC3, (byte) 0xC4, (byte) 0xC5, pattern(6, 4)[5]};
    assertArrayEquals(expected, command);
    // The next call hands the library the caller's addresses again, not what it wrote.
    full().set("out.dad", -1).set("out.sad", -1);
    CtApi.data(FULL, 1, 0x12, 0x02, 0, command, 0, new byte[0]);
    assertEquals(0x12, full().get("in.dad"));
    assertEquals(0x02, full().get("in.sad"));
  }

  static Stream<Arguments> nullArrays() {
    byte[] some = pattern(4, 6);
    // index, command, response, expected exception, message
    return Stream.of(
        Arguments.of(FULL, null, new byte[4], NullPointerException.class, "command is null"),
        Arguments.of(FULL, some, null, NullPointerException.class, "response is null"),
        Arguments.of(FULL, null, null, NullPointerException.class, "command is null"),
        // The command comes first, before the index is looked at.
        Arguments.of(50, null, new byte[4], NullPointerException.class, "command is null"),
        // The response is checked right before the call: the index and lenc come first.
        Arguments.of(50, some, null, UnsatisfiedLinkError.class, "libParamIndex too large in CT_data"),
        Arguments.of(CLEARED, some, null, UnsatisfiedLinkError.class, "reference to CT_data is NULL"),
        Arguments.of(FULL, new byte[3], null, IllegalArgumentException.class, "lenc is larger than the command array"));
  }

  @ParameterizedTest(name = "data({0}, command {1}, response {2})")
  @MethodSource("nullArrays")
  void aNullArrayIsRefusedWithoutACall(
      int index, byte[] command, byte[] response, Class<? extends Throwable> type, String message) {
    byte[] before = command == null ? null : command.clone();
    Throwable e = assertThrows(type, () -> CtApi.data(index, 1, 0, 2, 4, command, 4, response));
    assertEquals(message, e.getMessage());
    assertEquals(0, calls(full()) + calls(other()));
    if (command != null) assertArrayEquals(before, command);
  }
}
