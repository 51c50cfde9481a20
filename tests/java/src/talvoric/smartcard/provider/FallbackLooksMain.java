package talvoric.smartcard.provider;

import static talvoric.smartcard.provider.ChildCases.expect;
import static talvoric.smartcard.provider.ChildCases.expectEquals;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CardTerminals.State;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * Runs in a fresh JVM for {@link ProviderChildJvmTest}, bound to the fake PC/SC library that
 * lacks SCardGetStatusChange, so that looks connect and waits poll: a look held up at one
 * reader (its connect blocked, as by another application's transaction) holds up nothing at
 * the other reader, and every context the source established goes once nothing reaches it.
 */
public final class FallbackLooksMain {
  private static final String HELD = FakeService.READER;
  private static final String OTHER = FakeService.OTHER_READER;
  /** A guard against a hang: a call that has not returned by then is held up. No time is measured. */
  private static final long GUARD_SECONDS = 30;
  /** How many collections the last case waits for the contexts to go; it fails, it does not hang. */
  private static final int COLLECTIONS = 200;

  private FallbackLooksMain() {}

  public static void main(String[] args) throws Exception {
    ChildCases cases = new ChildCases();
    FakeLibrary fake = FakeLibrary.pcsc(TestPaths.fakePcsc("no_optional"));
    fake.reset();
    fake.set("mode.echo", 1);
    fake.setBytes("out.readers", multiString(HELD, OTHER));
    fake.setBytes("out.connectRv", (OTHER + "=" + Integer.toHexString(PcscSource.SCARD_E_NO_SMARTCARD) + "\n").getBytes(
        StandardCharsets.UTF_8));
    System.setProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, "5");
    ExecutorService calls = Executors.newCachedThreadPool(task -> {
      Thread thread = new Thread(task, "test call");
      thread.setDaemon(true);
      return thread;
    });
    cases.run("aLookHeldUpAtOneReaderHoldsUpNoOther", () -> heldUpLook(fake, calls));
    cases.run("everyContextGoesOnceNothingReachesTheFactory", () -> {
      for (int i = 0; i < COLLECTIONS && released(fake) < fake.get("calls.SCardEstablishContext"); i++) collect();
      expect(fake.get("calls.SCardEstablishContext") >= 3, "a context for the lists and one per reader's looks");
      expectEquals(fake.get("calls.SCardEstablishContext"), released(fake), "contexts released of those established");
    });
    cases.done();
  }

  private static void heldUpLook(FakeLibrary fake, ExecutorService calls) throws Exception {
    CardTerminals terminals = TerminalFactory.getInstance("PC/SC", fake.path, new TalvoricProvider()).terminals();
    CardTerminal held = terminals.getTerminal(HELD);
    CardTerminal other = terminals.getTerminal(OTHER);
    fake.setBytes("hang.connectReader", HELD.getBytes(StandardCharsets.UTF_8));
    Future<Boolean> heldPresent = calls.submit(held::isCardPresent);
    for (int i = 0; i < GUARD_SECONDS * 1000 && fake.get("in.connectsHanging") == 0; i++) Thread.sleep(1);
    expectEquals(1L, fake.get("in.connectsHanging"), "looks held up at " + HELD);

    // A connect held up means another application holds a transaction, on a card.
    expectEquals(Boolean.TRUE, guarded(heldPresent, "isCardPresent() at the held-up reader"), "a held-up reader's card");
    expectEquals(Arrays.asList(HELD, OTHER), names(guarded(calls.submit(() -> terminals.list()), "list()")), "list()");
    expectEquals(Boolean.FALSE, guarded(calls.submit(other::isCardPresent), "isCardPresent() at " + OTHER),
        "the other reader's card");
    expectEquals(Arrays.asList(HELD), names(guarded(calls.submit(() -> terminals.list(State.CARD_PRESENT)),
        "list(CARD_PRESENT)")), "list(CARD_PRESENT)");
    expectEquals(Arrays.asList(OTHER), names(guarded(calls.submit(() -> terminals.list(State.CARD_ABSENT)),
        "list(CARD_ABSENT)")), "list(CARD_ABSENT)");
    expectEquals(Boolean.FALSE, guarded(calls.submit(() -> other.waitForCardPresent(20)), "waitForCardPresent(20)"),
        "a wait for a card at the empty reader");

    // The waits see the other reader change.
    expectEquals(Boolean.FALSE, guarded(calls.submit(() -> terminals.waitForChange(1)), "the first waitForChange"),
        "the first waitForChange, which records and sees no change after");
    Future<Boolean> change = calls.submit(() -> terminals.waitForChange(0));
    Future<Boolean> card = calls.submit(() -> other.waitForCardPresent(0));
    fake.setBytes("out.connectRv", new byte[0]);
    expectEquals(Boolean.TRUE, guarded(card, "waitForCardPresent(0) at " + OTHER), "a card came");
    expectEquals(Boolean.TRUE, guarded(change, "waitForChange(0)"), "a change");
    expectEquals(Arrays.asList(OTHER), names(terminals.list(State.CARD_INSERTION)), "the insertion seen");
    expectEquals(1L, fake.get("in.connectsHanging"), "looks still held up at " + HELD);

    fake.setBytes("hang.connectReader", new byte[0]);
    for (int i = 0; i < GUARD_SECONDS * 1000 && fake.get("in.connectsHanging") != 0; i++) Thread.sleep(1);
    expectEquals(0L, fake.get("in.connectsHanging"), "looks held up once let go");
    expectEquals(Boolean.TRUE, guarded(calls.submit(held::isCardPresent), "isCardPresent() let go"),
        "the card once the reader is let go");
  }

  /** The call's result; fails when it has not returned within the guard. */
  private static <T> T guarded(Future<T> call, String what) throws Exception {
    try {
      return call.get(GUARD_SECONDS, TimeUnit.SECONDS);
    } catch (TimeoutException e) {
      throw new AssertionError(what + " is held up");
    }
  }

  private static long released(FakeLibrary fake) {
    return fake.get("calls.SCardReleaseContext");
  }

  private static List<String> names(List<CardTerminal> terminals) {
    List<String> names = new ArrayList<>();
    for (CardTerminal t : terminals) names.add(t.getName());
    return names;
  }

  private static byte[] multiString(String... names) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (String name : names) {
      byte[] bytes = name.getBytes(StandardCharsets.UTF_8);
      out.write(bytes, 0, bytes.length);
      out.write(0);
    }
    out.write(0);
    return out.toByteArray();
  }

  private static void collect() throws InterruptedException {
    System.gc();
    // The cleanup runs on a thread of its own once the collector has queued what it found.
    Thread.sleep(10);
  }
}
