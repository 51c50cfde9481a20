package talvoric.smartcard.tool;

import java.util.LinkedHashMap;
import java.util.Map;

/** The tool's help texts. */
final class Help {
  private static final Map<String, String[]> COMMANDS = new LinkedHashMap<String, String[]>();

  private static void command(String name, String usage, String summary, String details) {
    COMMANDS.put(name, new String[] {usage, summary, details});
  }

  static {
    command("list", "list", "the readers, one name per line",
        "Prints the name of every reader the PC/SC service knows, one per line.\n");
    command("status", "status <reader>", "the card's ATR, state and protocol",
        "Connects to the card in <reader> and prints:\n"
            + "  reader: <name>\n"
            + "  atr: <hex> | (none)\n"
            + "  state: 0x<value> (<names>)\n"
            + "  protocol: T=0 | T=1 | raw | undefined\n"
            + "With --share direct it also answers for an empty reader.\n");
    command("send", "send <reader> <apdu-hex>...", "send APDUs, print each response and its status word",
        "Sends each APDU in turn and prints the command and the response:\n"
            + "  > 00A4000C023F00\n"
            + "  < 9000  (SW 9000)\n"
            + "A response with data reads '< <data><SW>  (SW <SW>)'. Blanks inside an APDU are\n"
            + "ignored (\"00 A4 00 0C\"). Every APDU is checked before the first is sent. The status\n"
            + "word does not change the exit status.\n");
    command("script", "script <reader> <file>", "send the APDUs of a file, one per line",
        "Like send, with the APDUs read from <file>: one APDU per line, '#' starts a\n"
            + "comment, blank lines are skipped. The whole file is checked before the first APDU is\n"
            + "sent. With <file> '-' the APDUs are read from standard input and sent as they come.\n");
    command("control", "control <reader> <code> [hex]", "send a control code to the reader",
        "Sends the control code with the optional data and prints:\n"
            + "  > control 0x42000D48\n"
            + "  < <reply hex> | (empty)\n"
            + "<code> is decimal, 0x-hex, or ctl:N for the platform's SCARD_CTL_CODE(N)\n"
            + "(ctl:3400 asks for the reader's features). Connects with --share direct by default,\n"
            + "so that the reader needs no card.\n");
    command("info", "info", "the platform, the bridge's file and the PC/SC library",
        "Loads the bridge and the PC/SC library and says where they came from.\n");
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
          + entry[2] + "\n" + OPTIONS;
    }
    StringBuilder text = new StringBuilder();
    text.append("Usage: java -jar ").append(Main.JAR).append(" [options] <command> [arguments]\n\n");
    text.append("Talks to smart-card readers through the PC/SC bridge.\n\nCommands:\n");
    for (Map.Entry<String, String[]> e : COMMANDS.entrySet()) {
      text.append(String.format("  %-32s %s%n", e.getValue()[0], e.getValue()[1]));
    }
    text.append(String.format("  %-32s %s%n", "help [command]", "this text, or a command's"));
    text.append("\n").append(OPTIONS).append("\n").append(EXIT_STATUS);
    return text.toString();
  }

  private static String capitalized(String s) {
    return Character.toUpperCase(s.charAt(0)) + s.substring(1);
  }

  private static final String OPTIONS =
      "Options:\n"
          + "  --share shared|exclusive|direct  share mode (default shared; control: direct)\n"
          + "  --protocol t0|t1|any|raw         preferred protocols (default any; none with direct)\n"
          + "  --transaction                    begin a transaction after connecting, end it before\n"
          + "                                   disconnecting\n"
          + "  --lib <path>                     the PC/SC library (default " + Main.DEFAULT_LIBRARY + ")\n"
          + "  --bridge <path>                  the bridge's file (default: the jar's natives for\n"
          + "                                   this platform, else java.library.path)\n"
          + "  -h, --help                       this help; '<command> --help' for a command's\n";

  private static final String EXIT_STATUS =
      "Exit status: 0 done; 1 a PC/SC error (printed as 'error: <function>: <NAME> (0x<code>): ...');\n"
          + "2 a malformed command line, APDU or script; 3 the bridge or the PC/SC library cannot be\n"
          + "loaded.\n";
}
