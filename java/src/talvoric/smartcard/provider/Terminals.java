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
 * object: which terminals held a card before and after the latest change it saw.
 *
 * <p>A change is a card inserted or removed, and also a terminal appearing or leaving; a
 * terminal that appears holding a card counts as an insertion.
 */
final class Terminals extends CardTerminals {
  /** The names a list shows, in order: a source's terminals, or those a factory was given. */
  interface Names {
    List<String> names() throws CardException;
  }

  private final TerminalRegistry registry;
  private final Names names;
  // Terminal name -> card present, before and after the latest change; null before the first
  // waitForChange. Guarded by this object's lock, which no wait holds.
  private Map<String, Boolean> previous;
  private Map<String, Boolean> current;

  /** All the source's terminals. */
  Terminals(TerminalRegistry registry) {
    this(registry, registry.source::names);
  }

  Terminals(TerminalRegistry registry, Names names) {
    this.registry = registry;
    this.names = names;
  }

  @Override
  public List<CardTerminal> list(State state) throws CardException {
    if (state == null) throw new NullPointerException("state is null");
    List<String> names = this.names.names();
    Map<String, Boolean> before;
    Map<String, Boolean> after;
    synchronized (this) {
      before = previous;
      after = current;
    }
    // Before the first waitForChange the events read as states.
    if (after == null && state == State.CARD_INSERTION) state = State.CARD_PRESENT;
    if (after == null && state == State.CARD_REMOVAL) state = State.CARD_ABSENT;
    List<CardTerminal> list = new ArrayList<CardTerminal>(names.size());
    for (String name : names) {
      boolean take;
      switch (state) {
        case ALL:
          take = true;
          break;
        case CARD_PRESENT:
          take = registry.source.presence(name) == TerminalSource.Presence.PRESENT;
          break;
        case CARD_ABSENT:
          take = registry.source.presence(name) == TerminalSource.Presence.ABSENT;
          break;
        case CARD_INSERTION:
          take = after.containsKey(name) && after.get(name) && !Boolean.TRUE.equals(before.get(name));
          break;
        default:
          take = after.containsKey(name) && !after.get(name) && Boolean.TRUE.equals(before.get(name));
          break;
      }
      if (take) list.add(registry.terminal(name));
    }
    return Collections.unmodifiableList(list);
  }

  @Override
  public boolean waitForChange(long timeout) throws CardException {
    Polling.checkTimeout(timeout);
    // Terminals that are listed but gone for now (a CT-API terminal in trouble) are waited
    // for: one that comes back is a change.
    if (names.names().isEmpty()) throw new IllegalStateException("No terminals available");
    Map<String, Boolean> seen = snapshot();
    Map<String, Boolean> recorded;
    synchronized (this) {
      if (current == null) {
        // The first call records the state and waits for a change after it.
        previous = new LinkedHashMap<String, Boolean>();
        current = seen;
      }
      recorded = current;
    }
    Polling polling = new Polling(timeout);
    while (seen.equals(recorded)) {
      if (!polling.sleepUntilNextPoll()) return false;
      seen = snapshot();
    }
    synchronized (this) {
      previous = recorded;
      current = seen;
    }
    return true;
  }

  /** Each terminal there is now, and whether it holds a card. */
  private Map<String, Boolean> snapshot() throws CardException {
    Map<String, Boolean> presence = new LinkedHashMap<String, Boolean>();
    for (String name : names.names()) {
      TerminalSource.Presence p = registry.source.presence(name);
      if (p != TerminalSource.Presence.GONE) presence.put(name, p == TerminalSource.Presence.PRESENT);
    }
    return presence;
  }

  @Override
  public String toString() {
    return registry.source.kind() + " terminals";
  }
}
