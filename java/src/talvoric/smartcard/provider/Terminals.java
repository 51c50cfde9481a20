package talvoric.smartcard.provider;

import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;

/**
 * The terminals of one source, with the state that {@link #waitForChange(long)} keeps for this
 * object: what each terminal held before and after the latest change it saw.
 *
 * <p>A change is a card inserted or removed, a card event the source counts (a card taken out
 * and put back since the last look), and also a terminal appearing or leaving; a terminal that
 * appears holding a card counts as an insertion, and so does one whose card went out and came
 * back.
 */
final class Terminals extends CardTerminals {
  private final TerminalRegistry registry;
  private final TerminalSource.Names names;
  // What each terminal held before and after the latest change; null before the first
  // waitForChange. Guarded by this object's lock, which no wait holds.
  private Map<String, TerminalSource.Seen> previous;
  private Map<String, TerminalSource.Seen> current;

  /** All the source's terminals. */
  Terminals(TerminalRegistry registry) {
    this(registry, registry.source::names);
  }

  Terminals(TerminalRegistry registry, TerminalSource.Names names) {
    this.registry = registry;
    this.names = names;
  }

  @Override
  public List<CardTerminal> list(State state) throws CardException {
    if (state == null) throw new NullPointerException("state is null");
    List<String> names = this.names.names();
    Map<String, TerminalSource.Seen> before;
    Map<String, TerminalSource.Seen> after;
    synchronized (this) {
      before = previous;
      after = current;
    }
    // Before the first waitForChange the events read as states.
    if (after == null && state == State.CARD_INSERTION) state = State.CARD_PRESENT;
    if (after == null && state == State.CARD_REMOVAL) state = State.CARD_ABSENT;
    // The states from one look at them all.
    Map<String, TerminalSource.Seen> now =
        state == State.CARD_PRESENT || state == State.CARD_ABSENT ? registry.source.look(names) : null;
    List<CardTerminal> list = new ArrayList<CardTerminal>(names.size());
    for (String name : names) {
      boolean take;
      switch (state) {
        case ALL:
          take = true;
          break;
        case CARD_PRESENT:
          take = now.containsKey(name) && now.get(name).present;
          break;
        case CARD_ABSENT:
          take = now.containsKey(name) && !now.get(name).present;
          break;
        case CARD_INSERTION:
          take = inserted(before.get(name), after.get(name));
          break;
        default:
          take = removed(before.get(name), after.get(name));
          break;
      }
      if (take) list.add(registry.terminal(name));
    }
    return Collections.unmodifiableList(list);
  }

  /** A card is in now, and was not, or went out and came back since. */
  private static boolean inserted(TerminalSource.Seen before, TerminalSource.Seen after) {
    return after != null && after.present && (before == null || !before.present || before.events != after.events);
  }

  /** No card is in now, and one was, or came and went since. */
  private static boolean removed(TerminalSource.Seen before, TerminalSource.Seen after) {
    return after != null && !after.present && before != null && (before.present || before.events != after.events);
  }

  @Override
  public boolean waitForChange(long timeout) throws CardException {
    Polling.checkTimeout(timeout);
    // Terminals that are listed but gone for now (a CT-API terminal in trouble) are waited
    // for: one that comes back is a change.
    if (names.names().isEmpty()) throw new IllegalStateException("No terminals available");
    Map<String, TerminalSource.Seen> recorded;
    synchronized (this) {
      recorded = current;
    }
    if (recorded == null) {
      // The first call records the state and waits for a change after it.
      Map<String, TerminalSource.Seen> first = registry.source.awaitChange(names, null, 0);
      synchronized (this) {
        if (current == null) {
          previous = new LinkedHashMap<String, TerminalSource.Seen>();
          current = first;
        }
        recorded = current;
      }
    }
    Map<String, TerminalSource.Seen> seen;
    try {
      seen = registry.source.awaitChange(names, recorded, timeout);
    } catch (CardException e) {
      if (!Thread.currentThread().isInterrupted()) lostTrack(recorded);
      throw e;
    }
    if (seen == null) return false;
    synchronized (this) {
      previous = recorded;
      current = seen;
    }
    return true;
  }

  /**
   * After a failed wait (the service went away, a look failed) nothing is known of the
   * terminals: the next wait counts every terminal it finds as new, one holding a card as an
   * insertion. A restarted PC/SC service counts its card events afresh, so the counts seen
   * before it stopped say nothing of those after.
   */
  private synchronized void lostTrack(Map<String, TerminalSource.Seen> recorded) {
    if (current != recorded) return;
    previous = recorded;
    current = new LinkedHashMap<String, TerminalSource.Seen>();
  }

  @Override
  public String toString() {
    return registry.source.kind() + " terminals";
  }
}
