package talvoric.smartcard.provider;

import java.util.List;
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
}
