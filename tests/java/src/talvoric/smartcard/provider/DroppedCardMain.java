package talvoric.smartcard.provider;

import static talvoric.smartcard.provider.ChildCases.expect;
import static talvoric.smartcard.provider.ChildCases.expectEquals;

import java.lang.ref.WeakReference;
import javax.smartcardio.Card;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;

/**
 * Runs in a fresh JVM for {@link ProviderChildJvmTest}, where no other test's cards are
 * collected meanwhile: a card no one holds is disconnected once collected, one still held is
 * not, and a terminal no one holds goes too.
 */
public final class DroppedCardMain {
  /** How many collections a case waits for what it expects; it fails, it does not hang. */
  private static final int COLLECTIONS = 200;

  private DroppedCardMain() {}

  public static void main(String[] args) throws Exception {
    ChildCases cases = new ChildCases();
    FakeService service = FakeService.start().readers(FakeService.READER, FakeService.OTHER_READER);
    // Each context gets a card handle of its own: context * 16 + 1.
    service.fake.set("mode.echo", 1);
    CardTerminal terminal = service.terminal(FakeService.READER);
    Card held = terminal.connect("*");
    long heldCard = service.fake.get("in.context") * 16 + 1;
    long[] dropped = new long[1];
    cases.run("aDroppedCardIsDisconnectedLeavingTheCard", () -> {
      dropped[0] = connectAndDrop(service);
      for (int i = 0; i < COLLECTIONS && service.calls("SCardDisconnect") == 0; i++) collect();
      expectEquals(1L, service.calls("SCardDisconnect"), "disconnects");
      expectEquals(dropped[0] * 16 + 1, service.fake.get("in.card"), "the card disconnected");
      expectEquals(0L, service.fake.get("in.disposition"), "the disposition (leave)");
      expectEquals(dropped[0], service.fake.get("in.context"), "the context released last");
    });
    cases.run("aCardStillHeldStaysConnectedAndIsHandedOutAgain", () -> {
      for (int i = 0; i < 5; i++) collect();
      expectEquals(1L, service.calls("SCardDisconnect"), "disconnects after more collections");
      expect(terminal.connect("*") == held, "the held card is handed out again");
      // Echoed by the fake: the command, then the card handle it went to.
      byte[] answer = held.getBasicChannel().transmit(new CommandAPDU(0x00, 0x84, 0x00, 0x00, 8)).getBytes();
      expectEquals(heldCard, java.nio.ByteBuffer.wrap(answer, 5, 8).order(java.nio.ByteOrder.LITTLE_ENDIAN).getLong(),
          "the card the command went to");
      held.disconnect(false);
      expectEquals(2L, service.calls("SCardDisconnect"), "disconnects after the held card's own");
    });
    cases.run("aTerminalNoOneHoldsGoes", () -> {
      WeakReference<CardTerminal> other = new WeakReference<>(service.terminal(FakeService.OTHER_READER));
      for (int i = 0; i < COLLECTIONS && other.get() != null; i++) collect();
      expect(other.get() == null, "the terminal was not collected");
      expect(service.terminal(FakeService.OTHER_READER) != null, "a new terminal takes its place");
    });
    cases.done();
  }

  /** Connects to the other reader and keeps nothing of the card; returns the card's context. */
  private static long connectAndDrop(FakeService service) throws Exception {
    service.terminal(FakeService.OTHER_READER).connect("*");
    return service.fake.get("in.context");
  }

  private static void collect() throws InterruptedException {
    System.gc();
    // The cleanup runs on a thread of its own once the collector has queued the card.
    Thread.sleep(10);
  }
}
