package talvoric.smartcard.provider;

import static talvoric.smartcard.provider.ChildCases.expect;
import static talvoric.smartcard.provider.ChildCases.expectEquals;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import javax.smartcardio.Card;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * Runs in a fresh JVM for {@link ProviderChildJvmTest}, on the full fake: the PC/SC context of
 * factories no one reaches is released once collected, while a card or a terminal still held
 * keeps it, and the same terminal objects, in use.
 */
public final class DroppedFactoryMain {
  /** How many collections a case waits for what it expects; it fails, it does not hang. */
  private static final int COLLECTIONS = 200;
  /** Collections that must release nothing while something is still held. */
  private static final int HELD_COLLECTIONS = 10;

  private DroppedFactoryMain() {}

  public static void main(String[] args) throws Exception {
    ChildCases cases = new ChildCases();
    FakeLibrary fake = FakeLibrary.pcsc(TestPaths.fakePcsc());
    fake.reset();
    // Each context is a number of its own, each card handle context * 16 + 1.
    fake.set("mode.echo", 1);
    String library = fake.path;

    cases.run("aFactoryNoOneReachesReleasesItsContext", () -> {
      long context = listAndDrop(library, fake);
      collectUntilAllReleased(fake);
      expectEquals(1L, fake.get("calls.SCardReleaseContext"), "contexts released");
      expectEquals(context, fake.get("in.context"), "the context released");
    });

    cases.run("aCardKeepsItsFactorysContextAndTerminal", () -> {
      long released = fake.get("calls.SCardReleaseContext");
      long[] context = new long[1];
      Card card = connectAndDrop(library, fake, context);
      collect(HELD_COLLECTIONS);
      expectEquals(released, fake.get("calls.SCardReleaseContext"), "contexts released while the card is held");
      // A new factory finds the card's terminal, and its card, and lists on the same context.
      CardTerminals terminals = TerminalFactory.getInstance("PC/SC", library, new TalvoricProvider()).terminals();
      expect(terminals.getTerminal(FakeService.READER).connect("*") == card, "the held card is handed out again");
      expectEquals(context[0], fake.get("in.context"), "the context the new factory listed on");
      byte[] answer = card.getBasicChannel().transmit(new CommandAPDU(0x00, 0x84, 0x00, 0x00, 8)).getBytes();
      long cardContext = ByteBuffer.wrap(answer, 5, 8).order(ByteOrder.LITTLE_ENDIAN).getLong() / 16;
      card.disconnect(false);
      expectEquals(released + 1, fake.get("calls.SCardReleaseContext"), "contexts released after the card's own");
      expectEquals(cardContext, fake.get("in.context"), "the context the card's disconnect released");
    });

    cases.run("aTerminalKeepsItsFactorysContext", () -> {
      long released = fake.get("calls.SCardReleaseContext");
      CardTerminal terminal = terminalAndDrop(library);
      collect(HELD_COLLECTIONS);
      expectEquals(released, fake.get("calls.SCardReleaseContext"), "contexts released while the terminal is held");
      long established = fake.get("calls.SCardEstablishContext");
      expect(terminal.isCardPresent(), "a card in the held terminal");
      expectEquals(established, fake.get("calls.SCardEstablishContext"), "contexts established for the look");
    });

    cases.run("onceNothingIsHeldEveryContextGoes", () -> {
      collectUntilAllReleased(fake);
      expectEquals(fake.get("calls.SCardEstablishContext"), fake.get("calls.SCardReleaseContext"),
          "contexts released of those established");
      // A factory after them all establishes a context of its own and works.
      long established = fake.get("calls.SCardEstablishContext");
      CardTerminals terminals = TerminalFactory.getInstance("PC/SC", library, new TalvoricProvider()).terminals();
      expectEquals(FakeService.READER, terminals.list().get(0).getName(), "the reader listed");
      expectEquals(established + 1, fake.get("calls.SCardEstablishContext"), "contexts established for the list");
    });
    cases.done();
  }

  /** Lists through a new factory and keeps nothing of it; returns the context listed on. */
  private static long listAndDrop(String library, FakeLibrary fake) throws Exception {
    TerminalFactory.getInstance("PC/SC", library, new TalvoricProvider()).terminals().list();
    return fake.get("in.context");
  }

  /** Connects through a new factory and keeps only the card; {@code context}: the one listed on. */
  private static Card connectAndDrop(String library, FakeLibrary fake, long[] context) throws Exception {
    CardTerminals terminals = TerminalFactory.getInstance("PC/SC", library, new TalvoricProvider()).terminals();
    CardTerminal terminal = terminals.list().get(0);
    context[0] = fake.get("in.context");
    return terminal.connect("*");
  }

  /** A terminal of a new factory, of which nothing else is kept. */
  private static CardTerminal terminalAndDrop(String library) throws Exception {
    return TerminalFactory.getInstance("PC/SC", library, new TalvoricProvider()).terminals().list().get(0);
  }

  private static void collectUntilAllReleased(FakeLibrary fake) throws InterruptedException {
    for (int i = 0; i < COLLECTIONS
        && fake.get("calls.SCardReleaseContext") < fake.get("calls.SCardEstablishContext"); i++) {
      collect(1);
    }
  }

  private static void collect(int times) throws InterruptedException {
    for (int i = 0; i < times; i++) {
      System.gc();
      // The cleanup runs on a thread of its own once the collector has queued what it found.
      Thread.sleep(10);
    }
  }
}
