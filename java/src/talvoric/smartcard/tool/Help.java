package talvoric.smartcard.tool;

import java.util.LinkedHashMap;
import java.util.Map;

/** The tool's help texts: each command's lists only the options it takes. */
final class Help {
  private static final Map<String, String[]> COMMANDS = new LinkedHashMap<String, String[]>();
  private static final String RESPONSE_LIMIT =
      "Responses are at most 65538 bytes, the status word included; a longer one fails with\n"
          + "SCARD_E_INSUFFICIENT_BUFFER.\n";

  private static void command(String name, String usage, String summary, String details) {
    COMMANDS.put(name, new String[] {usage, summary, details});
  }

  static {
    command("list", "list", "the readers, one name per line",
        "Prints the name of every reader the PC/SC service knows, one per line. No reader is no\n"
            + "error: the list is empty and the exit status 0.\n");
    command("status", "status <reader>", "the card's ATR, state and protocol",
        "Connects to the card in <reader> and prints:\n"
            + "  reader: <name>\n"
            + "  atr: <hex> | (none)\n"
            + "  state: 0x<value> (<names>)\n"
            + "  protocol: T=0 | T=1 | raw | undefined\n"
            + "The state is the card's alone: pcsc-lite's count of card events (its upper 16 bits) is\n"
            + "left out. With --share direct it also answers for an empty reader.\n");
    command("send", "send <reader> <apdu-hex>...", "send APDUs, print each response and its status word",
        "Sends each APDU in turn and prints the command and the response:\n"
            + "  > 00A4000C023F00\n"
            + "  < 9000  (SW 9000)\n"
            + "A response with data reads '< <data><SW>  (SW <SW>)'. Blanks inside an APDU are\n"
            + "ignored (\"00 A4 00 0C\"). Every APDU is checked before the first is sent: its hex, and\n"
            + "its lengths as ISO/IEC 7816-4 cases 1 to 4 lay them out, short or extended (Lc matching\n"
            + "the data, Le in its short or extended form, at most 65544 bytes in all). The status\n"
            + "word does not change the exit status.\n" + RESPONSE_LIMIT);
    command("script", "script <reader> <file>", "send the APDUs of a file, one per line",
        "Like send, with the APDUs read from <file>: UTF-8 text (a byte-order mark at the start is\n"
            + "skipped), one APDU per line, '#' starts a comment, blank lines are skipped; any other\n"
            + "control character is an error, and so is a line longer than " + ScriptReader.MAX_LINE_BYTES + " bytes\n"
            + "(twice the hex of the longest APDU). The whole file is checked before the first APDU is\n"
            + "sent. With <file> '-' the APDUs are read from standard input and sent as they come.\n"
            + "Errors name the file and the line (<file>:<line>, <stdin>:<line>).\n" + RESPONSE_LIMIT);
    command("control", "control <reader> <code> [hex]", "send a control code to the reader",
        "Sends the control code with the optional data and prints:\n"
            + "  > control 0x42000D48\n"
            + "  < <reply hex> | (empty)\n"
            + "<code> is decimal, 0x-hex, or ctl:N for the platform's SCARD_CTL_CODE(N)\n"
            + "(ctl:3400 asks for the reader's features). Connects with --share direct by default,\n"
            + "so that the reader needs no card, and so resets a card in it at the end unless\n"
            + "--disposition says otherwise. Replies are at most 65538 bytes.\n");
    command("wait", "wait <reader> present|absent", "wait until a card is in the reader, or none",
        "Waits until <reader> holds a card (present) or none (absent), prints\n"
            + "  <reader>: card present | <reader>: no card\n"
            + "and exits 0; with --timeout, exits 1 when the time is up first. A reader that is\n"
            + "unplugged holds no card. The reader's state comes from the PC/SC service without\n"
            + "connecting to the card, also while another application holds it. While the service is\n"
            + "not running, wait says so once on standard error and waits on. Where the PC/SC library\n"
            + "cannot report changes, and with --ctapi, waits poll (the system property\n"
            + "talvoric.smartcard.pollInterval, in milliseconds from 1, default 100).\n");
    command("watch", "watch", "one line per reader or card change, until interrupted",
        "Prints each reader's state, then one line per change, until interrupted or, with\n"
            + "--timeout, until the time is up (exit status 0):\n"
            + "  present <reader> | absent <reader>     the state at the start\n"
            + "  inserted <reader> | removed <reader>   a card put in or taken out\n"
            + "  added <reader> | gone <reader>         a reader plugged in or unplugged\n"
            + "A reader plugged in with a card in it is 'added' then 'inserted'; a card taken out and\n"
            + "put back while watch was busy is 'removed' then 'inserted'. While the PC/SC service is\n"
            + "not running, watch says so once on standard error and watches on.\n");
    command("info", "info", "the version, the platform, the bridge's file and the PC/SC library",
        "Loads the bridge and the PC/SC library and says where they came from:\n"
            + "  version: <version>\n"
            + "  platform: <os>-<arch>\n"
            + "  bridge: <file> (<how it was found>)\n"
            + "  pcsc library: <name>\n"
            + "  pcsc library file: <the file loaded for it> | (not known)\n"
            + "The version, the platform and the bridge are printed even when the PC/SC library cannot be loaded.\n");
  }

  private Help() {}

  static boolean knows(String command) {
    return COMMANDS.containsKey(command) || command.equals("help");
  }

  static String usage(String command) {
    String[] entry = COMMANDS.get(command);
    return entry == null ? command : entry[0];
  }

  static String text(String command) {
    String[] entry = COMMANDS.get(command);
    if (entry != null) {
      return "Usage: java -jar " + Main.JAR + " [options] " + entry[0] + "\n\n" + capitalized(entry[1]) + ".\n\n"
          + entry[2] + "\n" + options(command) + "\nOutput and exit status: see --help.\n";
    }
    StringBuilder text = new StringBuilder();
    text.append("Usage: java -jar ").append(Main.JAR).append(" [options] <command> [arguments]\n\n");
    text.append("Talks to smart-card readers through the PC/SC bridge.\n\nCommands:\n");
    for (Map.Entry<String, String[]> e : COMMANDS.entrySet()) {
      text.append(line(e.getValue()[0], e.getValue()[1]));
    }
    text.append(line("help [command]", "this text, or a command's"));
    text.append("\n").append(options(null)).append("\n").append(OUTPUT).append("\n").append(EXIT_STATUS);
    return text.toString();
  }

  /** The options {@code command} takes, or all of them (null) with the commands that take each. */
  private static String options(String command) {
    StringBuilder text = new StringBuilder(command == null
        ? "Options (each command takes those its help lists):\n" : "Options:\n");
    for (Options.Option option : Options.OPTIONS.values()) {
      if (command != null && !option.commands.contains(command)) continue;
      String help = option.help;
      if (command == null && !option.commands.equals(Options.LOADING_COMMANDS)) {
        help += " [" + String.join(", ", option.commands) + "]";
      }
      text.append(line(option.synopsis(), help));
    }
    text.append(line("-h, --help", command == null ? "this help; '<command> --help' for a command's" : "this help"));
    if (command == null) text.append(line("--version", "the tool's version"));
    return text.toString();
  }

  /** One entry: the name in a column of its own, the text wrapped beside it. */
  private static String line(String name, String text) {
    final int column = 36;
    final int width = 100;
    StringBuilder out = new StringBuilder(String.format("  %-" + (column - 2) + "s", name));
    if (name.length() > column - 3) out.append("\n").append(spaces(column));
    int used = column;
    for (String word : text.split(" ")) {
      if (used > column && used + 1 + word.length() > width) {
        out.append("\n").append(spaces(column));
        used = column;
      }
      if (used > column) {
        out.append(' ');
        used++;
      }
      out.append(word);
      used += word.length();
    }
    return out.append("\n").toString();
  }

  private static String spaces(int n) {
    return String.format("%" + n + "s", "");
  }

  private static String capitalized(String s) {
    return Character.toUpperCase(s.charAt(0)) + s.substring(1);
  }

  private static final String OUTPUT =
      "Output:\n"
          + "  Results go to standard output, one line each, or to the --output file; nothing else is\n"
          + "  written there. A control or invisible character in a line (a reader's name may hold one)\n"
          + "  is written \\uXXXX. Responses and control replies are at most 65538 bytes (65536 data\n"
          + "  bytes and the status word), as one answer of the PC/SC library. Errors are one line on\n"
          + "  standard error: 'error: <what>: <message>'; in a script '<file>:<line>: ' comes first.\n";

  private static final String EXIT_STATUS =
      "Exit status:\n"
          + "  0  done; a status word is no error, and list without readers prints nothing\n"
          + "  1  a PC/SC error ('error: <function> '<reader>': <NAME> (0x<code>): <meaning>'); wait:\n"
          + "     the time was up first\n"
          + "  2  a malformed command line, APDU or script, or a script that cannot be read\n"
          + "  3  the bridge or the PC/SC library cannot be loaded\n"
          + "  4  the results cannot be written (a closed pipe, a full disk, the --output file); no\n"
          + "     APDU is sent after a failed write\n"
          + "  5  --timeout expired: the card is left as --disposition says, unless a PC/SC call is\n"
          + "     hanging (it cannot be interrupted; the tool exits all the same)\n";
}
