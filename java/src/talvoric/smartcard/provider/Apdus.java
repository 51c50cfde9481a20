package talvoric.smartcard.provider;

import javax.smartcardio.CardException;

/**
 * The command and response rules that every terminal kind shares: the logical channel in the
 * class byte, the MANAGE CHANNEL guard, and the exchange that answers {@code 61xx} with GET
 * RESPONSE and {@code 6Cxx} with a re-send (ISO/IEC 7816-4).
 */
final class Apdus {
  /** The most GET RESPONSE commands one transmit sends before it gives up. */
  static final int MAX_GET_RESPONSE = 64;

  private static final int INS_MANAGE_CHANNEL = 0x70;
  private static final int INS_GET_RESPONSE = 0xC0;

  private Apdus() {}

  /** One exchange with the card: the library's answer as it is. */
  interface Link {
    byte[] transmit(byte[] command) throws TerminalFailure;
  }

  /**
   * Whether {@code 61xx} and {@code 6Cxx} are followed on a card of {@code protocol} ({@code
   * "T=0"}, {@code "T=1"}): unless the protocol's system property says {@code false}; read when
   * the card is connected.
   */
  static boolean chainsFor(String protocol) {
    String property = protocol.equals("T=0") ? TalvoricProvider.T0_GET_RESPONSE_PROPERTY
        : protocol.equals("T=1") ? TalvoricProvider.T1_GET_RESPONSE_PROPERTY : null;
    if (property == null) return false;
    String value = Privileged.property(property);
    return value == null || !"false".equalsIgnoreCase(value.trim());
  }

  /**
   * Rejects commands that the card API forbids on a channel: fewer than four bytes, and MANAGE
   * CHANNEL in an interindustry class (channels are opened and closed through the API).
   */
  static void checkCommand(byte[] command) {
    if (command.length < 4 || (command[0] & 0x80) == 0 && (command[1] & 0xFF) == INS_MANAGE_CHANNEL) {
      throw refused(command);
    }
  }

  // Out of line, so that the check inlines small on the transmit path.
  private static IllegalArgumentException refused(byte[] command) {
    if (command.length < 4) {
      return new IllegalArgumentException("Command APDU must be at least 4 bytes long, not " + command.length);
    }
    return new IllegalArgumentException("Manage channel command not allowed, use openLogicalChannel()");
  }

  /**
   * The class byte {@code cla} with logical channel {@code channel} (0 to 19) written into it.
   *
   * <p>Only interindustry classes carry a channel: a proprietary class (b8 = 1) and the reserved
   * classes {@code 001x xxxx} are returned unchanged. The first interindustry form ({@code 000x
   * xxxx}) holds channels 0 to 3 in b2b1, the command chaining bit in b5 and secure messaging in
   * b4b3; the further form ({@code 01xx xxxx}) holds channels 4 to 19 as {@code n - 4} in b4..b1,
   * chaining in b5 and secure messaging in b6 alone. The chaining bit is kept; secure messaging
   * {@code 10} (header not processed) moves between b4b3 and b6; {@code 01} (proprietary) has no
   * form on channels 4 to 19 and is written there as "not indicated"; {@code 11} (header
   * authenticated) has none either and is refused.
   *
   * @throws IllegalArgumentException for secure messaging {@code 11} on channels 4 to 19
   */
  static byte classByte(byte cla, int channel) {
    int c = cla & 0xFF;
    if ((c & 0x80) != 0 || (c & 0xE0) == 0x20) return cla;
    int chaining = c & 0x10;
    int secureMessaging = (c & 0x40) != 0 ? ((c & 0x20) != 0 ? 2 : 0) : (c >> 2) & 3;
    if (channel <= 3) return (byte) (chaining | secureMessaging << 2 | channel);
    if (secureMessaging == 3) throw noClassByte(c, channel);
    return (byte) (0x40 | (secureMessaging == 2 ? 0x20 : 0) | chaining | (channel - 4));
  }

  private static IllegalArgumentException noClassByte(int cla, int channel) {
    return new IllegalArgumentException(String.format(
        "CLA %02X: secure messaging with an authenticated header has no class byte on channel %d", cla, channel));
  }

  /** The class byte of commands the API sends itself on {@code channel}: no chaining, no secure messaging. */
  static byte plainClass(int channel) {
    return (byte) (channel <= 3 ? channel : 0x40 | (channel - 4));
  }

  /**
   * The index of a short Le (case 2S or 4S), or -1: cases 1 and 3, every extended form, and
   * bytes that are no well-formed command carry none.
   */
  static int shortLeIndex(byte[] command, int length) {
    if (length == 5) return 4;
    if (length > 5) {
      int lc = command[4] & 0xFF;
      if (lc != 0 && length == 6 + lc) return length - 1;
    }
    return -1;
  }

  /**
   * The command as T=0 carries it: a case 4S command goes without its Le (the card then
   * answers {@code 61xx}, which GET RESPONSE follows).
   *
   * @throws CardException for an extended length field, which T=0 cannot carry
   */
  static byte[] forT0(byte[] command) throws CardException {
    if (command.length >= 7 && command[4] == 0) throw new CardException("Extended length forms not supported for T=0");
    int le = shortLeIndex(command, command.length);
    return le > 4 ? java.util.Arrays.copyOf(command, le) : command;
  }

  /**
   * Sends {@code command} (its class byte already set) and follows the card's status words
   * when {@code chain} is set: {@code 6Cxx} alone after a command with a short Le sends the
   * command once more with Le = xx (a second {@code 6Cxx} is returned as it is); {@code 61xx}
   * is answered by GET RESPONSE with Le = xx on the channel's plain class, and the data of
   * every part is joined in front of the last answer, unless that has no status word (it is
   * then returned alone). Commands without a short Le are never rewritten.
   *
   * @throws CardException after {@link #MAX_GET_RESPONSE} GET RESPONSE commands that all
   *     answered {@code 61xx}
   */
  static byte[] exchange(Link link, byte[] command, int channel, boolean chain) throws TerminalFailure, CardException {
    byte[] response = link.transmit(command);
    int n = response.length;
    // Most answers end here: nothing to follow.
    if (!chain || n < 2 || (response[n - 2] & 0xFF) != 0x61 && ((response[n - 2] & 0xFF) != 0x6C || n != 2)) {
      return response;
    }
    return follow(link, command, channel, resend(link, command, response));
  }

  /** The rest of an exchange whose answer asked for GET RESPONSE or a re-send. */
  private static byte[] follow(Link link, byte[] command, int channel, byte[] first)
      throws TerminalFailure, CardException {
    byte[] response = first;
    if (!isMoreData(response)) return response;
    byte[] joined = new byte[0];
    int joinedLength = 0;
    for (int step = 1; ; step++) {
      if (step > MAX_GET_RESPONSE) {
        throw new CardException("the card still had more data after " + MAX_GET_RESPONSE + " GET RESPONSE commands");
      }
      int dataLength = response.length - 2;
      if (joinedLength + dataLength > joined.length) {
        joined = java.util.Arrays.copyOf(joined, Math.max(2 * joined.length, joinedLength + dataLength + 256));
      }
      System.arraycopy(response, 0, joined, joinedLength, dataLength);
      joinedLength += dataLength;
      byte[] getResponse = {plainClass(channel), (byte) INS_GET_RESPONSE, 0, 0, response[response.length - 1]};
      response = resend(link, getResponse, link.transmit(getResponse));
      if (!isMoreData(response)) break;
    }
    // A last answer without a status word goes back alone, for the caller to refuse: the data
    // before it would otherwise end in two data bytes taken for one.
    if (response.length < 2) return response;
    byte[] result = java.util.Arrays.copyOf(joined, joinedLength + response.length);
    System.arraycopy(response, 0, result, joinedLength, response.length);
    return result;
  }

  /** The answer to {@code command}, sent once more with Le = xx when that answer is 6Cxx alone and the command has a short Le. */
  private static byte[] resend(Link link, byte[] command, byte[] response) throws TerminalFailure {
    if (response.length != 2 || (response[0] & 0xFF) != 0x6C) return response;
    int le = shortLeIndex(command, command.length);
    if (le < 0) return response;
    byte[] again = command.clone();
    again[le] = response[1];
    return link.transmit(again);
  }

  private static boolean isMoreData(byte[] response) {
    return response.length >= 2 && (response[response.length - 2] & 0xFF) == 0x61;
  }

  /** Upper-case hex with a colon between bytes, for messages: {@code 6d:00}. */
  static String hex(byte[] bytes) {
    StringBuilder s = new StringBuilder(bytes.length * 3);
    for (int i = 0; i < bytes.length; i++) {
      if (i > 0) s.append(':');
      s.append(String.format("%02x", bytes[i] & 0xFF));
    }
    return s.toString();
  }
}
