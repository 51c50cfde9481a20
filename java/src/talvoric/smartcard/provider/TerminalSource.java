package talvoric.smartcard.provider;

import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.smartcardio.CardException;

/**
 * One kind of terminal under the card API (PC/SC readers, CT-API terminals): what the API's
 * terminal and card classes need of it. Every method may be called from any thread.
 */
interface TerminalSource {
  /** Whether a terminal holds a card, or has left. */
  enum Presence {
    PRESENT,
    ABSENT,
    GONE
  }

  /**
   * What a look saw of one terminal that is there: whether it holds a card, and its card events
   * as the kind counts them (pcsc-lite and WinSCard: the upper 16 bits of the reader's event
   * state), so that a card out and back between two looks shows; 0 where the kind counts none.
   * {@code state} is the library's whole state word, to hand back to it as what the caller knows.
   */
  final class Seen {
    final boolean present;
    final int events;
    final int state;

    Seen(boolean present, int events, int state) {
      this.present = present;
      this.events = events;
      this.state = state;
    }

    @Override
    public boolean equals(Object o) {
      return o instanceof Seen && ((Seen) o).present == present && ((Seen) o).events == events;
    }

    @Override
    public int hashCode() {
      return (present ? 1 : 0) + 31 * events;
    }

    @Override
    public String toString() {
      return (present ? "present" : "absent") + " #" + events;
    }
  }

  /** The names a list shows, in order: a source's terminals, or those a factory was given. */
  interface Names {
    List<String> names() throws CardException;
  }

  /** The kind's name in {@code toString()}s: {@code "PC/SC"}, {@code "CT-API"}. */
  String kind();

  /** The terminals there are now, in their order; empty when there are none. */
  List<String> names() throws CardException;

  /** One look at the terminal, leaving no connection open behind it. */
  Presence presence(String name) throws CardException;

  /** Why a terminal whose presence was {@link Presence#GONE} is, for messages: {@code "is gone"}. */
  default String goneReason(String name) {
    return "is gone";
  }

  /**
   * Connects to the card in the terminal.
   *
   * @param protocol {@code "*"}, {@code "T=0"}, {@code "T=1"} or {@code "DIRECT"}
   * @throws javax.smartcardio.CardNotPresentException when the terminal holds no card
   */
  Connection connect(String name, String protocol) throws CardException;

  /** One look at each of {@code names}, in their order; a terminal that is gone is left out. */
  default Map<String, Seen> look(List<String> names) throws CardException {
    Map<String, Seen> seen = new LinkedHashMap<String, Seen>();
    for (String name : names) {
      Presence p = presence(name);
      if (p != Presence.GONE) seen.put(name, new Seen(p == Presence.PRESENT, 0, 0));
    }
    return seen;
  }

  /**
   * Waits until the terminals differ from {@code known}: a terminal there or gone, a card in or
   * out, or, where the kind counts them, a card event since. Returns at once with {@code known}
   * null. Holds up no other call of the source.
   *
   * @param known what the caller saw last, as an earlier call returned it; null for nothing
   * @param timeoutMillis 0 to wait however long
   * @return what the terminals are now; null when the time was up first
   * @throws CardException when the waiting thread is interrupted (its interrupt status kept), or
   *     a look fails
   */
  default Map<String, Seen> awaitChange(Names names, Map<String, Seen> known, long timeoutMillis)
      throws CardException {
    return Polling.awaitChange(this, names, known, timeoutMillis);
  }
}
