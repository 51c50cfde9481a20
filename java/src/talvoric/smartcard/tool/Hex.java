package talvoric.smartcard.tool;

/** Hex strings as the tool reads and prints them: upper case, no separators. */
final class Hex {
  private static final char[] DIGITS = "0123456789ABCDEF".toCharArray();

  private Hex() {}

  static String format(byte[] bytes) {
    char[] out = new char[bytes.length * 2];
    for (int i = 0; i < bytes.length; i++) {
      out[2 * i] = DIGITS[(bytes[i] >> 4) & 0xF];
      out[2 * i + 1] = DIGITS[bytes[i] & 0xF];
    }
    return new String(out);
  }

  /**
   * Parses hex digits of either case; blanks and tabs between them are ignored, so that
   * "00 A4 00 0C" reads like "00A4000C". {@code what} names the input in the message, as in
   * "invalid APDU hex '0G': 'G' is not a hex digit".
   */
  static byte[] parse(String text, String what) throws ToolException {
    StringBuilder digits = new StringBuilder(text.length());
    // By code point, so that a character beyond the BMP is named as itself.
    for (int i = 0; i < text.length(); ) {
      int c = text.codePointAt(i);
      i += Character.charCount(c);
      if (c == ' ' || c == '\t') continue;
      if (Character.digit(c, 16) < 0 || c > 'f') {
        throw invalid(text, what, Text.character(c) + " is not a hex digit");
      }
      digits.append((char) c);
    }
    if (digits.length() % 2 != 0) {
      throw invalid(text, what, "odd number of hex digits (" + digits.length() + ")");
    }
    byte[] bytes = new byte[digits.length() / 2];
    for (int i = 0; i < bytes.length; i++) {
      int high = Character.digit(digits.charAt(2 * i), 16);
      int low = Character.digit(digits.charAt(2 * i + 1), 16);
      bytes[i] = (byte) ((high << 4) | low);
    }
    return bytes;
  }

  static ToolException invalid(String text, String what, String reason) {
    return new ToolException(ToolException.USAGE, "invalid " + what + " " + Text.excerpt(text) + ": " + reason);
  }
}
