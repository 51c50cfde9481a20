package talvoric.smartcard.provider;

import java.util.HashMap;
import java.util.Map;

/**
 * The terminal objects of one source, one per name, shared by every {@code CardTerminals} of
 * it: a terminal's connected card is found again whichever list the terminal came from.
 */
final class TerminalRegistry {
  final TerminalSource source;
  private final Map<String, Terminal> terminals = new HashMap<String, Terminal>();

  TerminalRegistry(TerminalSource source) {
    this.source = source;
  }

  synchronized Terminal terminal(String name) {
    Terminal terminal = terminals.get(name);
    if (terminal == null) {
      terminal = new Terminal(source, name);
      terminals.put(name, terminal);
    }
    return terminal;
  }
}
