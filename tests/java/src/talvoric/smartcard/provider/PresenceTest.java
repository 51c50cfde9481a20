package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CardTerminals.State;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Presence, the waits and waitForChange against the fake: what each connect result means, how
 * often a wait polls (a clock that moves only when a wait sleeps), that nothing polls once it
 * returns, and the state each CardTerminals object keeps.
 */
class PresenceTest {
  private static final String READER = FakeService.READER;
  private static final String OTHER = FakeService.OTHER_READER;

  @AfterEach
  void systemClock() {
    Polling.clock = Polling.SYSTEM;
    System.clearProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY);
  }

  /** SCardConnect's result for the reader, and isCardPresent (null: a CardException). */
  static Stream<Arguments> connectResults() {
    return Stream.of(
        Arguments.of(0, true), Arguments.of(0x8010000C, false), Arguments.of(0x80100069, false),
        Arguments.of(0x8010000B, true), Arguments.of(0x8010000F, true), Arguments.of(0x80100065, true),
        Arguments.of(0x80100066, true), Arguments.of(0x80100067, true),
        Arguments.of(0x80100009, null), Arguments.of(0x80100017, null), Arguments.of(0x8010000A, null));
  }

  @ParameterizedTest(name = "0x{0} -> {1}")
  @MethodSource("connectResults")
  void presenceIsWhatAConnectSays(int code, Boolean present) throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(READER);
    service.connectResult(READER, code);
    if (present == null) {
      CardException e = assertThrows(CardException.class, terminal::isCardPresent);
      assertTrue(e.getMessage().contains(code == 0x8010000A ? "SCARD_E_TIMEOUT" : "is gone"), e.getMessage());
    } else {
      assertEquals(present, terminal.isCardPresent());
    }
    assertEquals(2L, service.fake.get("in.shareMode"), "a shared connection");
    assertEquals(code == 0 ? 1 : 0, service.calls("SCardDisconnect"), "no connection is left open");
  }

  @Test
  void aWaitPollsUntilTheCardComesAndNotAfter() throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(READER);
    service.connectResult(READER, PcscSource.SCARD_E_NO_SMARTCARD);
    try (FakeClock clock = FakeClock.install(n -> {
      if (n == 3) service.connectResult(READER, 0);
    })) {
      assertTrue(terminal.waitForCardPresent(0));
      assertEquals(3, clock.sleeps());
      assertEquals(3 * Polling.DEFAULT_INTERVAL_MILLIS, clock.sleptMillis());
      assertEquals(4, service.calls("SCardConnect"), "one look at the start and one per poll");
    }
    long polls = service.calls("SCardConnect");
    Thread.sleep(3 * Polling.DEFAULT_INTERVAL_MILLIS);
    assertEquals(polls, service.calls("SCardConnect"), "nothing polls once the wait returned");
  }

  @Test
  void aWaitEndsAtItsTimeoutAndTakesThePollIntervalProperty() throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(READER);
    try (FakeClock clock = FakeClock.install(n -> { })) {
      assertFalse(terminal.waitForCardAbsent(1000));
      assertEquals(10, clock.sleeps());
      assertEquals(1000, clock.sleptMillis());
      System.setProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, "30");
      assertFalse(terminal.waitForCardAbsent(100));
      assertEquals(10 + 4, clock.sleeps(), "30 + 30 + 30 + 10");
      assertEquals(1100, clock.sleptMillis());
      assertTrue(terminal.waitForCardPresent(100), "already there: no sleep");
      assertEquals(14, clock.sleeps());
      assertThrows(IllegalArgumentException.class, () -> terminal.waitForCardPresent(-1));
      assertThrows(IllegalArgumentException.class, () -> terminal.waitForCardAbsent(-1));
    }
  }

  /** A poll interval that is no whole number from 1 fails every wait, naming the property. */
  @ParameterizedTest(name = "''{0}''")
  @org.junit.jupiter.params.provider.ValueSource(strings = {"0", "-5", "abc", "", "1.5"})
  void aMalformedPollIntervalIsRefused(String value) throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(READER);
    CardTerminals terminals = service.terminals();
    System.setProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, value);
    String message = TalvoricProvider.POLL_INTERVAL_PROPERTY + " is '" + value
        + "': it must be a whole number of milliseconds from 1";
    for (org.junit.jupiter.api.function.Executable wait : Arrays.<org.junit.jupiter.api.function.Executable>asList(
        () -> terminal.waitForCardPresent(1), () -> terminal.waitForCardAbsent(0), () -> terminals.waitForChange(1))) {
      assertEquals(message, assertThrows(IllegalArgumentException.class, wait).getMessage());
    }
    assertEquals(message, assertThrows(IllegalArgumentException.class, TalvoricProvider::pollInterval).getMessage());
  }

  /**
   * A busy machine, as a clock each reading of which is 2 ms past the last: a 1 ms wait's time
   * is up before it gets to look, and it still looks once, with or without the state calls.
   */
  @ParameterizedTest(name = "state calls: {0}")
  @org.junit.jupiter.params.provider.ValueSource(booleans = {false, true})
  void aWaitWhoseTimeRanOutBeforeItLookedStillLooksOnce(boolean stateCalls) throws Exception {
    FakeService service = stateCalls ? FakeService.withEvents() : FakeService.start();
    CardTerminal terminal = service.terminal(READER);
    Polling.clock = new Polling.Clock() {
      private long now;

      @Override
      public synchronized long nanoTime() {
        return now += 2_000_000;
      }

      @Override
      public void sleep(long millis) {}
    };
    assertTrue(terminal.waitForCardPresent(1), "the card that is there");
    assertFalse(terminal.waitForCardAbsent(1), "a card that stays");
  }

  @Test
  void aTerminalThatIsGoneHoldsNoCard() throws Exception {
    FakeService service = FakeService.start();
    CardTerminal terminal = service.terminal(READER);
    service.connectResult(READER, PcscSource.SCARD_E_UNKNOWN_READER);
    try (FakeClock clock = FakeClock.install(n -> {
      if (n == 2) service.connectResult(READER, 0);   // plugged in again
    })) {
      assertTrue(terminal.waitForCardAbsent(0));
      assertEquals(0, clock.sleeps());
      assertTrue(terminal.waitForCardPresent(0));
      assertEquals(2, clock.sleeps());
    }
  }

  private static List<String> names(List<CardTerminal> terminals) {
    List<String> names = new ArrayList<>();
    for (CardTerminal t : terminals) names.add(t.getName());
    return names;
  }

  @Test
  void listsByState() throws Exception {
    FakeService service = FakeService.start().readers(READER, OTHER).connectResult(OTHER, PcscSource.SCARD_E_NO_SMARTCARD);
    CardTerminals terminals = service.terminals();
    assertEquals(Arrays.asList(READER, OTHER), names(terminals.list()));
    assertEquals(Arrays.asList(READER, OTHER), names(terminals.list(State.ALL)));
    assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_PRESENT)));
    assertEquals(Arrays.asList(OTHER), names(terminals.list(State.CARD_ABSENT)));
    // Before the first waitForChange, the events read as states.
    assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_INSERTION)));
    assertEquals(Arrays.asList(OTHER), names(terminals.list(State.CARD_REMOVAL)));
    assertThrows(NullPointerException.class, () -> terminals.list(null));
    assertEquals(READER, terminals.getTerminal(READER).getName());
    assertEquals(null, terminals.getTerminal("Fake Reader 9"));
    assertTrue(terminals.getTerminal(READER) == service.terminals().getTerminal(READER),
        "every list hands out the same terminal objects");
    service.noReaders();
    assertTrue(terminals.list().isEmpty());
  }

  @Test
  void waitForChangeKeepsItsStateAndSeesCardsAndReaders() throws Exception {
    FakeService service = FakeService.start().readers(READER).connectResult(READER, PcscSource.SCARD_E_NO_SMARTCARD);
    CardTerminals terminals = service.terminals();
    CardTerminals others = service.terminals();
    int[] insertAt = {2};
    try (FakeClock clock = FakeClock.install(n -> {
      if (n == insertAt[0]) service.connectResult(READER, 0);
    })) {
      assertThrows(IllegalArgumentException.class, () -> terminals.waitForChange(-1));
      // The first call records the state and waits for a change after it.
      assertTrue(terminals.waitForChange(0));
      assertEquals(2, clock.sleeps());
      assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_INSERTION)));
      assertEquals(Arrays.asList(), names(terminals.list(State.CARD_REMOVAL)));

      // No change: the timeout, and the latest change is still what the lists say.
      assertFalse(terminals.waitForChange(300));
      assertEquals(2 + 3, clock.sleeps());
      assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_INSERTION)));

      // A removal while nobody waits is seen at once by the next call.
      service.connectResult(READER, PcscSource.SCARD_W_REMOVED_CARD);
      assertTrue(terminals.waitForChange(300));
      assertEquals(5, clock.sleeps());
      assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_REMOVAL)));
      assertEquals(Arrays.asList(), names(terminals.list(State.CARD_INSERTION)));

      // Another CardTerminals object has a state of its own: its first call only records.
      insertAt[0] = 7;
      assertTrue(others.waitForChange(0));
      assertEquals(7, clock.sleeps());

      // A reader appearing holding a card is a change, and an insertion.
      service.readers(READER, OTHER);
      assertTrue(terminals.waitForChange(0));
      assertEquals(Arrays.asList(READER, OTHER), names(terminals.list(State.CARD_INSERTION)));
      // So is a reader leaving.
      service.readers(READER);
      assertTrue(terminals.waitForChange(0));
      assertEquals(7, clock.sleeps());
      service.noReaders();
      assertEquals("No terminals available",
          assertThrows(IllegalStateException.class, () -> terminals.waitForChange(100)).getMessage());
    }
  }
}
