package talvoric.smartcard.tool;

import java.io.PrintStream;
import java.security.NoSuchAlgorithmException;
import java.text.ParseException;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.PcscCodes;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The tool's {@code wait} and {@code watch}, on the javax.smartcardio provider: its waits read
 * the readers' state from the PC/SC service without connecting, and block until the service
 * reports a change (where the library cannot, they poll: see {@link
 * TalvoricProvider#POLL_INTERVAL_PROPERTY}). While the PC/SC service is not running they wait
 * on, saying so once on standard error, and go on when it is back.
 */
final class Watch {
  private static final int SCARD_E_NO_SERVICE = 0x8010001D;
  private static final int SCARD_E_SERVICE_STOPPED = 0x8010001E;

  private Watch() {}

  /** Says once on standard error that the PC/SC service is not running. */
  static final class Outage {
    private final PrintStream err;
    private boolean said;

    Outage(PrintStream err) {
      this.err = err;
    }

    /**
     * True when {@code e} says that the PC/SC service is not running; the first time, says so
     * on standard error.
     */
    boolean seen(CardException e) {
      if (!serviceGone(e)) return false;
      if (!said) {
        said = true;
        err.println("the PC/SC service is not running; waiting for it");
        err.flush();
      }
      return true;
    }
  }

  private static boolean serviceGone(Throwable e) {
    for (Throwable t = e; t != null; t = t.getCause()) {
      if (t instanceof ParseException) {
        int code = ((ParseException) t).getErrorOffset();
        return code == SCARD_E_NO_SERVICE || code == SCARD_E_SERVICE_STOPPED;
      }
    }
    return false;
  }

  /**
   * A provider failure in the tool's words: the PC/SC code's name, value and meaning, without
   * the provider's method names.
   */
  static String plain(CardException e) {
    for (Throwable t = e; t != null; t = t.getCause()) {
      if (t instanceof ParseException) {
        ParseException p = (ParseException) t;
        return PcscCodes.describe(String.valueOf(p.getMessage()), p.getErrorOffset());
      }
    }
    String message = String.valueOf(e.getMessage());
    int failed = message.indexOf("() failed: ");
    return failed >= 0 ? message.substring(failed + "() failed: ".length()) : message;
  }

  /** Sleeps one poll interval, or until {@code end}; false when interrupted. */
  private static boolean pause(long end) {
    long left = end - System.currentTimeMillis();
    try {
      Thread.sleep(Math.max(1, Math.min(left, TalvoricProvider.pollInterval())));
      return true;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return false;
    }
  }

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
  static void waitFor(Options o, CardTerminals terminals, Output out, Deadline deadline, PrintStream err)
      throws ToolException {
    String reader = o.positional.get(0);
    boolean present = o.positional.get(1).equals("present");
    // --timeout 0 waits however long, as the provider's waits take 0.
    long end = o.timeoutMillis == null || o.timeoutMillis == 0 ? Long.MAX_VALUE : System.currentTimeMillis() + o.timeoutMillis;
    Outage outage = new Outage(err);
    CardTerminal terminal = o.ctapi != null ? CtApiCard.only(terminals) : reader(terminals, reader, outage, end);
    boolean happened = false;
    if (terminal != null) {
      reader = terminal.getName();
      deadline.enter("waiting for " + (present ? "a card in " : "no card in ") + Text.quote(reader), false);
      try {
        while (true) {
          long left = end == Long.MAX_VALUE ? 0 : end - System.currentTimeMillis();
          if (left < 0 || (left == 0 && end != Long.MAX_VALUE)) break;
          try {
            happened = present ? terminal.waitForCardPresent(left) : terminal.waitForCardAbsent(left);
            break;
          } catch (CardException e) {
            if (Thread.currentThread().isInterrupted()) return;
            if (!outage.seen(e)) throw new ToolException(ToolException.PCSC, "wait " + Text.quote(reader) + ": " + plain(e));
            if (!pause(end)) return;
          }
        }
      } finally {
        deadline.leave();
      }
    }
    if (!happened) {
      throw new ToolException(ToolException.PCSC, "wait: " + (present ? "no card in " : "the card is still in ")
          + Text.quote(reader) + " after " + o.timeoutSpan + " (--timeout)");
    }
    out.println(reader + ": " + (present ? "card present" : "no card"));
  }

  /**
   * The reader of that name; not getTerminal, which takes a failed list for an unknown reader.
   * While the service is not running, waits for it until {@code end}: null then.
   */
  private static CardTerminal reader(CardTerminals terminals, String name, Outage outage, long end)
      throws ToolException {
    while (true) {
      try {
        for (CardTerminal t : terminals.list()) if (t.getName().equals(name)) return t;
        break;
      } catch (CardException e) {
        if (!outage.seen(e)) throw new ToolException(ToolException.PCSC, "wait: " + plain(e));
        if (System.currentTimeMillis() >= end || !pause(end)) return null;
      }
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
  static void watch(Options o, CardTerminals terminals, Output out, Deadline deadline, PrintStream err)
      throws ToolException {
    long end = o.timeoutMillis == null ? Long.MAX_VALUE : System.currentTimeMillis() + o.timeoutMillis;
    Outage outage = new Outage(err);
    Map<String, String> trouble = o.ctapi != null ? new HashMap<String, String>() : null;
    Map<String, Boolean> known = null;
    while (known == null) {
      try {
        known = state(terminals, trouble, err);
      } catch (CardException e) {
        if (!outage.seen(e)) throw new ToolException(ToolException.PCSC, "watch: " + plain(e));
        if (System.currentTimeMillis() >= end || !pause(end)) return;
      }
    }
    for (Map.Entry<String, Boolean> e : known.entrySet()) out.println((e.getValue() ? "present " : "absent ") + e.getKey());
    // The first waitForChange records the readers as they are when it starts: a change between
    // the listing above and that call would never count as one. So the first wait lasts one
    // poll, and after every wait the readers are compared with what was printed.
    boolean first = true;
    while (true) {
      long left = end - System.currentTimeMillis();
      if (left <= 0) return;
      // Readers whose card went out and came back during the wait.
      Set<String> outAndBack = new HashSet<String>();
      deadline.enter("watching the readers", false);
      try {
        // With no reader, there is nothing to wait on: a reader to appear is looked for.
        if (known.isEmpty()) {
          Thread.sleep(Math.min(left, TalvoricProvider.pollInterval()));
        } else if (first) {
          first = false;
          if (terminals.waitForChange(Math.min(left, TalvoricProvider.pollInterval()))) {
            for (CardTerminal t : terminals.list(CardTerminals.State.CARD_INSERTION)) outAndBack.add(t.getName());
          }
        } else if (!terminals.waitForChange(end == Long.MAX_VALUE ? 0 : left)) {
          return;
        } else {
          for (CardTerminal t : terminals.list(CardTerminals.State.CARD_INSERTION)) outAndBack.add(t.getName());
        }
      } catch (CardException e) {
        if (Thread.currentThread().isInterrupted()) return;
        if (!outage.seen(e)) throw new ToolException(ToolException.PCSC, "watch: " + plain(e));
        if (!pause(end)) return;
        // Back from an outage: the first wait after it lasts one poll again.
        first = true;
      } catch (IllegalStateException e) {
        // The last reader went between two looks.
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return;
      } finally {
        deadline.leave();
      }
      Map<String, Boolean> now;
      try {
        now = state(terminals, trouble, err);
      } catch (CardException e) {
        if (!outage.seen(e)) throw new ToolException(ToolException.PCSC, "watch: " + plain(e));
        continue;
      }
      for (Map.Entry<String, Boolean> e : known.entrySet()) {
        Boolean card = now.get(e.getKey());
        if (card == null) {
          out.println("gone " + e.getKey());
        } else if (card != e.getValue()) {
          out.println((card ? "inserted " : "removed ") + e.getKey());
        } else if (card && outAndBack.contains(e.getKey())) {
          // Taken out and put back since the last look: both are reported.
          out.println("removed " + e.getKey());
          out.println("inserted " + e.getKey());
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
      throws CardException {
    List<CardTerminal> all = terminals.list();
    if (trouble != null) return eachOnItsOwn(all, trouble, err);
    Set<String> withCard = new HashSet<String>();
    try {
      // One look at them all.
      for (CardTerminal t : terminals.list(CardTerminals.State.CARD_PRESENT)) withCard.add(t.getName());
    } catch (CardException e) {
      return eachOnItsOwn(all, null, err);
    }
    Map<String, Boolean> state = new LinkedHashMap<String, Boolean>();
    for (CardTerminal terminal : all) state.put(terminal.getName(), withCard.contains(terminal.getName()));
    return state;
  }

  /** Each terminal looked at on its own, leaving out those that fail their look (see {@link #state}). */
  private static Map<String, Boolean> eachOnItsOwn(List<CardTerminal> all, Map<String, String> trouble,
      PrintStream err) {
    Map<String, Boolean> state = new LinkedHashMap<String, Boolean>();
    for (CardTerminal terminal : all) {
      String name = terminal.getName();
      try {
        state.put(name, terminal.isCardPresent());
        if (trouble != null) trouble.remove(name);
      } catch (CardException e) {
        // Gone since the list; a CT-API terminal that cannot be opened or failed.
        if (trouble == null) continue;
        String why = plain(e);
        if (!why.equals(trouble.put(name, why))) {
          err.println("watch: " + Text.printable(why));
          err.flush();
        }
      }
    }
    return state;
  }
}
