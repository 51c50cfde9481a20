package talvoric.smartcard.realstack;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.Card;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The PC/SC daemon stopped and started again under our provider, while four threads transmit:
 * each thread's calls fail while it is down, none hangs, all succeed afterwards, and the same
 * factory and terminal objects work on. The JDK's provider, for the record, fails from then on.
 * Runs in the child JVM started by {@link ServiceRestartTest}.
 */
final class ServiceRestartScenario extends Scenario {
  static final int THREADS = 4;
  static final int SUCCESSES_AFTER = 5;
  /** A guard against a hang; no case measures time. */
  static final long GUARD_MILLIS = 90_000;

  private TerminalFactory factory;
  private CardTerminals terminals;
  private CardTerminal reader;
  private TerminalFactory jdk;

  public static void main(String[] args) {
    new ServiceRestartScenario().runAll();
  }

  /** One transmitting thread's counts. */
  static final class Worker extends Thread {
    final CardTerminal reader;
    final AtomicBoolean down;
    final AtomicBoolean stop = new AtomicBoolean();
    final AtomicInteger before = new AtomicInteger();
    final AtomicInteger failuresWhileDown = new AtomicInteger();
    final AtomicInteger after = new AtomicInteger();
    final AtomicReference<Throwable> unexpected = new AtomicReference<>();
    volatile boolean restarted;

    Worker(CardTerminal reader, AtomicBoolean down) {
      this.reader = reader;
      this.down = down;
    }

    @Override
    public void run() {
      while (!stop.get()) {
        try {
          Card card = reader.connect("*");
          ProviderScenario.challenge(card);
          (restarted ? after : before).incrementAndGet();
        } catch (CardException | IllegalStateException e) {
          if (down.get()) {
            failuresWhileDown.incrementAndGet();
          } else if (!restarted) {
            unexpected.compareAndSet(null, e);
          }
          pause();
        } catch (Throwable t) {
          unexpected.compareAndSet(null, t);
          return;
        }
      }
    }

    @Override
    public String toString() {
      return getName() + " (" + before + " answers before, " + failuresWhileDown + " failures while down, " + after
          + " answers after" + (unexpected.get() == null ? "" : ", " + describe(unexpected.get())) + (isAlive() ? "" : ", ended")
          + ")";
    }

    private static void pause() {
      try {
        Thread.sleep(20);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
  }

  private static void await(String what, List<Worker> workers, java.util.function.Predicate<Worker> condition)
      throws Exception {
    long end = System.currentTimeMillis() + GUARD_MILLIS;
    while (!workers.stream().allMatch(condition)) {
      if (System.currentTimeMillis() > end) throw new Mismatch("still waiting for " + what + ": " + workers);
      Thread.sleep(20);
    }
  }

  @Override
  void plan() {
    add("before", () -> {
      factory = TerminalFactory.getInstance("PC/SC", clientLibrary(), new TalvoricProvider());
      terminals = factory.terminals();
      reader = terminals.getTerminal(CardScenario.CARD_READER);
      expect(reader != null, "no terminal " + CardScenario.CARD_READER);
      expectEquals("a command", "SW 9000, 8 data bytes", ProviderScenario.describeValue(
          ProviderScenario.challenge(reader.connect("*"))));
      jdk = TerminalFactory.getInstance("PC/SC", null);
      jdk.terminals().list();
    });
    add("restartWhileFourThreadsTransmit", () -> {
      AtomicBoolean down = new AtomicBoolean();
      List<Worker> workers = new ArrayList<>();
      for (int i = 0; i < THREADS; i++) workers.add(new Worker(reader, down));
      for (Worker w : workers) w.start();
      try {
        await("every thread's first answers", workers, w -> w.before.get() > 0);
        down.set(true);
        vstack("stop");
        await("a failure in every thread", workers, w -> w.failuresWhileDown.get() > 0);
        vstack("start");
        for (Worker w : workers) w.restarted = true;
        down.set(false);
        await(SUCCESSES_AFTER + " answers in every thread after the restart", workers,
            w -> w.after.get() >= SUCCESSES_AFTER);
      } finally {
        for (Worker w : workers) w.stop.set(true);
        for (Worker w : workers) w.join(GUARD_MILLIS);
      }
      for (Worker w : workers) {
        expect(!w.isAlive(), w.getName() + " hangs");
        expect(w.unexpected.get() == null, w.getName() + ": " + w.unexpected.get());
      }
    });
    add("sameFactoryAndTerminalsAfterwards", () -> {
      expectEquals("terminals", "[terminal " + CardScenario.CARD_READER + ", terminal " + CardScenario.EMPTY_READER + "]",
          ProviderScenario.describeValue(terminals.list()));
      expect(reader.isCardPresent(), "the card is not present");
      expect(terminals.getTerminal(CardScenario.CARD_READER) == reader, "another terminal object");
      expect(!reader.waitForCardAbsent(100), "the card went away");
      expectEquals("a command", "SW 9000, 8 data bytes", ProviderScenario.describeValue(
          ProviderScenario.challenge(reader.connect("*"))));
      expectEquals("a new factory's terminals", 2, TerminalFactory.getInstance("PC/SC", clientLibrary(),
          new TalvoricProvider()).terminals().list().size());
    });
    add("theJdksProviderForTheRecord", () -> System.out.println("note: the JDK's provider after the restart: "
        + ProviderScenario.outcome(s -> jdk.terminals().list(), null)));
  }
}
