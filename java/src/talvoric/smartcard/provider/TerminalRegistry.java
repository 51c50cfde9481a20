package talvoric.smartcard.provider;

import java.lang.ref.WeakReference;
import java.util.HashMap;
import java.util.Map;

/**
 * The terminal objects of one source, one per name, shared by every {@code CardTerminals} of
 * it: a terminal's connected card is found again whichever list the terminal came from. A
 * terminal that no one holds (a card it connected holds it) may be collected, and a new one
 * takes its place. The registry itself lasts as long as its source needs it (see {@link
 * PcscSource}).
 */
final class TerminalRegistry {
  final TerminalSource source;
  private final Map<String, WeakReference<Terminal>> terminals = new HashMap<String, WeakReference<Terminal>>();

  TerminalRegistry(TerminalSource source) {
    this.source = source;
  }

  synchronized Terminal terminal(String name) {
    WeakReference<Terminal> known = terminals.get(name);
    Terminal terminal = known != null ? known.get() : null;
    if (terminal == null) {
      terminal = new Terminal(source, name);
      terminals.put(name, new WeakReference<Terminal>(terminal));
    }
    return terminal;
  }
}
