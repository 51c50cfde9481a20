package talvoric.smartcard.tool;

import java.security.NoSuchAlgorithmException;
import java.util.LinkedHashMap;
import java.util.Map;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The tool's {@code wait} and {@code watch}, on the javax.smartcardio provider: its waits poll
 * the readers (see {@link TalvoricProvider#POLL_INTERVAL_PROPERTY}), and nothing polls between
 * them.
 */
final class Watch {
  private Watch() {}

  /** The provider's readers, over the bridge and the library the options name; or --ctapi's terminals. */
  static CardTerminals terminals(Options o) throws ToolException {
    if (o.ctapi != null) return CtApiCard.terminals(o.ctapi);
    Session.loadBridge(o.bridge);
    Session.bindLibrary(o.bridge, o.library);
    try {
      return TerminalFactory.getInstance("PC/SC", o.library, new TalvoricProvider()).terminals();
    } catch (NoSuchAlgorithmException e) {
      Throwable cause = e.getCause() != null ? e.getCause() : e;
      throw new ToolException(ToolException.LOAD, "cannot use the PC/SC library " + Text.quote(o.library) + " (--lib): "
          + cause.getMessage());
    }
  }

  /**
   * Waits until the reader holds a card ({@code present}) or none; --timeout is the wait's.
   * Prints the state reached; a timeout is a failure of its own (exit status 1).
   */
  static void waitFor(Options o, CardTerminals terminals, Output out, Deadline deadline) throws ToolException {
    String reader = o.positional.get(0);
    boolean present = o.positional.get(1).equals("present");
    CardTerminal terminal = o.ctapi != null ? CtApiCard.only(terminals) : reader(terminals, reader);
    reader = terminal.getName();
    long timeout = o.timeoutMillis == null ? 0 : o.timeoutMillis;
    boolean happened;
    deadline.enter("waiting for " + (present ? "a card in " : "no card in ") + Text.quote(reader), false);
    try {
      happened = present ? terminal.waitForCardPresent(timeout) : terminal.waitForCardAbsent(timeout);
    } catch (CardException e) {
      throw new ToolException(ToolException.PCSC, "wait " + Text.quote(reader) + ": " + e.getMessage());
    } finally {
      deadline.leave();
    }
    if (!happened) {
      throw new ToolException(ToolException.PCSC, "wait: " + (present ? "no card in " : "the card is still in ")
          + Text.quote(reader) + " after " + o.timeoutSpan + " (--timeout)");
    }
    out.println(reader + ": " + (present ? "card present" : "no card"));
  }

  /** The reader of that name; not getTerminal, which takes a failed list for an unknown reader. */
  private static CardTerminal reader(CardTerminals terminals, String name) throws ToolException {
    try {
      for (CardTerminal t : terminals.list()) if (t.getName().equals(name)) return t;
    } catch (CardException e) {
      throw new ToolException(ToolException.PCSC, "wait: " + e.getMessage());
    }
    throw new ToolException(ToolException.PCSC, "wait: no reader " + Text.quote(name) + " (see list)");
  }

  /**
   * Prints each reader's state, then one line per change until interrupted, or until --timeout
   * (exit status 0): {@code present R} / {@code absent R} at the start, then {@code inserted R},
   * {@code removed R}, {@code added R} (a reader plugged in; {@code inserted R} follows when it
   * holds a card) and {@code gone R}.
   */
  static void watch(Options o, CardTerminals terminals, Output out, Deadline deadline) throws ToolException {
    long end = o.timeoutMillis == null ? Long.MAX_VALUE : System.currentTimeMillis() + o.timeoutMillis;
    Map<String, Boolean> known = state(terminals);
    for (Map.Entry<String, Boolean> e : known.entrySet()) out.println((e.getValue() ? "present " : "absent ") + e.getKey());
    // The first waitForChange records the readers as they are when it starts: a change between
    // the listing above and that call would never count as one. So the first wait lasts one
    // poll, and after every wait the readers are compared with what was printed.
    boolean first = true;
    while (true) {
      long left = end - System.currentTimeMillis();
      if (left <= 0) return;
      deadline.enter("watching the readers", false);
      try {
        // With no reader, there is nothing to wait on: a reader to appear is looked for.
        if (known.isEmpty()) {
          Thread.sleep(Math.min(left, pollInterval()));
        } else if (first) {
          terminals.waitForChange(Math.min(left, pollInterval()));
          first = false;
        } else if (!terminals.waitForChange(end == Long.MAX_VALUE ? 0 : left)) {
          return;
        }
      } catch (CardException e) {
        throw new ToolException(ToolException.PCSC, "watch: " + e.getMessage());
      } catch (IllegalStateException e) {
        // The last reader went between two looks.
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return;
      } finally {
        deadline.leave();
      }
      Map<String, Boolean> now = state(terminals);
      for (Map.Entry<String, Boolean> e : known.entrySet()) {
        Boolean card = now.get(e.getKey());
        if (card == null) {
          out.println("gone " + e.getKey());
        } else if (card != e.getValue()) {
          out.println((card ? "inserted " : "removed ") + e.getKey());
        }
      }
      for (Map.Entry<String, Boolean> e : now.entrySet()) {
        if (known.containsKey(e.getKey())) continue;
        out.println("added " + e.getKey());
        if (e.getValue()) out.println("inserted " + e.getKey());
      }
      known = now;
    }
  }

  /** Each reader there is now, and whether it holds a card; a reader gone meanwhile is left out. */
  private static Map<String, Boolean> state(CardTerminals terminals) throws ToolException {
    Map<String, Boolean> state = new LinkedHashMap<String, Boolean>();
    try {
      for (CardTerminal terminal : terminals.list()) {
        try {
          state.put(terminal.getName(), terminal.isCardPresent());
        } catch (CardException e) {
          // Gone since the list.
        }
      }
    } catch (CardException e) {
      throw new ToolException(ToolException.PCSC, "watch: " + e.getMessage());
    }
    return state;
  }

  private static long pollInterval() {
    try {
      return Math.max(1, Long.parseLong(System.getProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, "100").trim()));
    } catch (NumberFormatException e) {
      return 100;
    }
  }
}
