package talvoric.smartcard.tool;

/**
 * Command APDUs as ISO/IEC 7816-4 lays them out, checked before anything is sent:
 *
 * <pre>
 *   case 1   CLA INS P1 P2
 *   case 2S  CLA INS P1 P2 Le                      Le 01..FF, 00 = 256
 *   case 3S  CLA INS P1 P2 Lc data                 Lc 01..FF data bytes
 *   case 4S  CLA INS P1 P2 Lc data Le
 *   case 2E  CLA INS P1 P2 00 Le1 Le2              0000 = 65 536
 *   case 3E  CLA INS P1 P2 00 Lc1 Lc2 data         Lc 0001..FFFF data bytes
 *   case 4E  CLA INS P1 P2 00 Lc1 Lc2 data Le1 Le2
 * </pre>
 *
 * A card or a reader that gets a command whose lengths disagree may do anything with it; the
 * virtual card dies of some.
 */
final class Apdu {
  static final int HEADER = 4;
  /** Case 4E with 65 535 data bytes: header, 3 bytes of Lc, the data, 2 bytes of Le. */
  static final int MAX_LENGTH = HEADER + 3 + 0xFFFF + 2;

  private Apdu() {}

  /** Parses and checks one command APDU given as hex; a usage error says what is wrong. */
  static byte[] parse(String text) throws ToolException {
    byte[] apdu = Hex.parse(text, "APDU hex");
    String problem = problem(apdu);
    if (problem != null) throw Hex.invalid(text, "APDU", problem);
    return apdu;
  }

  /** What is wrong with the APDU's lengths, or null when it is one of the seven cases. */
  static String problem(byte[] apdu) {
    int n = apdu.length;
    if (n == 0) return "no bytes";
    if (n < HEADER) return "an APDU has at least 4 bytes (CLA INS P1 P2), this one " + n;
    if (n > MAX_LENGTH) return n + " bytes, more than the " + MAX_LENGTH + " of the longest APDU (case 4E)";
    if (n <= HEADER + 1) return null;  // case 1, case 2S
    int b4 = apdu[HEADER] & 0xFF;
    int body = n - HEADER - 1;
    if (b4 != 0) {
      if (body == b4 || body == b4 + 1) return null;  // case 3S, 4S
      return String.format("Lc %02X announces %d data bytes, but %s it (%d, or %d with Le)",
          b4, b4, follow(body), b4, b4 + 1);
    }
    // 00 after the header opens an extended length field.
    if (n < HEADER + 3) {
      return "00 after the header starts an extended length of 3 bytes, but only " + follow(n - HEADER) + " the header";
    }
    if (n == HEADER + 3) return null;  // case 2E
    int lc = ((apdu[HEADER + 1] & 0xFF) << 8) | (apdu[HEADER + 2] & 0xFF);
    int data = n - HEADER - 3;
    if (lc == 0) return "extended Lc 0000 announces no data, but " + follow(data) + " it";
    if (data == lc || data == lc + 2) return null;  // case 3E, 4E
    return String.format("extended Lc %04X announces %d data bytes, but %s it (%d, or %d with Le)",
        lc, lc, follow(data), lc, lc + 2);
  }

  private static String follow(int n) {
    return n == 1 ? "1 byte follows" : n + " bytes follow";
  }
}
