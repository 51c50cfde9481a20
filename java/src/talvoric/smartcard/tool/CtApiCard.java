package talvoric.smartcard.tool;

import java.nio.ByteBuffer;
import java.security.NoSuchAlgorithmException;
import javax.smartcardio.Card;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * --ctapi: a CT-API terminal in place of a PC/SC reader, through the javax.smartcardio
 * provider's CT-API type. Commands go as they are given: the tool turns off the provider's
 * answering of 61xx and 6Cxx, so that status words come back to the user as with PC/SC.
 */
final class CtApiCard implements Session.ToolCard {
  /** The longest command CT_data takes: its length is a 16-bit number. */
  static final int MAX_COMMAND = 0xFFFF;

  private final String name;
  private final Card card;
  private final boolean reset;

  private CtApiCard(String name, Card card, boolean reset) {
    this.name = name;
    this.card = card;
    this.reset = reset;
  }

  /** The CT-API terminals of a --ctapi value ({@code PATH[#PN][;...]}). */
  static CardTerminals terminals(String ctapi) throws ToolException {
    System.setProperty(TalvoricProvider.T0_GET_RESPONSE_PROPERTY, "false");
    System.setProperty(TalvoricProvider.T1_GET_RESPONSE_PROPERTY, "false");
    try {
      return TerminalFactory.getInstance("CT-API", ctapi, new TalvoricProvider()).terminals();
    } catch (NoSuchAlgorithmException e) {
      Throwable cause = e.getCause() != null ? e.getCause() : e;
      throw new ToolException(ToolException.LOAD, "cannot use the CT-API terminal " + Text.quote(ctapi) + " (--ctapi): "
          + cause.getMessage());
    }
  }

  /** The one terminal a card command's --ctapi names. */
  static CardTerminal terminal(String ctapi) throws ToolException {
    return only(terminals(ctapi));
  }

  /** The one terminal of a card command's --ctapi terminals. */
  static CardTerminal only(CardTerminals terminals) throws ToolException {
    try {
      java.util.List<CardTerminal> list = terminals.list();
      if (list.size() != 1) {
        throw Options.usage("--ctapi names " + list.size() + " terminals; this command takes one");
      }
      return list.get(0);
    } catch (CardException e) {
      throw new ToolException(ToolException.PCSC, e.getMessage());
    }
  }

  /**
   * Connects as the options say: {@code --protocol t0|t1|any}, {@code --share direct} for the
   * terminal without a card; disconnecting resets the card with {@code --disposition reset}.
   */
  static CtApiCard connect(Options o, String ctapi) throws ToolException {
    CardTerminal terminal = terminal(ctapi);
    String protocol = o.shareMode() == Session.SHARE_DIRECT ? "DIRECT"
        : o.protocols == null || o.protocols == Session.PROTOCOL_ANY ? "*"
        : o.protocols == Session.PROTOCOL_T0 ? "T=0" : "T=1";
    try {
      return new CtApiCard(terminal.getName(), terminal.connect(protocol), o.cardDisposition() == Session.RESET_CARD);
    } catch (CardException e) {
      throw failure("connect", terminal.getName(), e);
    }
  }

  /** The terminal's name, {@code PATH#PN}. */
  String name() {
    return name;
  }

  byte[] atr() {
    return card.getATR().getBytes();
  }

  String protocol() {
    return card.getProtocol();
  }

  /** The command's bytes to the card, the answer as it is. */
  @Override
  public byte[] transmit(byte[] command) throws ToolException {
    ByteBuffer response = ByteBuffer.allocate(65536 + 2);
    try {
      int n = card.getBasicChannel().transmit(ByteBuffer.wrap(command), response);
      return java.util.Arrays.copyOf(response.array(), n);
    } catch (CardException | IllegalArgumentException e) {
      throw failure("transmit", name, e);
    }
  }

  /** A CT-BCS command to the terminal, with control code 0. */
  @Override
  public byte[] control(long code, byte[] data) throws ToolException {
    try {
      return card.transmitControlCommand((int) code, data);
    } catch (CardException e) {
      throw failure("control", name, e);
    }
  }

  @Override
  public void close() throws ToolException {
    try {
      card.disconnect(reset);
    } catch (CardException e) {
      throw failure("disconnect", name, e);
    }
  }

  private static ToolException failure(String what, String name, Exception e) {
    return new ToolException(e instanceof IllegalArgumentException ? ToolException.USAGE : ToolException.PCSC,
        what + " " + Text.quote(name) + ": " + e.getMessage());
  }
}
