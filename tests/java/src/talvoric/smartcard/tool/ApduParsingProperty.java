package talvoric.smartcard.tool;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.PropertyRunner;
import talvoric.smartcard.test.TestPaths;

/**
 * The tool's APDU and script parsing, one run of the tool in this JVM per seed against the fake
 * PC/SC library: {@code send} with one to three APDUs given as hex, or {@code script -} with a
 * script on standard input, made from the seed: APDUs of all seven cases written with any case,
 * blanks and tabs, lengths that disagree, characters that are no hex digit (control and
 * invisible ones, surrogates, digits of other scripts), odd digit counts, comments, blank lines,
 * CR LF, byte-order marks, bytes that are not UTF-8. A model of the documented rules, written
 * here, says what each input is; checked: the right APDUs reach the card, in order, and nothing
 * after a bad one ({@code send}: nothing at all); a bad one is exit status 2 and one printable
 * line {@code error: ...} of its kind, naming the line in a script; never another status, line
 * or an exception that escapes.
 */
public final class ApduParsingProperty implements PropertyRunner.Property {
  private static final String READER = "Fake Reader 0";
  /** Case 4E with 65 535 data bytes: the longest APDU. */
  private static final int LONGEST = 4 + 3 + 0xFFFF + 2;
  private static final String[] ODD_CHARACTERS = {
    "G", "g", "x", "-", ":", ".", ",", "\u00A0", "\u3000", "\uFF10", "\uFF21", "\u0663", "\uD83D\uDE00", "\uD800",
    "\uDC00", "\u0000", "\u0007", "\u001B", "\u007F", "\u0085", "\u009B", "\u2028", "\uFEFF", "\u200B", "\r", "\n",
    "\u00E9", "#", "\u0301", "\uFFFF"
  };

  private final FakeLibrary fake;

  public ApduParsingProperty() {
    fake = FakeLibrary.pcsc(TestPaths.fakePcsc()).reset();
    // The tool binds through PcscLibrary, once per JVM; other tests of the suite bind other
    // variants of the fake directly, so the full fake is bound again here.
    Pcsc.loadBridge();
    Pcsc.initLib(fake.path);
  }

  public static void main(String[] args) throws Exception {
    PropertyRunner.main(args, new ApduParsingProperty());
  }

  @Override
  public String name() {
    return "tool";
  }

  // --- The rules, as the tool documents them.

  /** What the tool makes of one APDU's text: the bytes, or the kind of its error. */
  static final class Parsed {
    final byte[] apdu;
    /** The start of the error's message, null for an APDU. */
    final String error;
    /** How the error ends: it names the first character that is no hex digit, or the odd count of digits. */
    final String[] reasons;

    Parsed(byte[] apdu, String error, String... reasons) {
      this.apdu = apdu;
      this.error = error;
      this.reasons = reasons;
    }
  }

  /** Hex digits of either case, blanks and tabs between them ignored; then the lengths of the seven cases. */
  static Parsed parse(String text) {
    StringBuilder digits = new StringBuilder();
    for (int i = 0; i < text.length(); i = text.offsetByCodePoints(i, 1)) {
      int c = text.codePointAt(i);
      if (c == ' ' || c == '\t') continue;
      boolean hex = c >= '0' && c <= '9' || c >= 'A' && c <= 'F' || c >= 'a' && c <= 'f';
      if (!hex) {
        // Named as it is, or by its number when it does not print: never as another character.
        return new Parsed(null, "invalid APDU hex ", ": '" + new String(Character.toChars(c)) + "' is not a hex digit",
            String.format(": U+%04X is not a hex digit", c));
      }
      digits.append((char) c);
    }
    if (digits.length() % 2 != 0) {
      return new Parsed(null, "invalid APDU hex ", ": odd number of hex digits (" + digits.length() + ")");
    }
    byte[] apdu = new byte[digits.length() / 2];
    for (int i = 0; i < apdu.length; i++) apdu[i] = (byte) Integer.parseInt(digits.substring(2 * i, 2 * i + 2), 16);
    return wellFormed(apdu) ? new Parsed(apdu, null) : new Parsed(null, "invalid APDU '");
  }

  /**
   * One of case 1 (the header), 2S (Le), 3S (Lc 01..FF and its data), 4S (and Le), 2E (00 and
   * two bytes of Le), 3E (00, Lc 0001..FFFF and its data), 4E (and two bytes of Le).
   */
  static boolean wellFormed(byte[] apdu) {
    int n = apdu.length;
    if (n < 4 || n > LONGEST) return false;
    if (n == 4 || n == 5) return true;
    int b4 = apdu[4] & 0xFF;
    if (b4 != 0) return n == 5 + b4 || n == 5 + b4 + 1;
    if (n == 7) return true;
    if (n < 7) return false;
    int lc = (apdu[5] & 0xFF) << 8 | (apdu[6] & 0xFF);
    return lc != 0 && (n == 7 + lc || n == 7 + lc + 2);
  }

  /** What the tool makes of a script: the APDUs before the first bad line, and that line's error (null: none). */
  static final class Script {
    final List<byte[]> apdus = new ArrayList<>();
    String error;
    String[] reasons = {};
  }

  static Script readScript(byte[] bytes) {
    Script script = new Script();
    List<byte[]> lines = new ArrayList<>();
    int start = 0;
    for (int i = 0; i < bytes.length; i++) {
      if (bytes[i] == '\n') {
        lines.add(Arrays.copyOfRange(bytes, start, i));
        start = i + 1;
      }
    }
    if (start < bytes.length) lines.add(Arrays.copyOfRange(bytes, start, bytes.length));
    for (int number = 1; number <= lines.size(); number++) {
      byte[] raw = lines.get(number - 1);
      if (raw.length > 0 && raw[raw.length - 1] == '\r') raw = Arrays.copyOf(raw, raw.length - 1);
      String where = "<stdin>:" + number + ": ";
      String line;
      try {
        line = StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT).decode(ByteBuffer.wrap(raw)).toString();
      } catch (CharacterCodingException e) {
        script.error = where + "not UTF-8 text";
        return script;
      }
      if (number == 1 && line.startsWith("\uFEFF")) line = line.substring(1);
      for (char c : line.toCharArray()) {
        if (c != '\t' && (c < 0x20 || c >= 0x7F && c <= 0x9F)) {
          script.error = where + "control character ";
          return script;
        }
      }
      int hash = line.indexOf('#');
      String text = hash >= 0 ? line.substring(0, hash) : line;
      text = text.replaceAll("^[ \t]+|[ \t]+$", "");
      if (text.isEmpty()) continue;
      Parsed parsed = parse(text);
      if (parsed.error != null) {
        script.error = where + parsed.error;
        script.reasons = parsed.reasons;
        return script;
      }
      script.apdus.add(parsed.apdu);
    }
    return script;
  }

  // --- Inputs from the seed.

  /** An APDU: mostly one of the seven cases, sometimes with lengths that disagree. */
  static byte[] apdu(Random random) {
    int roll = random.nextInt(100);
    if (roll < 8) {
      byte[] any = new byte[random.nextInt(12)];
      random.nextBytes(any);
      return any;
    }
    if (roll < 9) return new byte[LONGEST + 1 + random.nextInt(3)];
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] header = new byte[4];
    random.nextBytes(header);
    out.write(header, 0, 4);
    boolean extended = random.nextInt(4) == 0;
    int nc = random.nextInt(3) == 0 ? 0 : extended ? (random.nextInt(50) == 0 ? 0xFFFF - random.nextInt(3)
        : 1 + random.nextInt(300)) : 1 + random.nextInt(255);
    boolean le = random.nextBoolean() || nc == 0 && random.nextBoolean();
    if (nc > 0 || le) {
      if (extended) out.write(0);
      if (nc > 0) {
        if (extended) out.write(nc >> 8);
        out.write(nc);
        byte[] data = new byte[nc];
        random.nextBytes(data);
        out.write(data, 0, nc);
      }
      if (le) {
        out.write(random.nextInt(256));
        if (extended) out.write(random.nextInt(256));
      }
    }
    byte[] apdu = out.toByteArray();
    // Lengths that disagree: a byte more or less.
    if (roll < 18 && apdu.length > 4) return Arrays.copyOf(apdu, apdu.length + (random.nextBoolean() ? 1 : -1));
    return apdu;
  }

  /** The APDU written as hex as a user may: either case, blanks and tabs anywhere, sometimes a character that does not belong. */
  static String text(Random random, byte[] apdu) {
    StringBuilder text = new StringBuilder();
    int style = random.nextInt(4);
    String digits = "0123456789ABCDEF";
    for (int i = 0; i < apdu.length; i++) {
      for (int half : new int[] {(apdu[i] >> 4) & 0xF, apdu[i] & 0xF}) {
        char c = digits.charAt(half);
        if (style >= 2 && random.nextBoolean()) c = Character.toLowerCase(c);
        text.append(c);
        if (style == 3 && random.nextInt(8) == 0) text.append(random.nextBoolean() ? ' ' : '\t');
      }
      if (style == 1 && i + 1 < apdu.length) text.append(' ');
    }
    if (random.nextInt(6) == 0) text.insert(0, "  ");
    if (random.nextInt(6) == 0) text.append(" \t");
    int roll = random.nextInt(100);
    if (roll < 15) {
      text.insert(random.nextInt(text.length() + 1), ODD_CHARACTERS[random.nextInt(ODD_CHARACTERS.length)]);
    } else if (roll < 20 && text.length() > 0) {
      text.deleteCharAt(random.nextInt(text.length()));
    } else if (roll < 23) {
      text.insert(random.nextInt(text.length() + 1), digits.charAt(random.nextInt(16)));
    } else if (roll < 25) {
      return random.nextBoolean() ? "" : " \t ";
    }
    return text.toString();
  }

  /** A script's bytes: APDU lines, comments, blank lines, LF or CR LF, a byte-order mark, bytes that are not UTF-8. */
  static byte[] script(Random random) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    if (random.nextInt(8) == 0) out.write(new byte[] {(byte) 0xEF, (byte) 0xBB, (byte) 0xBF}, 0, 3);
    int lines = random.nextInt(9);
    for (int i = 0; i < lines; i++) {
      String line;
      switch (random.nextInt(10)) {
        case 0: line = "# " + text(random, apdu(random)); break;
        case 1: line = random.nextBoolean() ? "" : " \t "; break;
        case 2: line = text(random, apdu(random)) + (random.nextBoolean() ? " # " : "#") + "comment \u00E9\uD83D\uDE00"; break;
        default: line = text(random, apdu(random)); break;
      }
      byte[] encoded = line.getBytes(StandardCharsets.UTF_8);
      int at = out.size() + random.nextInt(encoded.length + 1);
      out.write(encoded, 0, encoded.length);
      if (random.nextInt(25) == 0) {
        // A byte that is no UTF-8 text: a lone continuation or lead byte, an overlong NUL, a byte UTF-8 never uses.
        byte[] bad = {(byte) 0x80, (byte) 0xC3, (byte) 0xC0, (byte) 0x80, (byte) 0xFF, (byte) 0xED, (byte) 0xA0};
        byte[] whole = out.toByteArray();
        out.reset();
        out.write(whole, 0, at);
        int from = random.nextInt(bad.length);
        out.write(bad, from, 1 + random.nextInt(bad.length - from));
        out.write(whole, at, whole.length - at);
      }
      if (i + 1 < lines || random.nextBoolean()) {
        if (random.nextInt(4) == 0) out.write('\r');
        out.write('\n');
      }
    }
    return out.toByteArray();
  }

  // --- One seed.

  @Override
  public void check(long seed, StringBuilder trace) throws Exception {
    Random random = new Random(seed);
    fake.reset();
    boolean script = random.nextBoolean();
    List<String> args = new ArrayList<>(Arrays.asList("--lib", fake.path));
    byte[] stdin = new byte[0];
    List<byte[]> expectedApdus = new ArrayList<>();
    String expectedError = null;
    String[] expectedReasons = {};
    if (script) {
      stdin = script(random);
      args.addAll(Arrays.asList("script", READER, "-"));
      Script model = readScript(stdin);
      expectedApdus.addAll(model.apdus);
      expectedError = model.error;
      expectedReasons = model.reasons;
      trace.append("seed ").append(seed).append(": script on standard input, ").append(stdin.length)
          .append(" bytes: ").append(escaped(new String(stdin, StandardCharsets.ISO_8859_1))).append('\n');
    } else {
      // After "--" every word is an argument, even one that starts with '-'.
      args.addAll(Arrays.asList("send", READER, "--"));
      int count = 1 + random.nextInt(3);
      for (int i = 0; i < count; i++) {
        String text = text(random, apdu(random));
        args.add(text);
        trace.append("seed ").append(seed).append(": send argument ").append(escaped(text)).append('\n');
        Parsed parsed = parse(text);
        if (expectedError == null && parsed.error != null) {
          expectedError = parsed.error;
          expectedReasons = parsed.reasons;
        }
        if (parsed.error == null) expectedApdus.add(parsed.apdu);
      }
      // Every APDU is checked before anything is sent.
      if (expectedError != null) expectedApdus.clear();
    }
    trace.append("  model: ").append(expectedApdus.size()).append(" APDU(s) sent, ")
        .append(expectedError == null ? "exit status 0" : "exit status 2: error: " + expectedError + "...").append('\n');

    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int status;
    try (PrintStream errStream = new PrintStream(err, true, "UTF-8")) {
      status = Main.run(args.toArray(new String[0]), new ByteArrayInputStream(stdin), out, errStream);
    }
    String errors = new String(err.toByteArray(), StandardCharsets.UTF_8);
    trace.append("  tool: exit status ").append(status).append(", stderr ").append(escaped(errors)).append('\n');

    List<byte[]> sent = sent();
    require(sent.size() == expectedApdus.size(), sent.size() + " APDU(s) sent, the rules say " + expectedApdus.size());
    for (int i = 0; i < sent.size(); i++) {
      // The fake's log holds the first 65 535 bytes of a command, its last command whole.
      byte[] expected = expectedApdus.get(i);
      byte[] logged = Arrays.copyOf(expected, Math.min(expected.length, 0xFFFF));
      require(Arrays.equals(sent.get(i), logged), "APDU " + (i + 1) + " sent as " + describe(sent.get(i))
          + ", the rules say " + describe(expected));
    }
    if (!sent.isEmpty()) {
      byte[] last = fake.getBytes("in.send");
      require(Arrays.equals(last, expectedApdus.get(sent.size() - 1)), "the last APDU sent as " + describe(last));
    }
    List<String> shown = new ArrayList<>();
    for (String line : new String(out.toByteArray(), Output.standardCharset()).split("\\R")) {
      if (line.startsWith("> ")) shown.add(line.substring(2));
    }
    require(shown.size() == sent.size(), shown.size() + " APDU(s) shown on standard output");
    for (int i = 0; i < shown.size(); i++) {
      require(shown.get(i).equals(Hex.format(expectedApdus.get(i))), "shown as " + escaped(shown.get(i)));
    }
    if (expectedError == null) {
      require(status == 0 && errors.isEmpty(), "exit status " + status + " with " + escaped(errors));
      return;
    }
    require(status == ToolException.USAGE, "exit status " + status + ", not " + ToolException.USAGE);
    String line = "error: " + expectedError;
    require(errors.startsWith(line), "the error is " + escaped(errors) + ", the rules say one starting " + escaped(line));
    String separator = System.lineSeparator();
    require(errors.endsWith(separator), "the error line is not ended");
    String message = errors.substring(0, errors.length() - separator.length());
    message.codePoints().forEach(c -> require(!Character.isISOControl(c) && Text.isPrintable(c),
        "the error line holds " + String.format("U+%04X", c)));
    if (expectedReasons.length > 0) {
      boolean named = false;
      for (String reason : expectedReasons) named |= message.endsWith(reason);
      require(named, "the error line " + escaped(message) + " ends in none of " + escaped(Arrays.toString(expectedReasons)));
    }
    if (!script) require(fake.get("calls.total") == 0, "a PC/SC call for a malformed APDU");
  }

  private List<byte[]> sent() {
    byte[] log = fake.getBytes("in.sendLog");
    List<byte[]> commands = new ArrayList<>();
    for (int i = 0; i + 2 <= log.length; ) {
      int n = (log[i] & 0xFF) << 8 | (log[i + 1] & 0xFF);
      commands.add(Arrays.copyOfRange(log, i + 2, i + 2 + n));
      i += 2 + n;
    }
    return commands;
  }

  private static String describe(byte[] apdu) {
    String hex = Hex.format(apdu);
    return hex.length() <= 80 ? hex : apdu.length + " bytes " + hex.substring(0, 32) + "..." + hex.substring(hex.length() - 16);
  }

  /** The text with everything outside printable ASCII as \\uXXXX, cut when long. */
  private static String escaped(String text) {
    StringBuilder out = new StringBuilder("\"");
    for (int i = 0; i < text.length() && out.length() < 400; i++) {
      char c = text.charAt(i);
      if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') out.append(c);
      else out.append(String.format("\\u%04X", (int) c));
    }
    if (out.length() >= 400) out.append("... (").append(text.length()).append(" characters)");
    return out.append('"').toString();
  }

  private static void require(boolean condition, String what) {
    if (!condition) throw new AssertionError(what);
  }
}
