package talvoric.smartcard.tool;

import java.io.PrintStream;
import java.security.NoSuchAlgorithmException;
import java.util.HashMap;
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
   * holds a card) and {@code gone R}. A --ctapi terminal that cannot be used (it cannot be
   * opened, or it failed) counts as gone, and one line on {@code err} says why; once it can be
   * used again it is {@code added}.
   */
  static void watch(Options o, CardTerminals terminals, Output out, PrintStream err, Deadline deadline)
      throws ToolException {
    long end = o.timeoutMillis == null ? Long.MAX_VALUE : System.currentTimeMillis() + o.timeoutMillis;
    Map<String, String> trouble = new HashMap<String, String>();
    Map<String, Boolean> known = state(terminals, o.ctapi != null ? trouble : null, err);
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
      Map<String, Boolean> now = state(terminals, o.ctapi != null ? trouble : null, err);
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

  /**
   * Each reader there is now, and whether it holds a card; a reader gone meanwhile is left out.
   * With {@code trouble} (--ctapi), a terminal that cannot be used is left out too, and why is
   * said on {@code err} once each time it gets into trouble; {@code trouble} keeps those in it.
   */
  private static Map<String, Boolean> state(CardTerminals terminals, Map<String, String> trouble, PrintStream err)
      throws ToolException {
    Map<String, Boolean> state = new LinkedHashMap<String, Boolean>();
    try {
      for (CardTerminal terminal : terminals.list()) {
        String name = terminal.getName();
        try {
          state.put(name, terminal.isCardPresent());
          if (trouble != null) trouble.remove(name);
        } catch (CardException e) {
          // Gone since the list; a CT-API terminal that cannot be opened or failed.
          if (trouble == null) continue;
          String why = plain(e.getMessage());
          if (!why.equals(trouble.put(name, why))) {
            err.println("watch: " + Text.printable(why));
            err.flush();
          }
        }
      }
    } catch (CardException e) {
      throw new ToolException(ToolException.PCSC, "watch: " + e.getMessage());
    }
    return state;
  }

  /** The provider's message without its method's name: {@code "CT-API terminal L#9 cannot be used: ..."}. */
  private static String plain(String message) {
    String prefix = "isCardPresent() failed: ";
    String text = String.valueOf(message);
    return text.startsWith(prefix) ? text.substring(prefix.length()) : text;
  }

  private static long pollInterval() {
    try {
      return Math.max(1, Long.parseLong(System.getProperty(TalvoricProvider.POLL_INTERVAL_PROPERTY, "100").trim()));
    } catch (NumberFormatException e) {
      return 100;
    }
  }
}
