package talvoric.smartcard.tool;

/** How the tool quotes what the user gave it in a message: one line, never a raw control character. */
final class Text {
  /** Longer inputs are cut in a message: a 65 544-byte APDU is 131 088 hex digits. */
  private static final int QUOTED_LENGTH = 40;

  private Text() {}

  /**
   * {@code text} with every control or invisible formatting character (a tab, an escape, a
   * byte-order mark, U+2028) and every lone surrogate written as {@code \\uXXXX}, so that a
   * message stays on one line and shows what is really there.
   */
  static String printable(String text) {
    StringBuilder out = null;
    for (int i = 0; i < text.length(); ) {
      int c = text.codePointAt(i);
      int units = Character.charCount(c);
      if (!isPrintable(c)) {
        if (out == null) out = new StringBuilder(text.length() + 8).append(text, 0, i);
        for (int k = i; k < i + units; k++) out.append(String.format("\\u%04X", (int) text.charAt(k)));
      } else if (out != null) {
        out.append(text, i, i + units);
      }
      i += units;
    }
    return out == null ? text : out.toString();
  }

  /**
   * Whether a code point shows as itself: no control, format character, line or paragraph
   * separator, unassigned code point or lone surrogate.
   */
  static boolean isPrintable(int codePoint) {
    if (Character.isISOControl(codePoint)) return false;
    switch (Character.getType(codePoint)) {
      case Character.FORMAT:
      case Character.LINE_SEPARATOR:
      case Character.PARAGRAPH_SEPARATOR:
      case Character.UNASSIGNED:
      case Character.SURROGATE:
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
  static String character(int codePoint) {
    return isPrintable(codePoint) ? "'" + new String(Character.toChars(codePoint)) + "'"
        : String.format("U+%04X", codePoint);
  }
}
