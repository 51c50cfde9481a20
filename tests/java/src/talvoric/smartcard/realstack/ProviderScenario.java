package talvoric.smartcard.realstack;

import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.text.ParseException;
import java.security.Security;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.ATR;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.PcscCalls;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * One program for javax.smartcardio run through the JDK's provider and through ours on the
 * real stack, compared result by result: terminals and their order, presence, connect, ATR and
 * protocol, responses, the ByteBuffer rules, exclusive access seen from a second factory,
 * exception classes, list(State), and the waits across the card taken out and put back. Where
 * ours differs on purpose, the case says so and checks ours. Runs in the child JVM started by
 * {@link ProviderSideBySideTest}.
 */
final class ProviderScenario extends Scenario {
  static final String CARD_READER = CardScenario.CARD_READER;
  static final String EMPTY_READER = CardScenario.EMPTY_READER;
  /** A guard against a hang in the waits; no case measures time. */
  static final long WAIT_GUARD_MILLIS = 60_000;
  /** How many collections a dropped card is given to be disconnected, before the case fails. */
  static final int COLLECTIONS = 200;

  /** The program's state on one provider. */
  static final class Side {
    final String name;
    TerminalFactory factory;
    CardTerminals terminals;
    CardTerminal reader;
    CardTerminal empty;
    Card card;

    Side(String name) {
      this.name = name;
    }
  }

  interface Step {
    Object run(Side side) throws Exception;
  }

  private final Side jdk = new Side("JDK");
  private final Side ours = new Side("Talvoric");

  public static void main(String[] args) {
    new ProviderScenario().runAll();
  }

  /** A case that runs {@code step} on both providers, the JDK's first, and compares the outcomes. */
  private void both(String name, Step step) {
    add(name, () -> expectEquals(name + " (JDK's, then ours)", outcome(step, jdk), outcome(step, ours)));
  }

  static String outcome(Step step, Side side) {
    try {
      return describeValue(step.run(side));
    } catch (Throwable t) {
      return t.getClass().getName();
    }
  }

  /** What is compared: names, ATRs, protocols, status words and lengths; never a random byte. */
  static String describeValue(Object value) {
    if (value instanceof List) {
      List<String> parts = new ArrayList<>();
      for (Object o : (List<?>) value) parts.add(describeValue(o));
      return parts.toString();
    }
    if (value instanceof CardTerminal) return "terminal " + ((CardTerminal) value).getName();
    if (value instanceof Card) {
      Card card = (Card) value;
      return "card " + hex(card.getATR().getBytes()) + " " + card.getProtocol();
    }
    if (value instanceof ResponseAPDU) {
      ResponseAPDU r = (ResponseAPDU) value;
      return String.format("SW %04X, %d data bytes", r.getSW(), r.getNr());
    }
    if (value instanceof byte[]) return hex((byte[]) value);
    return String.valueOf(value);
  }

  static ResponseAPDU challenge(Card card) throws Exception {
    return card.getBasicChannel().transmit(new CommandAPDU(bytes("0084000008")));
  }

  @Override
  void plan() {
    add("factories", () -> {
      jdk.factory = TerminalFactory.getInstance("PC/SC", null);
      ours.factory = TerminalFactory.getInstance("PC/SC", clientLibrary(), new TalvoricProvider());
      expectEquals("JDK's provider", "SunPCSC", jdk.factory.getProvider().getName());
      Security.addProvider(new TalvoricProvider());
      expectEquals("by name", "Talvoric",
          TerminalFactory.getInstance("PC/SC", clientLibrary(), "Talvoric").getProvider().getName());
      expectEquals("the default stays the JDK's", "SunPCSC", TerminalFactory.getInstance("PC/SC", null).getProvider().getName());
      for (Side s : new Side[] {jdk, ours}) {
        s.terminals = s.factory.terminals();
        s.reader = s.terminals.getTerminal(CARD_READER);
        s.empty = s.terminals.getTerminal(EMPTY_READER);
        expect(s.reader != null && s.empty != null, s.name + " has no terminal of the virtual readers");
      }
    });
    // First, while no other connection to the card is open: the JDK's provider keeps a card its
    // terminal connected, and a later exclusive connect would fail for that.
    add("droppedCard.isDisconnected", () -> expectEquals("ours",
        "another context's exclusive connect after the card was collected", afterADroppedCard(ours)));
    both("list", s -> s.terminals.list());
    for (CardTerminals.State state : CardTerminals.State.values()) both("list." + state, s -> s.terminals.list(state));
    both("getTerminal.unknown", s -> s.terminals.getTerminal("Virtual PCD 00 09"));
    both("present.card", s -> s.reader.isCardPresent());
    both("present.empty", s -> s.empty.isCardPresent());
    both("connect.empty", s -> s.empty.connect("*"));
    both("connect.null", s -> s.reader.connect(null));
    both("connect.unknownProtocol", s -> s.reader.connect("T=2"));
    both("connect.t0OfAT1Card", s -> s.reader.connect("T=0"));
    add("connect.direct.emptyReader", () -> {
      // The JDK names a direct connection's protocol "Unknown protocol 4"; ours "DIRECT".
      Card theirs = jdk.empty.connect("DIRECT");
      Card mine = ours.empty.connect("DIRECT");
      expectEquals("ATR", hex(theirs.getATR().getBytes()), hex(mine.getATR().getBytes()));
      expectEquals("our protocol", "DIRECT", mine.getProtocol());
      expect(ours.empty.connect("direct") == mine, "connect(\"direct\") hands out the direct card again");
      theirs.disconnect(false);
      mine.disconnect(false);
    });
    both("connect.t1", s -> s.card = s.reader.connect("t=1"));
    both("connect.again.any", s -> s.reader.connect("*") == s.card);
    both("toStrings", s -> s.reader + " | " + s.card + " | " + s.card.getBasicChannel());
    both("connect.again.t0", s -> s.reader.connect("T=0"));
    for (CardScenario.Apdu apdu : CardScenario.APDUS) {
      both("transmit." + apdu.name, s -> s.card.getBasicChannel().transmit(new CommandAPDU(bytes(apdu.command))));
    }
    both("buffer.sameObject", s -> {
      ByteBuffer b = ByteBuffer.allocate(300);
      return s.card.getBasicChannel().transmit(b, b);
    });
    both("buffer.readOnlyResponse", s -> s.card.getBasicChannel()
        .transmit(ByteBuffer.wrap(bytes("0084000008")), ByteBuffer.allocate(300).asReadOnlyBuffer()));
    both("buffer.smallResponse", s -> s.card.getBasicChannel()
        .transmit(ByteBuffer.wrap(bytes("0084000008")), ByteBuffer.allocate(257)));
    both("buffer.shortCommand", s -> s.card.getBasicChannel()
        .transmit(ByteBuffer.wrap(bytes("008400")), ByteBuffer.allocate(300)));
    both("buffer.positions", s -> {
      ByteBuffer command = ByteBuffer.wrap(bytes("0084000008"));
      ByteBuffer response = ByteBuffer.allocate(300);
      int n = s.card.getBasicChannel().transmit(command, response);
      return n + " bytes, command at " + command.position() + ", response at " + response.position();
    });
    both("manageChannelThroughTransmit", s -> s.card.getBasicChannel().transmit(new CommandAPDU(0, 0x70, 0, 0, 1)));
    both("closeBasicChannel", s -> {
      s.card.getBasicChannel().close();
      return "closed";
    });
    both("openLogicalChannel", s -> s.card.openLogicalChannel());
    both("control.readerFeatures", s -> s.card.transmitControlCommand(TalvoricProvider.controlCode(3400), new byte[0]));
    both("exclusive.fromASecondFactory", s -> {
      List<String> seen = new ArrayList<>();
      TerminalFactory second = s == jdk ? TerminalFactory.getInstance("PC/SC", null)
          : TerminalFactory.getInstance("PC/SC", clientLibrary(), new TalvoricProvider());
      Card other = second.terminals().getTerminal(CARD_READER).connect("*");
      seen.add("same card " + (other == s.card));
      s.card.beginExclusive();
      try {
        seen.add("again: " + outcome(x -> {
          s.card.beginExclusive();
          return "begun";
        }, s));
        AtomicReference<String> fromThread = new AtomicReference<>();
        Thread thread = new Thread(() -> fromThread.set(outcome(x -> challenge(other), s)));
        thread.start();
        thread.join(WAIT_GUARD_MILLIS);
        seen.add("other thread: " + fromThread.get());
        seen.add("this thread: " + describeValue(challenge(s.card)));
      } finally {
        s.card.endExclusive();
      }
      seen.add("ended again: " + outcome(x -> {
        s.card.endExclusive();
        return "ended";
      }, s));
      return seen;
    });
    both("wait.absent.timeout", s -> s.reader.waitForCardAbsent(200));
    both("wait.present.emptyReader.timeout", s -> s.empty.waitForCardPresent(200));
    both("wait.negativeTimeout", s -> s.reader.waitForCardPresent(-1));
    both("waitForChange.negativeTimeout", s -> s.terminals.waitForChange(-1));
    both("waitForChange.first", s -> s.terminals.waitForChange(300));
    add("removal.seenByBothWaits", () -> acrossCardChange(false));
    both("waitForChange.afterRemoval", s -> s.terminals.waitForChange(WAIT_GUARD_MILLIS));
    both("list.CARD_REMOVAL.afterRemoval", s -> s.terminals.list(CardTerminals.State.CARD_REMOVAL));
    both("list.CARD_INSERTION.afterRemoval", s -> s.terminals.list(CardTerminals.State.CARD_INSERTION));
    both("present.afterRemoval", s -> s.reader.isCardPresent());
    both("transmit.removedCard", s -> challenge(s.card));
    both("transmit.removedCard.again", s -> challenge(s.card));
    both("connect.whileRemoved", s -> s.reader.connect("*"));
    add("insertion.seenByBothWaits", () -> acrossCardChange(true));
    both("waitForChange.afterInsertion", s -> s.terminals.waitForChange(WAIT_GUARD_MILLIS));
    both("list.CARD_INSERTION.afterInsertion", s -> s.terminals.list(CardTerminals.State.CARD_INSERTION));
    both("connect.afterReinsertion", s -> {
      Card card = s.reader.connect("*");
      boolean fresh = card != s.card;
      s.card = card;
      return "new card " + fresh + ", " + describeValue(challenge(card));
    });
    add("pulledAndPutBack.oursConnectsANewCard", () -> {
      // Taken out and put back with no call in between: ours must hand out a working new card.
      Card before = ours.reader.connect("*");
      Card theirsBefore = jdk.reader.connect("*");
      vstack("card-stop");
      vstack("card-start");
      Card after = ours.reader.connect("*");
      expect(after != before, "ours handed out the card from before the removal");
      expectEquals("a command on the new card", "SW 9000, 8 data bytes", describeValue(challenge(after)));
      ours.card = after;
      // The JDK's provider, for the record.
      System.out.println("note: the JDK's provider after the same: " + outcome(s -> {
        Card theirs = jdk.reader.connect("*");
        return (theirs == theirsBefore ? "the old card, " : "a new card, ") + describeValue(challenge(theirs));
      }, jdk));
      jdk.card = jdk.reader.connect("*");
    });
    both("disconnect.leave", s -> {
      s.card.disconnect(false);
      List<String> seen = new ArrayList<>();
      seen.add(outcome(x -> s.card.getBasicChannel(), s));
      seen.add(outcome(x -> {
        s.card.disconnect(false);
        return "again";
      }, s));
      seen.add(describeValue(s.card.getATR().getBytes()));
      return seen;
    });
    both("disconnect.reset", s -> {
      Card card = s.reader.connect("*");
      boolean fresh = card != s.card;
      card.disconnect(true);
      Card next = s.reader.connect("*");
      ATR atr = next.getATR();
      String answer = describeValue(challenge(next));
      next.disconnect(false);
      return "new " + fresh + ", " + hex(atr.getBytes()) + ", " + answer;
    });
  }

  /**
   * Connects, keeps nothing of the card and collects until another context's exclusive connect
   * succeeds, which it does once the card's connection is closed.
   */
  private static String afterADroppedCard(Side s) throws Exception {
    WeakReference<Card> dropped = new WeakReference<>(s.reader.connect("*"));
    long context = PcscCalls.establishContext();
    try {
      for (int i = 0; i < COLLECTIONS; i++) {
        System.gc();
        Thread.sleep(20);
        try {
          long card = PcscCalls.connect(context, CARD_READER, (int) SCARD_SHARE_EXCLUSIVE,
              (int) CardScenario.ANY_PROTOCOL, new int[1]);
          PcscCalls.disconnect(card, (int) SCARD_LEAVE_CARD);
          return "another context's exclusive connect after the card was " + (dropped.get() == null ? "collected" : "kept");
        } catch (ParseException e) {
          if (e.getErrorOffset() != SCARD_E_SHARING_VIOLATION) throw e;
        }
      }
      return "still connected after " + COLLECTIONS + " collections, the card " + (dropped.get() == null ? "collected" : "kept");
    } finally {
      PcscCalls.releaseContext(context);
    }
  }

  /** Both providers wait for the card to leave (or come) while the stack takes it out (or puts it in). */
  private void acrossCardChange(boolean present) throws Exception {
    final String[] outcomes = new String[2];
    Side[] sides = {jdk, ours};
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < 2; i++) {
      final int index = i;
      Thread t = new Thread(() -> outcomes[index] = outcome(
          s -> present ? s.reader.waitForCardPresent(WAIT_GUARD_MILLIS) : s.reader.waitForCardAbsent(WAIT_GUARD_MILLIS),
          sides[index]));
      t.start();
      threads.add(t);
    }
    vstack(present ? "card-start" : "card-stop");
    for (Thread t : threads) t.join(2 * WAIT_GUARD_MILLIS);
    expectEquals("JDK's wait", "true", outcomes[0]);
    expectEquals("our wait", "true", outcomes[1]);
  }
}
