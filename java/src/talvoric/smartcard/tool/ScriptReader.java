package talvoric.smartcard.tool;

import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;

/**
 * The APDUs of a script, a file or standard input read alike: UTF-8 text, one APDU per line
 * (ended by LF or CR LF), '#' starts a comment, blank lines are skipped, a byte-order mark at
 * the start is skipped. A control character other than a tab, or bytes that are not UTF-8, are
 * an error naming the line, and so is a line longer than {@value #MAX_LINE_BYTES} bytes: input
 * that never ends a line (a device, a stream of zeros) fails there instead of filling memory.
 * Lines are read byte by byte as they come, so that standard input is sent line by line and
 * every error has its line number.
 */
final class ScriptReader {
  /**
   * The longest line read: the longest APDU, 65 544 bytes, is 131 088 hex digits, and twice
   * that leaves room for a blank between every two bytes and a comment.
   */
  static final int MAX_LINE_BYTES = 2 * 131088;

  /** One APDU and where it came from, "<file>:<line>: ", for messages. */
  static final class Line {
    final byte[] apdu;
    final String where;

    Line(byte[] apdu, String where) {
      this.apdu = apdu;
      this.where = where;
    }
  }

  private final InputStream in;
  private final String name;
  private int number;

  /** {@code name} names the input in messages: the file's name, or "<stdin>". */
  ScriptReader(InputStream in, String name) {
    // A buffered read takes what the pipe has, so lines still come as they are typed.
    this.in = new BufferedInputStream(in);
    this.name = name;
  }

  /** The next APDU, or null at the end of the input. */
  Line next() throws ToolException {
    for (byte[] bytes; (bytes = readLine()) != null; ) {
      String where = name + ":" + number + ": ";
      String line = decode(bytes, where);
      if (number == 1 && line.startsWith("\uFEFF")) line = line.substring(1);
      for (int i = 0; i < line.length(); i++) {
        char c = line.charAt(i);
        if (c != '\t' && Character.isISOControl(c)) {
          throw new ToolException(ToolException.USAGE, where + "control character " + Text.character(c)
              + " in the line (a line holds hex digits, blanks and a '#' comment)");
        }
      }
      int hash = line.indexOf('#');
      String text = (hash >= 0 ? line.substring(0, hash) : line).trim();
      if (text.isEmpty()) continue;
      try {
        return new Line(Apdu.parse(text), where);
      } catch (ToolException e) {
        throw e.prefixed(where);
      }
    }
    return null;
  }

  /**
   * The bytes of the next line without its LF or CR LF, its number counted; null at the end of
   * the input.
   */
  private byte[] readLine() throws ToolException {
    ByteArrayOutputStream line = new ByteArrayOutputStream();
    try {
      int b = in.read();
      if (b < 0) return null;
      number++;
      for (; b >= 0; b = in.read()) {
        if (b == '\n') return stripCarriageReturn(line.toByteArray());
        // One byte past the limit is left for the CR of a CR LF.
        if (line.size() == MAX_LINE_BYTES + 1) {
          throw new ToolException(ToolException.USAGE, name + ":" + number + ": the line is longer than "
              + MAX_LINE_BYTES + " bytes (an APDU of at most 65 544 bytes is 131 088 hex digits)");
        }
        line.write(b);
      }
    } catch (IOException e) {
      throw new ToolException(ToolException.USAGE, "cannot read " + (name.equals("<stdin>") ? "standard input"
          : "script " + Text.quote(name)) + ": " + e.getMessage());
    }
    return stripCarriageReturn(line.toByteArray());
  }

  private static byte[] stripCarriageReturn(byte[] line) {
    if (line.length == 0 || line[line.length - 1] != '\r') return line;
    byte[] shorter = new byte[line.length - 1];
    System.arraycopy(line, 0, shorter, 0, shorter.length);
    return shorter;
  }

  private static String decode(byte[] bytes, String where) throws ToolException {
    try {
      return StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT).decode(ByteBuffer.wrap(bytes)).toString();
    } catch (CharacterCodingException e) {
      throw new ToolException(ToolException.USAGE, where + "not UTF-8 text");
    }
  }
}
