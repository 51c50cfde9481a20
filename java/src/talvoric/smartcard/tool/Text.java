package talvoric.smartcard.tool;

/** How the tool quotes what the user gave it in a message: one line, never a raw control character. */
final class Text {
  /** Longer inputs are cut in a message: a 65 544-byte APDU is 131 088 hex digits. */
  private static final int QUOTED_LENGTH = 40;

  private Text() {}

  /**
   * {@code text} with every control or invisible formatting character (a tab, an escape, a
   * byte-order mark, U+2028) written as {@code \\uXXXX}, so that a message stays on one line
   * and shows what is really there.
   */
  static String printable(String text) {
    StringBuilder out = null;
    for (int i = 0; i < text.length(); i++) {
      char c = text.charAt(i);
      if (!isPrintable(c)) {
        if (out == null) out = new StringBuilder(text.length() + 8).append(text, 0, i);
        out.append(String.format("\\u%04X", (int) c));
      } else if (out != null) {
        out.append(c);
      }
    }
    return out == null ? text : out.toString();
  }

  static boolean isPrintable(char c) {
    if (Character.isISOControl(c)) return false;
    switch (Character.getType(c)) {
      case Character.FORMAT:
      case Character.LINE_SEPARATOR:
      case Character.PARAGRAPH_SEPARATOR:
      case Character.UNASSIGNED:
        return false;
      default:
        return true;
    }
  }

  /** {@code 'text'}, printable. */
  static String quote(String text) {
    return "'" + printable(text) + "'";
  }

  /** As {@link #quote}, cut to its first characters when it is long: for hex, not for names. */
  static String excerpt(String text) {
    if (text.length() <= QUOTED_LENGTH) return quote(text);
    return "'" + printable(text.substring(0, QUOTED_LENGTH - 8)) + "...' (" + text.length() + " characters)";
  }

  /** A character as a message names it: {@code 'G'}, or {@code U+0007} when it does not print. */
  static String character(char c) {
    return isPrintable(c) ? "'" + c + "'" : String.format("U+%04X", (int) c);
  }
}
