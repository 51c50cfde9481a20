package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CardTerminals.State;
import org.junit.jupiter.api.Test;

/**
 * The source on a library with SCardGetStatusChange, against the fake's daemon-like one:
 * states read without connecting, waits that block in the call until the fake's readers
 * change, the event counter, readers coming through the plug-and-play name, and an interrupted
 * wait cancelled.
 */
class StatusChangeTest {
  private static final String READER = FakeService.READER;
  private static final String OTHER = FakeService.OTHER_READER;
  private static final long GUARD_SECONDS = 120;
  private static final int EMPTY = 0x10;
  private static final int PRESENT = 0x20;

  /** Each reader's state word as the fake reports it: the upper 16 bits its event count. */
  private static void states(FakeService service, String reader, int state, String other, int otherState) {
    service.fake.setBytes("out.readerStates", (reader + "=" + Integer.toHexString(state) + "\n" + other + "="
        + Integer.toHexString(otherState) + "\n").getBytes(StandardCharsets.UTF_8));
  }

  private static List<String> names(List<CardTerminal> terminals) {
    List<String> names = new ArrayList<>();
    for (CardTerminal t : terminals) names.add(t.getName());
    return names;
  }

  /** Runs {@code call} on a thread of its own; its result or what it threw lands in {@code result}. */
  private interface Call {
    Object run() throws Exception;
  }

  private static Thread start(AtomicReference<Object> result, Call call) {
    Thread thread = new Thread(() -> {
      try {
        result.set(call.run());
      } catch (Throwable t) {
        result.set(t);
      }
    });
    thread.start();
    return thread;
  }

  /** Until a call of the source blocks in the fake's SCardGetStatusChange. */
  private static void awaitWaiting(FakeService service) throws InterruptedException {
    for (int i = 0; i < 12000 && service.fake.get("in.waiting") < 1; i++) Thread.sleep(10);
    assertEquals(1, service.fake.get("in.waiting"), "one call blocks in SCardGetStatusChange");
  }

  @Test
  void presenceAndListsComeFromTheStatesWithoutAConnection() throws Exception {
    FakeService service = FakeService.withEvents().readers(READER, OTHER);
    states(service, READER, PRESENT | 0x10000, OTHER, EMPTY);
    CardTerminals terminals = service.terminals();
    assertTrue(terminals.getTerminal(READER).isCardPresent());
    assertFalse(terminals.getTerminal(OTHER).isCardPresent());
    assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_PRESENT)));
    assertEquals(Arrays.asList(OTHER), names(terminals.list(State.CARD_ABSENT)));
    assertEquals(0, service.fake.get("in.timeout"), "answered at once");
    assertEquals(0, service.calls("SCardConnect"), "no connection");
    // A mute card is a card.
    states(service, READER, 0x200, OTHER, EMPTY);
    assertTrue(terminals.getTerminal(READER).isCardPresent());
  }

  @Test
  void aCardOutAndBackIsAChangeAndAnInsertion() throws Exception {
    FakeService service = FakeService.withEvents().readers(READER, OTHER);
    states(service, READER, PRESENT | 0x10000, OTHER, EMPTY);
    CardTerminals terminals = service.terminals();
    AtomicReference<Object> result = new AtomicReference<>();
    Thread waiter = start(result, () -> terminals.waitForChange(0));
    awaitWaiting(service);
    assertTrue(waiter.isAlive(), "nothing changed yet");
    // Out and back while the wait blocks: still present, two events later.
    states(service, READER, PRESENT | 0x30000, OTHER, EMPTY);
    waiter.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
    assertEquals(Boolean.TRUE, result.get());
    assertEquals(Arrays.asList(READER), names(terminals.list(State.CARD_INSERTION)));
    assertEquals(Arrays.asList(), names(terminals.list(State.CARD_REMOVAL)));
    // The same state again is no change.
    assertFalse(terminals.waitForChange(50));
    assertEquals(0, service.calls("SCardConnect"));
  }

  @Test
  void aReaderComingIsSeenThroughThePlugAndPlayName() throws Exception {
    FakeService service = FakeService.withEvents().readers(READER);
    states(service, READER, PRESENT, OTHER, PRESENT);
    CardTerminals terminals = service.terminals();
    AtomicReference<Object> result = new AtomicReference<>();
    Thread waiter = start(result, () -> terminals.waitForChange(0));
    awaitWaiting(service);
    assertTrue(new String(service.fake.getBytes("in.stateReaders"), StandardCharsets.UTF_8)
        .contains("\\\\?PnP?\\Notification\n"), "the wait covers the plug-and-play name");
    service.readers(READER, OTHER);
    waiter.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
    assertEquals(Boolean.TRUE, result.get());
    assertEquals(Arrays.asList(OTHER), names(terminals.list(State.CARD_INSERTION)), "it came holding a card");
  }

  @Test
  void anInterruptedWaitIsCancelledAndHoldsUpNothing() throws Exception {
    FakeService service = FakeService.withEvents().readers(READER, OTHER);
    states(service, READER, PRESENT, OTHER, EMPTY);
    CardTerminal empty = service.terminals().getTerminal(OTHER);
    AtomicReference<Object> result = new AtomicReference<>();
    Thread waiter = start(result, () -> empty.waitForCardPresent(0));
    awaitWaiting(service);
    // Other calls go on beside the blocked one.
    assertTrue(service.terminals().getTerminal(READER).isCardPresent());
    waiter.interrupt();
    waiter.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
    assertTrue(result.get() instanceof CardException, String.valueOf(result.get()));
    assertTrue(service.calls("SCardCancel") >= 1, "the blocked call was cancelled");
    for (int i = 0; i < 12000 && service.fake.get("in.waiting") > 0; i++) Thread.sleep(10);
    assertEquals(0, service.fake.get("in.waiting"), "no call is left blocked");
  }
}
