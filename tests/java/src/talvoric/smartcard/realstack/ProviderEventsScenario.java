package talvoric.smartcard.realstack;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.Card;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * What the readers' state, the waits and large answers look like through the JDK's provider and
 * through ours on the real stack: presence and short waits while a transaction is held on the
 * reader (by another process, another thread, the same thread), answers of up to 65 533 data
 * bytes from the stack's own card command, a card out and back between two waitForChange calls,
 * a waiting thread beside other calls, and the daemon restarted under waiting threads. Runs in
 * the child JVM started by {@link ProviderEventsTest}.
 */
final class ProviderEventsScenario extends Scenario {
  static final String CARD_READER = CardScenario.CARD_READER;
  static final String EMPTY_READER = CardScenario.EMPTY_READER;
  /** How long a holder keeps its transaction at most; a call still blocked then fails its case. */
  static final long HOLD_BOUND_MILLIS = 15_000;
  /** A guard against a hang; no case measures time. */
  static final long GUARD_MILLIS = 60_000;
  /** The data sizes asked of the stack's own command (80 B0 00 00 00 Le1 Le2). */
  static final int[] ANSWER_SIZES = {1998, 2000, 8190, 8192, 32768, 65533};
  /** The most the JDK's provider receives in one answer: its 8 192-byte area less the status word. */
  static final int JDK_LARGEST_ANSWER = 8190;

  private final ProviderScenario.Side jdk = new ProviderScenario.Side("JDK");
  private final ProviderScenario.Side ours = new ProviderScenario.Side("Talvoric");

  public static void main(String[] args) {
    new ProviderEventsScenario().runAll();
  }

  /** A transaction on the card reader, held until {@link #release()} or its bound. */
  interface Holder {
    /** Returns once the transaction is held. */
    void hold() throws Exception;

    /** Lets go; true when the transaction was still held (its bound had not let it go). */
    boolean release() throws Exception;
  }

  interface HolderKind {
    Holder on(ProviderScenario.Side side);
  }

  /** pyscard in a process of its own (transaction_holder.py). */
  static final class AnotherProcess implements Holder {
    private Process process;
    private BufferedReader lines;

    @Override
    public void hold() throws Exception {
      File script = new File(root(), "tests/java/src/talvoric/smartcard/realstack/transaction_holder.py");
      ProcessBuilder builder = new ProcessBuilder("/usr/bin/python3", "-I", "-B", script.getPath(), CARD_READER,
          String.valueOf(HOLD_BOUND_MILLIS / 1000.0));
      builder.redirectError(ProcessBuilder.Redirect.INHERIT);
      process = builder.start();
      lines = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
      expectEquals("the holder's first line", "held", lines.readLine());
    }

    @Override
    public boolean release() throws Exception {
      try {
        OutputStream in = process.getOutputStream();
        in.write('\n');
        in.flush();
      } catch (IOException e) {
        // It let go by itself and ended: its last line says so.
      }
      String released = lines.readLine();
      if (!process.waitFor(GUARD_MILLIS, TimeUnit.MILLISECONDS)) process.destroyForcibly();
      expect(released != null && released.startsWith("released "), "the holder said " + released);
      return released.equals("released told");
    }
  }

  /** A thread of this JVM with the side's card, in beginExclusive. */
  static final class AnotherThread implements Holder {
    private final ProviderScenario.Side side;
    private final CountDownLatch held = new CountDownLatch(1);
    private final CountDownLatch letGo = new CountDownLatch(1);
    private final AtomicBoolean told = new AtomicBoolean();
    private final AtomicReference<Throwable> failure = new AtomicReference<>();
    private Thread thread;

    AnotherThread(ProviderScenario.Side side) {
      this.side = side;
    }

    @Override
    public void hold() throws Exception {
      thread = new Thread(() -> {
        try {
          Card card = side.reader.connect("*");
          card.beginExclusive();
          held.countDown();
          told.set(letGo.await(HOLD_BOUND_MILLIS, TimeUnit.MILLISECONDS));
          card.endExclusive();
        } catch (Throwable t) {
          failure.set(t);
          held.countDown();
        }
      });
      thread.start();
      held.await();
      if (failure.get() != null) throw new Mismatch("the holding thread: " + describe(failure.get()));
    }

    @Override
    public boolean release() throws Exception {
      letGo.countDown();
      thread.join(GUARD_MILLIS);
      if (failure.get() != null) throw new Mismatch("the holding thread: " + describe(failure.get()));
      return told.get();
    }
  }

  /**
   * The calling thread itself, in beginExclusive on the side's card. A call that blocks there can
   * only be freed from outside: after the bound the daemon is restarted, which ends every
   * transaction (and the JDK's provider with it, so these cases come last).
   */
  static final class ThisThread implements Holder {
    private final ProviderScenario.Side side;
    private final CountDownLatch letGo = new CountDownLatch(1);
    private final AtomicBoolean bound = new AtomicBoolean();
    private Card card;
    private Thread watchdog;

    ThisThread(ProviderScenario.Side side) {
      this.side = side;
    }

    @Override
    public void hold() throws Exception {
      card = side.reader.connect("*");
      card.beginExclusive();
      watchdog = new Thread(() -> {
        try {
          if (letGo.await(HOLD_BOUND_MILLIS, TimeUnit.MILLISECONDS)) return;
          bound.set(true);
          vstack("stop");
          vstack("start");
        } catch (Exception e) {
          throw new IllegalStateException(e);
        }
      });
      watchdog.start();
    }

    @Override
    public boolean release() throws Exception {
      letGo.countDown();
      watchdog.join(2 * GUARD_MILLIS);
      if (bound.get()) return false;
      card.endExclusive();
      return true;
    }
  }

  /**
   * Runs {@code step} on each side while {@code kind} holds a transaction on the card reader:
   * both must give {@code want} before the transaction ends.
   */
  private void whileHeld(String name, HolderKind kind, boolean onThisThread, String want, ProviderScenario.Step step) {
    add(name, () -> {
      for (ProviderScenario.Side side : new ProviderScenario.Side[] {jdk, ours}) {
        Holder holder = kind.on(side);
        holder.hold();
        String outcome;
        if (onThisThread) {
          outcome = ProviderScenario.outcome(step, side);
        } else {
          AtomicReference<String> result = new AtomicReference<>("no result (still blocked)");
          Thread caller = new Thread(() -> result.set(ProviderScenario.outcome(step, side)));
          caller.start();
          caller.join(HOLD_BOUND_MILLIS + GUARD_MILLIS);
          outcome = result.get();
        }
        boolean stillHeld = holder.release();
        expectEquals(side.name + "'s provider", want, outcome + (stillHeld ? "" : " (only after the transaction ended)"));
      }
    });
  }

  private void heldBy(String kindName, HolderKind kind, boolean onThisThread) {
    String prefix = "heldBy" + kindName + ".";
    whileHeld(prefix + "isCardPresent", kind, onThisThread, "true", s -> s.reader.isCardPresent());
    whileHeld(prefix + "list.CARD_PRESENT", kind, onThisThread, "[terminal " + CARD_READER + "]",
        s -> s.terminals.list(CardTerminals.State.CARD_PRESENT));
    whileHeld(prefix + "waitForCardAbsent", kind, onThisThread, "false", s -> s.reader.waitForCardAbsent(300));
    whileHeld(prefix + "emptyReader.list.CARD_ABSENT", kind, onThisThread, "[terminal " + EMPTY_READER + "]",
        s -> s.terminals.list(CardTerminals.State.CARD_ABSENT));
  }

  static ResponseAPDU largeAnswer(Card card, int size) throws Exception {
    return card.getBasicChannel().transmit(new CommandAPDU(0x80, 0xB0, 0x00, 0x00, size));
  }

  /** The answer's SW and length, and whether its data is the stack's pattern (byte i = i mod 251). */
  static String describeLarge(ResponseAPDU r) {
    byte[] data = r.getData();
    for (int i = 0; i < data.length; i++) {
      if ((data[i] & 0xFF) != i % 251) return ProviderScenario.describeValue(r) + ", byte " + i + " differs";
    }
    return ProviderScenario.describeValue(r);
  }

  @Override
  void plan() {
    add("factories", () -> {
      jdk.factory = TerminalFactory.getInstance("PC/SC", null);
      ours.factory = TerminalFactory.getInstance("PC/SC", clientLibrary(), new TalvoricProvider());
      for (ProviderScenario.Side s : new ProviderScenario.Side[] {jdk, ours}) {
        s.terminals = s.factory.terminals();
        s.reader = s.terminals.getTerminal(CARD_READER);
        s.empty = s.terminals.getTerminal(EMPTY_READER);
        expect(s.reader != null && s.empty != null, s.name + " has no terminal of the virtual readers");
        s.card = s.reader.connect("*");
      }
    });

    for (int size : ANSWER_SIZES) {
      add("answer." + size, () -> {
        String want = String.format("SW 9000, %d data bytes", size);
        String theirs = ProviderScenario.outcome(s -> describeLarge(largeAnswer(s.card, size)), jdk);
        String mine = ProviderScenario.outcome(s -> describeLarge(largeAnswer(s.card, size)), ours);
        if (size > JDK_LARGEST_ANSWER) System.out.println("note: the JDK's provider, " + size + " data bytes: " + theirs);
        if (size <= JDK_LARGEST_ANSWER) expectEquals("the JDK's", want, theirs);
        expectEquals("ours", want, mine);
      });
    }

    // The first call records the state; the card then goes and comes back with no call between.
    add("outAndBack.betweenTwoWaitForChange", () -> {
      for (ProviderScenario.Side s : new ProviderScenario.Side[] {jdk, ours}) s.terminals.waitForChange(300);
      vstack("card-stop");
      vstack("card-start");
      List<String> seen = new ArrayList<>();
      for (ProviderScenario.Side s : new ProviderScenario.Side[] {jdk, ours}) {
        String changed = ProviderScenario.outcome(x -> s.terminals.waitForChange(3000), s);
        String inserted = ProviderScenario.outcome(x -> s.terminals.list(CardTerminals.State.CARD_INSERTION), s);
        seen.add(s.name + ": changed " + changed + ", inserted " + inserted);
        s.card = s.reader.connect("*");
      }
      System.out.println("note: the JDK's provider, a card out and back: " + seen.get(0));
      expectEquals("ours", "Talvoric: changed true, inserted [terminal " + CARD_READER + "]", seen.get(1));
      expect(seen.get(0).startsWith("JDK: changed true"), "the JDK's: " + seen.get(0));
    });

    heldBy("AnotherProcess", side -> new AnotherProcess(), false);
    heldBy("AnotherThread", AnotherThread::new, false);

    add("waitingThreadHoldsUpNobody", () -> {
      AtomicReference<String> waited = new AtomicReference<>();
      Thread waiter = new Thread(() -> waited.set(ProviderScenario.outcome(s -> s.empty.waitForCardPresent(3000), ours)));
      waiter.start();
      List<String> seen = new ArrayList<>();
      for (int i = 0; i < 5; i++) {
        seen.add(ProviderScenario.outcome(s -> s.terminals.list().size() + " terminals, present "
            + s.reader.isCardPresent() + ", " + ProviderScenario.describeValue(ProviderScenario.challenge(s.reader.connect("*"))),
            ours));
      }
      boolean stillWaiting = waiter.isAlive();
      waiter.join(GUARD_MILLIS);
      expectEquals("beside the wait", Collections.nCopies(5, "2 terminals, present true, SW 9000, 8 data bytes"), seen);
      expect(stillWaiting, "the wait returned before the other calls were done");
      expectEquals("the wait", "false", waited.get());
    });

    heldBy("ThisThread", ThisThread::new, true);

    add("restartWhileThreadsWait", () -> {
      List<AtomicReference<String>> results = new ArrayList<>();
      List<Thread> waiters = new ArrayList<>();
      for (ProviderScenario.Step step : new ProviderScenario.Step[] {
          s -> s.reader.waitForCardAbsent(0), s -> s.empty.waitForCardPresent(0), s -> s.terminals.waitForChange(0)}) {
        AtomicReference<String> result = new AtomicReference<>("still waiting");
        Thread t = new Thread(() -> result.set(ProviderScenario.outcome(step, ours)));
        t.start();
        results.add(result);
        waiters.add(t);
      }
      Thread.sleep(500);
      vstack("stop");
      for (Thread t : waiters) t.join(GUARD_MILLIS);
      List<String> outcomes = new ArrayList<>();
      for (AtomicReference<String> r : results) outcomes.add(r.get());
      vstack("start");
      // No wait goes on while the daemon is gone. The daemon takes its readers away as it
      // stops, so a wait may see that first: the card's reader holds no card any more, and the
      // readers changed; the empty reader's wait can only fail.
      System.out.println("note: our waits while the daemon stopped: " + outcomes);
      String failed = "javax.smartcardio.CardException";
      expect(outcomes.get(0).equals("true") || outcomes.get(0).equals(failed),
          "the card's reader's wait while the daemon stopped: " + outcomes.get(0));
      expectEquals("the empty reader's wait while the daemon stopped", failed, outcomes.get(1));
      expect(outcomes.get(2).equals("true") || outcomes.get(2).equals(failed),
          "waitForChange while the daemon stopped: " + outcomes.get(2));
      // The same objects wait again once it is back.
      expect(ours.reader.isCardPresent(), "the card is not present after the restart");
      AtomicReference<String> absent = new AtomicReference<>("still waiting");
      Thread t = new Thread(() -> absent.set(ProviderScenario.outcome(s -> s.reader.waitForCardAbsent(GUARD_MILLIS), ours)));
      t.start();
      Thread.sleep(200);
      vstack("card-stop");
      t.join(2 * GUARD_MILLIS);
      vstack("card-start");
      expectEquals("a wait after the restart", "true", absent.get());
      expectEquals("waitForChange after the restart", "true",
          ProviderScenario.outcome(s -> s.terminals.waitForChange(3000), ours));
      System.out.println("note: the JDK's provider after the restart: "
          + ProviderScenario.outcome(s -> s.terminals.list(), jdk));
    });
  }
}
