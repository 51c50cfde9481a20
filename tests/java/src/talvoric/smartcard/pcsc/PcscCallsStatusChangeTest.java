package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.text.ParseException;
import java.util.Arrays;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * PcscCalls.getStatusChange and cancel against the fake library's readers: every reader of the
 * call, all 32 bits of each event state (the upper 16 the reader's event counter), the ATRs
 * within the platform's structure, the plug-and-play name, a wait that a change or a cancel
 * from another thread ends, and a timeout that is not an error.
 */
class PcscCallsStatusChangeTest {
  static final int CHANGED = 0x2;
  static final int UNKNOWN = 0x4;
  static final int IGNORE = 0x1;
  static final int EMPTY = 0x10;
  static final int PRESENT = 0x20;
  static final int INUSE = 0x100;
  static final int CANCELLED = 0x80100002;
  static final int READER_UNAVAILABLE = 0x80100017;
  /** Ends a wait that should have ended long before; no test measures time. */
  static final long HANG_GUARD_SECONDS = 60;

  private FakeLibrary fake;
  private final ExecutorService waiter = Executors.newSingleThreadExecutor();

  @BeforeEach
  void bind() {
    fake = Bridge.bindCallsFull();
    fake.setBytes("out.readers", "Reader A\0Reader B\0Reader C\0\0".getBytes(StandardCharsets.UTF_8));
  }

  @AfterEach
  void stopWaiter() throws Exception {
    waiter.shutdownNow();
    assertTrue(waiter.awaitTermination(HANG_GUARD_SECONDS, TimeUnit.SECONDS), "a wait did not end");
  }

  /** The fake's per-reader states: "name=hex" lines. */
  void states(String... lines) {
    StringBuilder table = new StringBuilder();
    for (String line : lines) table.append(line).append('\n');
    fake.setBytes("out.readerStates", table.toString().getBytes(StandardCharsets.UTF_8));
  }

  static int[] sentinels(int n) {
    int[] values = new int[n];
    Arrays.fill(values, 0x5A5A5A5A);
    return values;
  }

  @Test
  void everyReaderGetsItsOwnStateAndAtr() throws Exception {
    // Event counters 1, 2 and 0x7FFF in the upper 16 bits; C is in use by another application.
    states("Reader A=10010", "Reader B=20022", "Reader C=7FFF0122");
    String[] readers = {"Reader A", "Reader B", "Reader C", "Reader D"};
    int[] events = sentinels(4);
    byte[][] atrs = new byte[4][];
    assertTrue(PcscCalls.getStatusChange(0x1234, 0, readers, new int[4], events, atrs));
    assertArrayEquals(
        new int[] {0x10010 | CHANGED, 0x20020 | CHANGED, 0x7FFF0120 | CHANGED, UNKNOWN | IGNORE | CHANGED}, events);
    byte[] cardAtr = fake.getBytes("out.atr");
    assertArrayEquals(new byte[0], atrs[0], "no card, no ATR");
    assertArrayEquals(cardAtr, atrs[1]);
    assertArrayEquals(cardAtr, atrs[2]);
    assertArrayEquals(new byte[0], atrs[3]);
    assertEquals("Reader A\nReader B\nReader C\nReader D\n", fake.getString("in.stateReaders"));
    assertEquals(4, fake.get("in.readerCount"));
    assertEquals(Bridge.handle(0x1234), fake.get("in.context"));
  }

  @Test
  void theCurrentStatesReachTheLibraryWithAll32Bits() throws Exception {
    int[] current = {0x80010022, 0x7FFF0010, 0, 0xFFFFFFFF};
    PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A", "Reader B", "Reader C", "X"}, current,
        new int[4], null);
    ByteBuffer recorded = ByteBuffer.wrap(fake.getBytes("in.currentStates"));
    for (int state : current) assertEquals(state, recorded.getInt());
  }

  /** The structure the library was handed, as pcsc-lite or WinSCard declares it. */
  @Test
  void theStructureIsThePlatforms() throws Exception {
    PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A"}, new int[1], new int[1], null);
    int pointer = Bridge.is64Bit() ? 8 : 4;
    int dword = Bridge.isWindows() ? 4 : Bridge.pcscLiteLongBytes();
    int unpadded = 2 * pointer + 3 * dword + Bridge.callsAtrBuffer();
    int alignment = Math.max(pointer, dword);
    assertEquals((unpadded + alignment - 1) / alignment * alignment, fake.get("in.stateSize"));
  }

  @Test
  void anAtrReportedLongerThanTheStructuresArrayIsCutToIt() throws Exception {
    byte[] atr = Bridge.pattern(40);
    fake.setBytes("out.atr", atr).set("out.atrLen", 0xFFFFFFFFL);
    states("Reader A=22");
    byte[][] atrs = new byte[1][];
    PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A"}, new int[1], new int[1], atrs);
    assertArrayEquals(Arrays.copyOf(atr, Bridge.callsAtrBuffer()), atrs[0]);
  }

  @Test
  void noChangeWithTimeoutZeroIsFalseAndWritesNothing() throws Exception {
    states("Reader A=10022", "Reader B=30010");
    int[] events = sentinels(2);
    byte[][] atrs = new byte[2][];
    assertFalse(PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A", "Reader B"},
        new int[] {0x10022, 0x30010}, events, atrs));
    assertArrayEquals(sentinels(2), events);
    assertNull(atrs[0]);
  }

  @Test
  void aWaitWithATimeoutEndsFalse() throws Exception {
    states("Reader A=10022");
    assertFalse(PcscCalls.getStatusChange(0x1234, 30, new String[] {"Reader A"}, new int[] {0x10022}, new int[1],
        null));
    assertEquals(30, fake.get("in.timeout"));
  }

  /** A card taken out and put back between two looks: the same state bits, a later counter. */
  @Test
  void aCardOutAndBackIsAChangeThroughTheEventCounter() throws Exception {
    states("Reader A=10022");
    int[] events = new int[1];
    assertTrue(PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A"}, new int[1], events, null));
    int seen = events[0] & ~CHANGED;
    states("Reader A=30022");
    assertTrue(PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A"}, new int[] {seen}, events, null));
    assertEquals(0x30022, events[0]);
  }

  @Test
  void aBlockedWaitReturnsWhenTheCardComes() throws Exception {
    states("Reader B=10010");
    int[] events = new int[1];
    Future<Boolean> wait = waiter.submit(() -> PcscCalls.getStatusChange(
        0x1234, PcscCalls.INFINITE, new String[] {"Reader B"}, new int[] {0x10010}, events, null));
    awaitWaiting(1);
    states("Reader B=20022");
    assertTrue(wait.get(HANG_GUARD_SECONDS, TimeUnit.SECONDS));
    assertEquals(0x20022, events[0]);
    assertEquals(0xFFFFFFFFL, fake.get("in.timeout"), "INFINITE");
  }

  @Test
  void cancelFromAnotherThreadEndsAWait() throws Exception {
    Future<Boolean> wait = waiter.submit(() -> PcscCalls.getStatusChange(
        0x4321, PcscCalls.INFINITE, new String[] {"Reader A"}, new int[] {0x22}, new int[1], null));
    awaitWaiting(1);
    PcscCalls.cancel(0x4321);
    assertEquals(Bridge.handle(0x4321), fake.get("in.context"));
    Exception e = assertThrows(Exception.class, () -> wait.get(HANG_GUARD_SECONDS, TimeUnit.SECONDS));
    ParseException cause = (ParseException) e.getCause();
    assertEquals("SCardGetStatusChange", cause.getMessage());
    assertEquals(CANCELLED, cause.getErrorOffset());
  }

  static Stream<Arguments> plugAndPlay() {
    // reader count known to the caller, the fake's readers and their count, whether that is a change
    return Stream.of(
        Arguments.of(0, "Reader A\0Reader B\0Reader C\0\0", 3, true),
        Arguments.of(3, "Reader A\0Reader B\0Reader C\0\0", 3, false),
        Arguments.of(3, "Reader A\0\0", 1, true),
        Arguments.of(1, "\0", 0, true));
  }

  @ParameterizedTest(name = "{0} known, {2} there")
  @MethodSource("plugAndPlay")
  void thePlugAndPlayNameCountsTheReaders(int known, String readers, int count, boolean changed) throws Exception {
    fake.setBytes("out.readers", readers.getBytes(StandardCharsets.UTF_8));
    int[] events = new int[1];
    assertEquals(changed, PcscCalls.getStatusChange(0x1234, 0, new String[] {PcscCalls.PNP_NOTIFICATION},
        new int[] {known << 16}, events, null));
    if (changed) assertEquals(count << 16 | CHANGED, events[0]);
    assertEquals(PcscCalls.PNP_NOTIFICATION, fake.getString("in.stateReader"));
  }

  @Test
  void aReaderArrivingWakesAWaitOnThePlugAndPlayName() throws Exception {
    int[] events = new int[2];
    Future<Boolean> wait = waiter.submit(() -> PcscCalls.getStatusChange(0x1234, PcscCalls.INFINITE,
        new String[] {"Reader A", PcscCalls.PNP_NOTIFICATION}, new int[] {0x22, 3 << 16}, events, null));
    awaitWaiting(1);
    fake.setBytes("out.readers", "Reader A\0Reader B\0Reader C\0Reader D\0\0".getBytes(StandardCharsets.UTF_8));
    assertTrue(wait.get(HANG_GUARD_SECONDS, TimeUnit.SECONDS));
    assertArrayEquals(new int[] {PRESENT, 4 << 16 | CHANGED}, events);
  }

  /** Beyond the stack's reader states and name pool: every reader still gets its own. */
  @Test
  void manyReadersWithLongNames() throws Exception {
    int n = 40;
    StringBuilder list = new StringBuilder();
    String[] names = new String[n];
    String[] lines = new String[n];
    for (int i = 0; i < n; i++) {
      names[i] = "A reader whose name is long enough to fill the pool \u00e9\u20ac\ud83d\ude00 " + i;
      list.append(names[i]).append('\0');
      lines[i] = names[i] + "=" + Integer.toHexString((i + 1) << 16 | PRESENT);
    }
    fake.setBytes("out.readers", (list + "\0").getBytes(StandardCharsets.UTF_8));
    states(lines);
    int[] events = new int[n];
    byte[][] atrs = new byte[n][];
    assertTrue(PcscCalls.getStatusChange(0x1234, 0, names, new int[n], events, atrs));
    for (int i = 0; i < n; i++) {
      assertEquals((i + 1) << 16 | PRESENT | CHANGED, events[i], names[i]);
      assertArrayEquals(fake.getBytes("out.atr"), atrs[i]);
    }
  }

  @Test
  void aFailureOtherThanTheTimeoutWritesNothing() {
    fake.set("rv.SCardGetStatusChange", READER_UNAVAILABLE & 0xFFFFFFFFL);
    int[] events = sentinels(1);
    PcscCallsTest.assertParseException("SCardGetStatusChange", READER_UNAVAILABLE, () ->
        PcscCalls.getStatusChange(0x1234, 0, new String[] {"Reader A"}, new int[1], events, new byte[1][]));
    assertArrayEquals(sentinels(1), events);
  }

  static Stream<Arguments> refusals() {
    String[] one = {"Reader A"};
    return Stream.of(
        Arguments.of("null readers", NullPointerException.class, null, new int[1], new int[1], null),
        Arguments.of("a null name", NullPointerException.class, new String[] {"Reader A", null}, new int[2],
            new int[2], null),
        Arguments.of("a name with U+0000", IllegalArgumentException.class, new String[] {"Reader A\0B"},
            new int[1], new int[1], null),
        Arguments.of("null current states", NullPointerException.class, one, null, new int[1], null),
        Arguments.of("null event states", NullPointerException.class, one, new int[1], null, null),
        Arguments.of("short current states", IllegalArgumentException.class, one, new int[0], new int[1], null),
        Arguments.of("short event states", IllegalArgumentException.class, one, new int[1], new int[0], null),
        Arguments.of("short ATRs", IllegalArgumentException.class, one, new int[1], new int[1], new byte[0][]));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("refusals")
  void refusedBeforeTheLibraryIsCalled(String name, Class<? extends Throwable> expected, String[] readers,
      int[] current, int[] events, byte[][] atrs) {
    assertThrows(expected, () -> PcscCalls.getStatusChange(0x1234, 0, readers, current, events, atrs));
    assertEquals(0, fake.get("calls.SCardGetStatusChange"));
  }

  @Test
  void noReadersAsksTheLibraryAllTheSame() throws Exception {
    assertTrue(PcscCalls.getStatusChange(0x1234, 0, new String[0], new int[0], new int[0], new byte[0][]));
    assertEquals(0, fake.get("in.readerCount"));
  }

  /** Until the fake counts a wait as blocked in it. */
  void awaitWaiting(int count) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(HANG_GUARD_SECONDS);
    while (fake.get("in.waiting") < count) {
      if (System.nanoTime() > deadline) throw new AssertionError("no wait started");
      Thread.sleep(1);
    }
  }
}
