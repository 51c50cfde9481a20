package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.Card;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Threads against the fake, which counts the transmits running at once: one card's calls run one
 * at a time, two cards' side by side, and a waiting thread holds up nobody.
 */
@ExtendWith(DroppedCards.class)
class ThreadsTest {
  /** A guard against a hang; no test measures time. */
  private static final long GUARD_SECONDS = 120;

  @AfterEach
  void defaults() {
    System.clearProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY);
  }

  private static void transmitInThreads(Card[] cards, int perThread) throws Exception {
    CountDownLatch start = new CountDownLatch(1);
    AtomicReference<Throwable> failure = new AtomicReference<>();
    List<Thread> threads = new ArrayList<>();
    for (Card card : cards) {
      Thread t = new Thread(() -> {
        try {
          start.await();
          for (int i = 0; i < perThread; i++) card.getBasicChannel().transmit(new CommandAPDU(0, 0x84, 0, 0, 8));
        } catch (Throwable e) {
          failure.compareAndSet(null, e);
        }
      });
      t.start();
      threads.add(t);
    }
    start.countDown();
    for (Thread t : threads) t.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
    assertNull(failure.get());
  }

  @Test
  void oneCardsCallsRunOneAtATime() throws Exception {
    FakeService service = FakeService.start();
    service.fake.set("mode.transmitDelayMs", 10);
    Card card = service.terminal(FakeService.READER).connect("*");
    transmitInThreads(new Card[] {card, card, card, card}, 5);
    assertEquals(20, service.calls("SCardTransmit"));
    assertEquals(1, service.fake.get("in.transmitOverlapMax"));
  }

  @Test
  void twoCardsRunSideBySide() throws Exception {
    FakeService service = FakeService.start().readers(FakeService.READER, FakeService.OTHER_READER);
    service.fake.set("mode.transmitDelayMs", 50);
    Card first = service.terminal(FakeService.READER).connect("*");
    Card second = service.terminal(FakeService.OTHER_READER).connect("*");
    transmitInThreads(new Card[] {first, second}, 5);
    assertEquals(2, service.fake.get("in.transmitOverlapMax"));
  }

  @Test
  void aWaitingThreadHoldsUpNobody() throws Exception {
    FakeService service = FakeService.start().readers(FakeService.READER, FakeService.OTHER_READER)
        .connectResult(FakeService.OTHER_READER, PcscSource.SCARD_E_NO_SMARTCARD);
    System.setProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, "5");
    CardTerminals terminals = service.terminals();
    CardTerminal empty = terminals.getTerminal(FakeService.OTHER_READER);
    AtomicReference<Object> result = new AtomicReference<>();
    Thread waiter = new Thread(() -> {
      try {
        result.set(empty.waitForCardPresent(0));
      } catch (Throwable t) {
        result.set(t);
      }
    });
    waiter.start();
    // Everything else goes on while the waits poll.
    CardTerminal full = terminals.getTerminal(FakeService.READER);
    for (int i = 0; i < 20; i++) {
      assertTrue(full.isCardPresent());
      Card card = full.connect("*");
      card.getBasicChannel().transmit(new CommandAPDU(0, 0x84, 0, 0, 8));
      card.beginExclusive();
      card.endExclusive();
      card.disconnect(false);
      assertEquals(2, terminals.list().size());
    }
    assertTrue(waiter.isAlive(), "the wait still waits");
    assertNull(result.get());
    service.connectResult(FakeService.OTHER_READER, 0);
    waiter.join(TimeUnit.SECONDS.toMillis(GUARD_SECONDS));
    assertFalse(waiter.isAlive());
    assertEquals(Boolean.TRUE, result.get());
  }
}
