package talvoric.smartcard.realstack;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.Card;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;
import talvoric.smartcard.test.TestPaths;

/**
 * The provider's CT-API type through the CT-API terminal library (ctpcsc) in front of the real
 * stack, side by side with the JDK's PC/SC provider on the same readers: the same card answers,
 * presence, protocol, ATR, waits across the card taken out and put back, and the exception
 * classes where the two types can agree. Runs in the child JVM started by {@link
 * CtApiProviderTest}.
 */
final class CtApiProviderScenario extends Scenario {
  private final ProviderScenario.Side jdk = new ProviderScenario.Side("JDK PC/SC");
  private final ProviderScenario.Side ctapi = new ProviderScenario.Side("Talvoric CT-API");

  public static void main(String[] args) {
    new CtApiProviderScenario().runAll();
  }

  private void both(String name, ProviderScenario.Step step) {
    add(name, () -> expectEquals(name + " (PC/SC through the JDK, then CT-API)",
        ProviderScenario.outcome(step, jdk), ProviderScenario.outcome(step, ctapi)));
  }

  @Override
  void plan() {
    add("factories", () -> {
      String library = TestPaths.require("talvoric.test.ctpcsc");
      jdk.factory = TerminalFactory.getInstance("PC/SC", null);
      ctapi.factory = TerminalFactory.getInstance("CT-API", library + "#1;" + library + "#2", new TalvoricProvider());
      jdk.terminals = jdk.factory.terminals();
      ctapi.terminals = ctapi.factory.terminals();
      jdk.reader = jdk.terminals.getTerminal(CardScenario.CARD_READER);
      jdk.empty = jdk.terminals.getTerminal(CardScenario.EMPTY_READER);
      List<CardTerminal> listed = ctapi.terminals.list();
      expectEquals("CT-API terminals", "[terminal " + library + "#1, terminal " + library + "#2]",
          ProviderScenario.describeValue(listed));
      ctapi.reader = listed.get(0);
      ctapi.empty = listed.get(1);
    });
    both("present.card", s -> s.reader.isCardPresent());
    both("present.empty", s -> s.empty.isCardPresent());
    both("list.CARD_PRESENT.count", s -> s.terminals.list(CardTerminals.State.CARD_PRESENT).size());
    both("list.CARD_ABSENT.count", s -> s.terminals.list(CardTerminals.State.CARD_ABSENT).size());
    both("connect.empty", s -> s.empty.connect("*"));
    both("connect.null", s -> s.reader.connect(null));
    both("connect.unknownProtocol", s -> s.reader.connect("T=2"));
    both("connect.t0OfAT1Card", s -> s.reader.connect("T=0"));
    both("connect.t1", s -> s.card = s.reader.connect("T=1"));
    both("connect.again.any", s -> s.reader.connect("*") == s.card);
    for (CardScenario.Apdu apdu : CardScenario.APDUS) {
      both("transmit." + apdu.name, s -> s.card.getBasicChannel().transmit(new CommandAPDU(bytes(apdu.command))));
    }
    both("manageChannelThroughTransmit", s -> s.card.getBasicChannel().transmit(new CommandAPDU(0, 0x70, 0, 0, 1)));
    both("openLogicalChannel", s -> s.card.openLogicalChannel());
    both("exclusive.otherThread", s -> {
      s.card.beginExclusive();
      try {
        AtomicReference<String> other = new AtomicReference<>();
        Thread t = new Thread(() -> other.set(ProviderScenario.outcome(x -> ProviderScenario.challenge(s.card), s)));
        t.start();
        t.join(ProviderScenario.WAIT_GUARD_MILLIS);
        return other.get();
      } finally {
        s.card.endExclusive();
      }
    });
    both("wait.absent.timeout", s -> s.reader.waitForCardAbsent(200));
    both("wait.present.emptyReader.timeout", s -> s.empty.waitForCardPresent(200));
    both("waitForChange.first", s -> s.terminals.waitForChange(300));
    add("removal.seenByBothWaits", () -> acrossCardChange(false));
    both("waitForChange.afterRemoval", s -> s.terminals.waitForChange(ProviderScenario.WAIT_GUARD_MILLIS));
    both("list.CARD_REMOVAL.count", s -> s.terminals.list(CardTerminals.State.CARD_REMOVAL).size());
    both("present.afterRemoval", s -> s.reader.isCardPresent());
    both("connect.whileRemoved", s -> s.reader.connect("*"));
    add("insertion.seenByBothWaits", () -> acrossCardChange(true));
    both("waitForChange.afterInsertion", s -> s.terminals.waitForChange(ProviderScenario.WAIT_GUARD_MILLIS));
    both("list.CARD_INSERTION.count", s -> s.terminals.list(CardTerminals.State.CARD_INSERTION).size());
    both("connect.afterReinsertion", s -> {
      Card card = s.reader.connect("*");
      boolean fresh = card != s.card;
      s.card = card;
      return "new card " + fresh + ", " + card.getProtocol() + ", " + hex(card.getATR().getBytes()) + ", "
          + ProviderScenario.describeValue(ProviderScenario.challenge(card));
    });
    both("disconnect.reset", s -> {
      s.card.disconnect(true);
      List<String> seen = new ArrayList<>();
      seen.add(ProviderScenario.outcome(x -> s.card.getBasicChannel(), s));
      Card next = s.reader.connect("*");
      seen.add(hex(next.getATR().getBytes()));
      seen.add(ProviderScenario.describeValue(ProviderScenario.challenge(next)));
      next.disconnect(false);
      return seen;
    });
    add("direct.reachesTheTerminalWithoutACard", () -> {
      Card terminal = ctapi.empty.connect("DIRECT");
      expectEquals("GET STATUS of the empty reader", "8001009000",
          hex(terminal.transmitControlCommand(0, bytes("2013008000"))));
      terminal.disconnect(false);
    });
  }

  private void acrossCardChange(boolean present) throws Exception {
    final String[] outcomes = new String[2];
    ProviderScenario.Side[] sides = {jdk, ctapi};
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < 2; i++) {
      final int index = i;
      Thread t = new Thread(() -> outcomes[index] = ProviderScenario.outcome(
          s -> present ? s.reader.waitForCardPresent(ProviderScenario.WAIT_GUARD_MILLIS)
              : s.reader.waitForCardAbsent(ProviderScenario.WAIT_GUARD_MILLIS),
          sides[index]));
      t.start();
      threads.add(t);
    }
    vstack(present ? "card-start" : "card-stop");
    for (Thread t : threads) t.join(2 * ProviderScenario.WAIT_GUARD_MILLIS);
    expectEquals("the JDK's PC/SC wait", "true", outcomes[0]);
    expectEquals("our CT-API wait", "true", outcomes[1]);
  }
}
