package talvoric.smartcard.provider;

import java.lang.ref.WeakReference;
import java.util.Collections;
import java.util.Map;
import javax.smartcardio.Card;
import javax.smartcardio.CardException;
import javax.smartcardio.CardPermission;
import javax.smartcardio.CardTerminal;

/**
 * A PC/SC reader or a CT-API terminal. While a card connected through it is valid, {@link
 * #connect} hands out that card again; once the card is disconnected, removed or lost with its
 * service, it connects anew. The terminal does not keep its card from being collected: a card
 * that no one holds is disconnected, and the next {@code connect} connects anew.
 *
 * <p>Under a security manager the caller needs the {@link CardPermission} of the terminal's
 * name for each action, as the card API's documentation says: {@code connect}, and on the
 * card {@code getBasicChannel}, {@code openLogicalChannel}, {@code exclusive}, {@code
 * transmitControl} and {@code reset} (for {@code disconnect(true)}).
 */
final class Terminal extends CardTerminal {
  private final TerminalSource source;
  private final String name;
  private WeakReference<ConnectedCard> card;

  Terminal(TerminalSource source, String name) {
    this.source = source;
    this.name = name;
  }

  @Override
  public String getName() {
    return name;
  }

  @Override
  public synchronized Card connect(String protocol) throws CardException {
    checkPermission("connect");
    String normalized = normalize(protocol);
    ConnectedCard last = card != null ? card.get() : null;
    if (last != null) {
      if (last.isValid()) {
        String current = last.getProtocol();
        if (normalized.equals("*") || normalized.equals(current)) return last;
        throw new CardException("Cannot connect using " + protocol + ", connection already established using " + current);
      }
      card = null;
    }
    ConnectedCard connected = new ConnectedCard(this, source.kind(), source.connect(name, normalized));
    card = new WeakReference<ConnectedCard>(connected);
    return connected;
  }

  /** Refuses the caller {@code action} on this terminal unless the security manager, if any, grants it. */
  void checkPermission(String action) {
    SecurityManager security = System.getSecurityManager();
    if (security != null) security.checkPermission(new CardPermission(name, action));
  }

  /** {@code "*"}, {@code "T=0"}, {@code "T=1"} or {@code "DIRECT"}, whatever the case. */
  static String normalize(String protocol) {
    if (protocol == null) throw new NullPointerException("protocol is null");
    if (protocol.equals("*")) return "*";
    for (String known : new String[] {"T=0", "T=1", "DIRECT"}) {
      if (known.equalsIgnoreCase(protocol)) return known;
    }
    throw new IllegalArgumentException("Unsupported protocol " + protocol);
  }

  @Override
  public boolean isCardPresent() throws CardException {
    TerminalSource.Presence presence = source.presence(name);
    if (presence == TerminalSource.Presence.GONE) {
      throw new CardException("isCardPresent() failed: " + source.kind() + " terminal " + name + " "
          + source.goneReason(name));
    }
    return presence == TerminalSource.Presence.PRESENT;
  }

  /** Waits for a card; a terminal that is gone holds none until it comes back. */
  @Override
  public boolean waitForCardPresent(long timeout) throws CardException {
    return waitFor(true, timeout);
  }

  /** Waits until no card is in the terminal; a terminal that is gone holds none. */
  @Override
  public boolean waitForCardAbsent(long timeout) throws CardException {
    return waitFor(false, timeout);
  }

  /**
   * Waits for changes of this terminal until it holds a card ({@code present}) or none. The
   * first wait starts from the opposite of what is wanted, so that it returns at once when that
   * is already so; it looks once even when the time ran out before it got to the look (a short
   * timeout on a busy machine).
   */
  private boolean waitFor(boolean present, long timeout) throws CardException {
    Polling.checkTimeout(timeout);
    Polling budget = new Polling(timeout);
    TerminalSource.Names only = () -> Collections.singletonList(name);
    Map<String, TerminalSource.Seen> known = Collections.singletonMap(name, new TerminalSource.Seen(!present, 0, 0));
    boolean looked = false;
    while (true) {
      long left = budget.millisLeft();
      if (left < 0) {
        if (looked) return false;
        left = 1;
      }
      looked = true;
      Map<String, TerminalSource.Seen> now = source.awaitChange(only, known, left);
      if (now == null) return false;
      TerminalSource.Seen seen = now.get(name);
      if ((seen != null && seen.present) == present) return true;
      known = now;
    }
  }

  @Override
  public String toString() {
    return source.kind() + " terminal " + name;
  }
}
