package talvoric.smartcard.tool;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.pcsc.PcscLibrary;

/**
 * The command-line tool: {@code java -jar talvoric-smartcard.jar [options] <command> ...}. It
 * talks to readers through the PC/SC bridge only. Failures are one line on standard error and
 * a non-zero exit status, never a stack trace. The bridge prints its own "try to load lib"
 * line on standard output without flushing it; it may appear anywhere in the output, usually
 * at the end, and is left alone.
 */
public final class Main {
  static final String JAR = "talvoric-smartcard.jar";
  static final String DEFAULT_LIBRARY = PcscLibrary.DEFAULT_NAME;

  private Main() {}

  public static void main(String[] args) {
    int status = run(args, System.in, System.out, System.err);
    System.out.flush();
    System.err.flush();
    System.exit(status);
  }

  /** Runs one command; returns the exit status. */
  public static int run(String[] args, InputStream in, PrintStream out, PrintStream err) {
    try {
      Options options = Options.parse(args);
      if (options.help) {
        out.print(Help.text(options.command));
      } else {
        execute(options, in, out);
      }
      out.flush();
      return 0;
    } catch (ToolException e) {
      out.flush();
      err.println("error: " + e.getMessage());
      err.flush();
      return e.status;
    } catch (Throwable t) {
      // Nothing the tool does should end here; if it does, still one line.
      out.flush();
      err.println("error: unexpected " + t.getClass().getName() + ": " + t.getMessage());
      err.flush();
      return ToolException.PCSC;
    }
  }

  private static void execute(Options o, InputStream in, PrintStream out) throws ToolException {
    switch (o.command) {
      case "list":
        o.arguments(0, 0);
        try (Session session = Session.open(o.bridge, o.library)) {
          for (String reader : session.readers()) out.println(reader);
        }
        return;
      case "status":
        o.arguments(1, 1);
        status(o, out);
        return;
      case "send": {
        o.arguments(2, Integer.MAX_VALUE);
        List<byte[]> apdus = new ArrayList<byte[]>();
        for (String text : o.positional.subList(1, o.positional.size())) apdus.add(Hex.parseApdu(text));
        exchange(o, apdus.iterator()::next, apdus.size(), out);
        return;
      }
      case "script":
        o.arguments(2, 2);
        script(o, in, out);
        return;
      case "control":
        o.arguments(2, 3);
        control(o, out);
        return;
      case "info":
        o.arguments(0, 0);
        Session.loadLibrary(o.bridge, o.library);
        out.println("platform: " + NativeLoader.platform());
        out.println("bridge: " + NativeLoader.loadedFrom("pcsc"));
        out.println("pcsc library: " + o.library);
        return;
      default:
        throw new ToolException(ToolException.USAGE, "unknown command '" + o.command + "' (see --help)");
    }
  }

  private static void status(Options o, PrintStream out) throws ToolException {
    String reader = o.positional.get(0);
    try (Session session = Session.open(o.bridge, o.library);
        Session.Card card = o.connect(session, reader)) {
      long[] state = new long[1];
      long[] protocol = new long[1];
      byte[] atr = card.status(state, protocol);
      out.println("reader: " + reader);
      out.println("atr: " + (atr.length > 0 ? Hex.format(atr) : "(none)"));
      out.println("state: " + describeState(state[0]));
      out.println("protocol: " + describeProtocol(protocol[0]));
    }
  }

  /** Yields the next APDU; for a script on standard input it reads as the user types. */
  interface ApduSource {
    byte[] next() throws ToolException;
  }

  private static void exchange(Options o, ApduSource source, int count, PrintStream out) throws ToolException {
    String reader = o.positional.get(0);
    try (Session session = Session.open(o.bridge, o.library);
        Session.Card card = o.connect(session, reader)) {
      for (int i = 0; i < count; i++) {
        byte[] command = source.next();
        if (command == null) break;
        out.println("> " + Hex.format(command));
        out.flush();
        out.println(responseLine(card.transmit(command)));
        out.flush();
      }
    }
  }

  private static void script(Options o, InputStream in, PrintStream out) throws ToolException {
    final String file = o.positional.get(1);
    if (file.equals("-")) {
      final BufferedReader reader = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8));
      final int[] lineNumber = {0};
      exchange(o, () -> {
        try {
          for (String line; (line = reader.readLine()) != null; ) {
            lineNumber[0]++;
            byte[] apdu = scriptLine(line, "<stdin>", lineNumber[0]);
            if (apdu != null) return apdu;
          }
          return null;
        } catch (IOException e) {
          throw new ToolException(ToolException.USAGE, "cannot read standard input: " + e.getMessage());
        }
      }, Integer.MAX_VALUE, out);
      return;
    }
    List<String> lines;
    try {
      lines = Files.readAllLines(Paths.get(file), StandardCharsets.UTF_8);
    } catch (IOException | RuntimeException e) {
      throw new ToolException(ToolException.USAGE, "cannot read script '" + file + "': " + ioReason(e));
    }
    // Every line is checked before anything is sent.
    List<byte[]> apdus = new ArrayList<byte[]>();
    for (int i = 0; i < lines.size(); i++) {
      byte[] apdu = scriptLine(lines.get(i), file, i + 1);
      if (apdu != null) apdus.add(apdu);
    }
    exchange(o, apdus.iterator()::next, apdus.size(), out);
  }

  /** One APDU per line; '#' starts a comment; blank lines are skipped (null). */
  static byte[] scriptLine(String line, String file, int number) throws ToolException {
    int hash = line.indexOf('#');
    String text = (hash >= 0 ? line.substring(0, hash) : line).trim();
    if (text.isEmpty()) return null;
    try {
      return Hex.parseApdu(text);
    } catch (ToolException e) {
      throw new ToolException(e.status, file + ":" + number + ": " + e.getMessage());
    }
  }

  private static String ioReason(Exception e) {
    if (e instanceof java.nio.file.NoSuchFileException) return "no such file";
    if (e instanceof java.nio.file.AccessDeniedException) return "permission denied";
    if (e instanceof java.nio.charset.CharacterCodingException) return "not UTF-8 text";
    return e.getMessage() != null ? e.getMessage() : e.getClass().getSimpleName();
  }

  private static void control(Options o, PrintStream out) throws ToolException {
    String reader = o.positional.get(0);
    long code = parseControlCode(o.positional.get(1));
    byte[] data = o.positional.size() > 2 ? Hex.parse(o.positional.get(2), "control data hex") : new byte[0];
    try (Session session = Session.open(o.bridge, o.library);
        Session.Card card = o.connect(session, reader)) {
      String codeText = String.format("0x%08X", code);
      out.println("> control " + codeText + (data.length > 0 ? " " + Hex.format(data) : ""));
      out.flush();
      byte[] reply = card.control(code, data);
      out.println("< " + (reply.length > 0 ? Hex.format(reply) : "(empty)"));
    }
  }

  /**
   * A control code: decimal, 0x-hex, or ctl:N for the platform's SCARD_CTL_CODE(N)
   * (0x42000000 + N with pcsc-lite, 0x00310000 | N << 2 with WinSCard).
   */
  static long parseControlCode(String text) throws ToolException {
    String number = text.startsWith("ctl:") ? text.substring(4) : text;
    long value;
    try {
      if (number.startsWith("0x") || number.startsWith("0X")) {
        value = Long.parseLong(number.substring(2), 16);
      } else {
        value = Long.parseLong(number);
      }
    } catch (NumberFormatException e) {
      throw new ToolException(ToolException.USAGE, "invalid control code '" + text + "': not a number");
    }
    if (text.startsWith("ctl:")) {
      if (value < 0 || value > 0xFFF) {
        throw new ToolException(ToolException.USAGE, "invalid control code '" + text + "': ctl:N takes 0 to 4095");
      }
      value = Session.WINDOWS ? (0x31L << 16) | (value << 2) : 0x42000000L + value;
    }
    if (value < 0 || value > 0xFFFFFFFFL) {
      throw new ToolException(ToolException.USAGE, "invalid control code '" + text + "': not a 32-bit value");
    }
    return value;
  }

  static String responseLine(byte[] response) {
    if (response.length == 0) return "< (empty)  (no status word)";
    String hex = Hex.format(response);
    if (response.length < 2) return "< " + hex + "  (no status word)";
    return "< " + hex + "  (SW " + hex.substring(hex.length() - 4) + ")";
  }

  private static final String[] STATE_NAMES = {
    "unknown", "absent", "present", "swallowed", "powered", "negotiable", "specific"
  };

  /**
   * pcsc-lite's state is a set of bits in the low 16 (its upper 16 count events); WinSCard's
   * is one value from 0 (unknown) to 6 (specific).
   */
  static String describeState(long state) {
    String hex = String.format("0x%08X", state);
    List<String> names = new ArrayList<String>();
    if (Session.WINDOWS) {
      if (state >= 0 && state < STATE_NAMES.length) names.add(STATE_NAMES[(int) state]);
    } else {
      for (int bit = 0; bit < STATE_NAMES.length; bit++) {
        if ((state & (1L << bit)) != 0) names.add(STATE_NAMES[bit]);
      }
    }
    return names.isEmpty() ? hex : hex + " (" + String.join(", ", names) + ")";
  }

  static String describeProtocol(long protocol) {
    if (protocol == Session.PROTOCOL_UNDEFINED) return "undefined";
    if (protocol == Session.PROTOCOL_T0) return "T=0";
    if (protocol == Session.PROTOCOL_T1) return "T=1";
    if (protocol == Session.PROTOCOL_RAW) return "raw";
    return String.format("0x%08X", protocol);
  }

  /** The parsed command line: options may stand anywhere; "--" ends them. */
  static final class Options {
    String command = "";
    final List<String> positional = new ArrayList<String>();
    String library = DEFAULT_LIBRARY;
    String bridge;
    Long share;
    Long protocols;
    boolean transaction;
    boolean help;

    static Options parse(String[] args) throws ToolException {
      Options o = new Options();
      List<String> words = new ArrayList<String>();
      boolean optionsEnded = false;
      for (int i = 0; i < args.length; i++) {
        String arg = args[i];
        if (optionsEnded || !arg.startsWith("-") || arg.equals("-")) {
          words.add(arg);
          continue;
        }
        if (arg.equals("--")) {
          optionsEnded = true;
          continue;
        }
        String name = arg;
        String value = null;
        int equals = arg.indexOf('=');
        if (arg.startsWith("--") && equals > 0) {
          name = arg.substring(0, equals);
          value = arg.substring(equals + 1);
        }
        switch (name) {
          case "-h":
          case "--help":
            o.help = true;
            continue;
          case "--transaction":
            if (value != null) throw usage("--transaction takes no value");
            o.transaction = true;
            continue;
          case "--share":
          case "--protocol":
          case "--lib":
          case "--bridge":
            break;
          default:
            throw usage("unknown option '" + arg + "' (see --help)");
        }
        if (value == null) {
          if (i + 1 >= args.length) throw usage(name + " needs a value");
          value = args[++i];
        }
        switch (name) {
          case "--share":
            o.share = choice(name, value, Arrays.asList("shared", "exclusive", "direct"),
                new long[] {Session.SHARE_SHARED, Session.SHARE_EXCLUSIVE, Session.SHARE_DIRECT});
            break;
          case "--protocol":
            o.protocols = choice(name, value, Arrays.asList("t0", "t1", "any", "raw"),
                new long[] {Session.PROTOCOL_T0, Session.PROTOCOL_T1, Session.PROTOCOL_ANY, Session.PROTOCOL_RAW});
            break;
          case "--lib":
            o.library = value;
            break;
          default:
            o.bridge = value;
            break;
        }
      }
      if (!words.isEmpty()) {
        o.command = words.get(0);
        o.positional.addAll(words.subList(1, words.size()));
      }
      if (o.command.equals("help")) {
        o.help = true;
        o.command = o.positional.isEmpty() ? "" : o.positional.get(0);
      }
      if (o.command.isEmpty() && !o.help) throw usage("no command given (see --help)");
      if (o.help && !o.command.isEmpty() && !Help.knows(o.command)) {
        throw usage("unknown command '" + o.command + "' (see --help)");
      }
      return o;
    }

    private static Long choice(String option, String value, List<String> names, long[] values)
        throws ToolException {
      int index = names.indexOf(value.toLowerCase(java.util.Locale.ROOT));
      if (index < 0) throw usage("unknown " + option + " value '" + value + "' (" + String.join(", ", names) + ")");
      return values[index];
    }

    void arguments(int min, int max) throws ToolException {
      int n = positional.size();
      if (n < min || n > max) {
        throw usage(command + ": " + (n < min ? "missing arguments" : "too many arguments") + " (usage: "
            + Help.usage(command) + ")");
      }
    }

    /**
     * Connects with the chosen share mode and protocols: shared and any by default; control
     * defaults to direct, and direct to no protocol, so that an empty reader can be reached.
     */
    Session.Card connect(Session session, String reader) throws ToolException {
      long shareMode = share != null ? share : command.equals("control") ? Session.SHARE_DIRECT : Session.SHARE_SHARED;
      long preferred = protocols != null ? protocols
          : shareMode == Session.SHARE_DIRECT ? Session.PROTOCOL_UNDEFINED : Session.PROTOCOL_ANY;
      Session.Card card = session.connect(reader, shareMode, preferred);
      if (transaction) {
        try {
          card.beginTransaction();
        } catch (ToolException e) {
          try {
            card.close();
          } catch (ToolException ignored) {
            // The first failure is the one reported.
          }
          throw e;
        }
      }
      return card;
    }
  }

  static ToolException usage(String message) {
    return new ToolException(ToolException.USAGE, message);
  }
}
