package talvoric.smartcard.realstack;

import java.io.File;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.provider.TalvoricProvider;
import talvoric.smartcard.test.TestPaths;

/**
 * The provider's CT-API type through ctpcsc while the PC/SC daemon is stopped and started
 * again: a terminal number held by a raw CT_init is passed over, a port that does not exist is
 * one terminal in trouble beside the ones that work, and under a factory that waits and one
 * that transmits the terminals come back for both factories, the waits seeing them come back.
 * Runs in the child JVM started by {@link CtApiRestartTest}.
 */
final class CtApiRestartScenario extends Scenario {
  /** A guard against a hang; no case measures time. */
  static final long GUARD_MILLIS = 90_000;

  private String library;
  private TerminalFactory waiting;
  private CardTerminals terminals;
  private CardTerminal reader;
  private CardTerminal empty;
  private CardTerminal missing;

  public static void main(String[] args) {
    new CtApiRestartScenario().runAll();
  }

  /** A call on a thread of its own, so that one that never returns fails the case rather than hanging it. */
  static final class Call<T> extends Thread {
    interface Body<T> {
      T call() throws Exception;
    }

    private final Body<T> body;
    final AtomicReference<Object> outcome = new AtomicReference<>();

    Call(String name, Body<T> body) {
      super(name);
      this.body = body;
      setDaemon(true);
      start();
    }

    @Override
    public void run() {
      try {
        outcome.set(body.call());
      } catch (Throwable t) {
        outcome.set(t);
      }
    }

    /** What the call returned, or why it did not. */
    Object await() throws Exception {
      join(GUARD_MILLIS);
      if (isAlive()) throw new Mismatch(getName() + " still blocked after " + GUARD_MILLIS + " ms");
      return outcome.get() instanceof Throwable ? describe((Throwable) outcome.get()) : outcome.get();
    }
  }

  static TerminalFactory factory(String terminals) throws Exception {
    return TerminalFactory.getInstance("CT-API", terminals, new TalvoricProvider());
  }

  @Override
  void plan() {
    add("aTerminalNumberHeldByARawCtInitIsPassedOver", () -> {
      library = new File(TestPaths.require("talvoric.test.ctpcsc")).getCanonicalPath();
      CtApi.loadBridge();
      int raw = CtApi.initLib(library);
      try {
        // The numbers the type would take first.
        expectEquals("raw CT_init 1", 0, CtApi.init(raw, 1, 2));
        expectEquals("raw CT_init 2", 0, CtApi.init(raw, 2, 2));
        waiting = factory(library + "#1;" + library + "#2;" + library + "#9");
        terminals = waiting.terminals();
        List<CardTerminal> all = terminals.list();
        reader = all.get(0);
        empty = all.get(1);
        missing = all.get(2);
        expect(reader.isCardPresent(), "no card in " + reader.getName());
        expectEquals("raw CT_close 1", 0, CtApi.close(raw, 1));
        expectEquals("raw CT_close 2", 0, CtApi.close(raw, 2));
      } finally {
        CtApi.unloadLib(raw);
      }
    });
    add("aPortThatDoesNotExistIsOneTerminalInTrouble", () -> {
      expectEquals("all", 3, terminals.list().size());
      expectEquals("present", Arrays.asList(reader), terminals.list(CardTerminals.State.CARD_PRESENT));
      expectEquals("absent", Arrays.asList(empty), terminals.list(CardTerminals.State.CARD_ABSENT));
      String why = expectCardException(missing);
      expect(why.endsWith("CT-API terminal " + library + "#9 cannot be used: CT_init of port 9: ERR_CT (-8)"), why);
    });
    add("theDaemonRestartedUnderAFactoryThatWaitsAndOneThatTransmits", () -> {
      TerminalFactory transmitting = factory(library + "#1");
      CardTerminal transmitter = transmitting.terminals().list().get(0);
      expect(transmitter == reader, "another terminal object for the same terminal");
      AtomicBoolean down = new AtomicBoolean();
      ServiceRestartScenario.Worker worker = new ServiceRestartScenario.Worker(transmitter, down);
      worker.setDaemon(true);
      worker.start();
      try {
        await("the first answers", () -> worker.before.get() > 0, worker);
        // The first wait records the terminals as they are; the next one waits for a change.
        terminals.waitForChange(1);
        Call<Boolean> outage = new Call<>("waitForChange over the stop", () -> terminals.waitForChange(0));
        down.set(true);
        vstack("stop");
        expectEquals("waitForChange(0) over the stop", true, outage.await());
        await("a failure while the daemon is down", () -> worker.failuresWhileDown.get() > 0, worker);
        expectEquals("listed while down", 3, terminals.list().size());
        expectEquals("present while down", Arrays.asList(), terminals.list(CardTerminals.State.CARD_PRESENT));
        String why = expectCardException(reader);
        expect(why.contains("CT-API terminal " + library + "#1 cannot be used: "), why);
        Call<Boolean> present = new Call<>("waitForCardPresent(0) over the start", () -> reader.waitForCardPresent(0));
        Call<List<CardTerminal>> change = new Call<>("waitForChange(0) over the start", () -> {
          // The empty reader may come back before the card does: waited for until the card is in.
          for (int i = 0; i < 10; i++) {
            if (!terminals.waitForChange(0)) return null;
            List<CardTerminal> inserted = terminals.list(CardTerminals.State.CARD_INSERTION);
            if (inserted.contains(reader)) return inserted;
          }
          return null;
        });
        vstack("start");
        worker.restarted = true;
        down.set(false);
        expectEquals("waitForCardPresent(0) over the start", true, present.await());
        expectEquals("CARD_INSERTION after waitForChange(0)", Arrays.asList(reader), change.await());
        await(ServiceRestartScenario.SUCCESSES_AFTER + " answers after the restart",
            () -> worker.after.get() >= ServiceRestartScenario.SUCCESSES_AFTER, worker);
      } finally {
        worker.stop.set(true);
        worker.join(GUARD_MILLIS);
      }
      expect(!worker.isAlive(), worker.getName() + " hangs");
      expect(worker.unexpected.get() == null, worker + ": " + worker.unexpected.get());
    });
    add("theSameFactoriesAfterwards", () -> {
      expectEquals("present", Arrays.asList(reader), terminals.list(CardTerminals.State.CARD_PRESENT));
      expectEquals("absent", Arrays.asList(empty), terminals.list(CardTerminals.State.CARD_ABSENT));
      expectEquals("a command", "SW 9000, 8 data bytes",
          ProviderScenario.describeValue(ProviderScenario.challenge(reader.connect("*"))));
      String why = expectCardException(missing);
      expect(why.endsWith("cannot be used: CT_init of port 9: ERR_CT (-8)"), why);
    });
  }

  private static String expectCardException(CardTerminal terminal) throws Exception {
    try {
      terminal.isCardPresent();
    } catch (CardException e) {
      return e.getMessage();
    }
    throw new Mismatch(terminal.getName() + ".isCardPresent() threw nothing");
  }

  interface Condition {
    boolean holds();
  }

  private static void await(String what, Condition condition, Object state) throws Exception {
    long end = System.currentTimeMillis() + GUARD_MILLIS;
    while (!condition.holds()) {
      if (System.currentTimeMillis() > end) throw new Mismatch("still waiting for " + what + ": " + state);
      Thread.sleep(20);
    }
  }
}
