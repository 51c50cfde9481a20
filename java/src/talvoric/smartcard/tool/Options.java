package talvoric.smartcard.tool;

import java.math.BigDecimal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * The parsed command line. Options may stand anywhere, "--" ends them, and each command takes
 * only the options it uses: {@link #OPTIONS} says which, and the help is made from it.
 */
final class Options {
  /** The commands that connect to a card in a reader. */
  static final List<String> CARD_COMMANDS = Arrays.asList("status", "send", "script", "control");
  /** The commands that wait for readers and cards, through the javax.smartcardio provider. */
  static final List<String> WAIT_COMMANDS = Arrays.asList("wait", "watch");
  /** The commands that talk to the PC/SC service. */
  static final List<String> PCSC_COMMANDS =
      join(join(Collections.singletonList("list"), CARD_COMMANDS), WAIT_COMMANDS);
  /** The commands that load the bridge and the PC/SC library. */
  static final List<String> LOADING_COMMANDS = join(PCSC_COMMANDS, Collections.singletonList("info"));

  /** One option: its name, its value's form (null: a flag), its help and the commands that take it. */
  static final class Option {
    final String name;
    final String value;
    final String help;
    final List<String> commands;

    Option(String name, String value, String help, List<String> commands) {
      this.name = name;
      this.value = value;
      this.help = help;
      this.commands = commands;
    }

    /** How the help shows it: {@code --share shared|exclusive|direct}. */
    String synopsis() {
      return value == null ? name : name + " " + value;
    }
  }

  static final Map<String, Option> OPTIONS = new LinkedHashMap<String, Option>();

  private static void option(String name, String value, String help, List<String> commands) {
    OPTIONS.put(name, new Option(name, value, help, commands));
  }

  static {
    option("--share", "shared|exclusive|direct", "share mode (default shared; control: direct)", CARD_COMMANDS);
    option("--protocol", "t0|t1|any|raw", "preferred protocols (default any; none with --share direct)",
        CARD_COMMANDS);
    option("--transaction", null, "begin a transaction after connecting, end it before disconnecting",
        CARD_COMMANDS);
    option("--disposition", "leave|reset|unpower|eject",
        "what disconnecting does to the card (default leave; reset after --protocol raw or "
            + "--share direct, so after control too)",
        CARD_COMMANDS);
    option("--timeout", "<seconds>",
        "give up after this long, the whole command (exit status 5); decimals allowed; for wait the "
            + "wait's own (exit status 1), for watch how long to watch (exit status 0)", PCSC_COMMANDS);
    option("--output", "<file>",
        "write the results to <file> instead of standard output",
        LOADING_COMMANDS);
    option("--ctapi", "<path>[#<port>]",
        "a CT-API terminal in place of the PC/SC reader: the CT-API library's path and its port "
            + "(default 1); watch takes several, separated by ';'",
        join(CARD_COMMANDS, WAIT_COMMANDS));
    option("--lib", "<path>", "the PC/SC library (default " + Main.DEFAULT_LIBRARY + ")", LOADING_COMMANDS);
    option("--bridge", "<path>",
        "the bridge's file (default: the jar's natives for this platform, else java.library.path)",
        LOADING_COMMANDS);
  }

  private static final List<String> SHARE_NAMES = Arrays.asList("shared", "exclusive", "direct");
  private static final long[] SHARE_VALUES = {Session.SHARE_SHARED, Session.SHARE_EXCLUSIVE, Session.SHARE_DIRECT};
  private static final List<String> PROTOCOL_NAMES = Arrays.asList("t0", "t1", "any", "raw");
  private static final long[] PROTOCOL_VALUES = {
    Session.PROTOCOL_T0, Session.PROTOCOL_T1, Session.PROTOCOL_ANY, Session.PROTOCOL_RAW
  };
  private static final List<String> DISPOSITION_NAMES = Arrays.asList("leave", "reset", "unpower", "eject");
  private static final long[] DISPOSITION_VALUES = {
    Session.LEAVE_CARD, Session.RESET_CARD, Session.UNPOWER_CARD, Session.EJECT_CARD
  };
  /** About 11.5 days: far beyond any card's answer, and safe as milliseconds. */
  private static final BigDecimal MAX_TIMEOUT_SECONDS = new BigDecimal(1000000);

  String command = "";
  final List<String> positional = new ArrayList<String>();
  /** The options given, by name, in the order first given. */
  final Set<String> given = new LinkedHashSet<String>();
  String library = Main.DEFAULT_LIBRARY;
  /** --ctapi: the CT-API terminal(s) used in place of a PC/SC reader, or null. */
  String ctapi;
  String bridge;
  String output;
  Long share;
  Long protocols;
  Long disposition;
  /** Milliseconds, or null for no limit. */
  Long timeoutMillis;
  /** --timeout as given, with its unit, for messages: "2 seconds", "1 second", "0.5 seconds". */
  String timeoutSpan;
  boolean transaction;
  boolean help;
  boolean version;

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
      if (name.equals("-h") || name.equals("--help") || name.equals("--version")) {
        if (value != null) throw usage(name + " takes no value");
        if (name.equals("--version")) o.version = true; else o.help = true;
        continue;
      }
      Option option = OPTIONS.get(name);
      if (option == null) throw usage("unknown option " + Text.quote(arg) + " (see --help)");
      o.given.add(name);
      if (option.value == null) {
        if (value != null) throw usage(name + " takes no value");
        o.set(name, null);
        continue;
      }
      if (value == null) {
        if (i + 1 >= args.length) throw usage(name + " needs a value");
        value = args[++i];
      }
      o.set(name, value);
    }
    if (!words.isEmpty()) {
      o.command = words.get(0);
      o.positional.addAll(words.subList(1, words.size()));
    }
    if (o.command.equals("help")) {
      o.help = true;
      o.command = o.positional.isEmpty() ? "" : o.positional.get(0);
    }
    if (o.help || o.version) {
      if (o.help && !o.command.isEmpty() && !Help.knows(o.command)) {
        throw usage("unknown command " + Text.quote(o.command) + " (see --help)");
      }
      return o;
    }
    if (o.command.isEmpty()) throw usage("no command given (see --help)");
    if (!Help.knows(o.command)) throw usage("unknown command " + Text.quote(o.command) + " (see --help)");
    for (String name : o.given) {
      if (!OPTIONS.get(name).commands.contains(o.command)) {
        throw usage(o.command + " takes no " + name + " (see '" + o.command + " --help')");
      }
    }
    if (o.ctapi != null) o.takeCtApi();
    return o;
  }

  private void set(String name, String value) throws ToolException {
    switch (name) {
      case "--transaction":
        transaction = true;
        break;
      case "--share":
        share = choice(name, value, SHARE_NAMES, SHARE_VALUES);
        break;
      case "--protocol":
        protocols = choice(name, value, PROTOCOL_NAMES, PROTOCOL_VALUES);
        break;
      case "--disposition":
        disposition = choice(name, value, DISPOSITION_NAMES, DISPOSITION_VALUES);
        break;
      case "--timeout":
        timeoutMillis = seconds(name, value);
        timeoutSpan = value + (new BigDecimal(value).compareTo(BigDecimal.ONE) == 0 ? " second" : " seconds");
        break;
      case "--lib":
        library = path(name, value);
        break;
      case "--bridge":
        bridge = path(name, value);
        break;
      case "--output":
        output = path(name, value);
        break;
      case "--ctapi":
        ctapi = path(name, value);
        break;
      default:
        throw new IllegalStateException("option without a setter: " + name);
    }
  }

  private static String path(String option, String value) throws ToolException {
    if (value.isEmpty()) throw usage(option + " needs a non-empty value");
    return value;
  }

  private static Long choice(String option, String value, List<String> names, long[] values) throws ToolException {
    int index = names.indexOf(value.toLowerCase(Locale.ROOT));
    if (index < 0) {
      throw usage("unknown " + option + " value " + Text.quote(value) + " (" + String.join(", ", names) + ")");
    }
    return values[index];
  }

  private static Long seconds(String option, String value) throws ToolException {
    BigDecimal seconds = null;
    if (value.matches("[0-9]+(\\.[0-9]+)?|\\.[0-9]+")) seconds = new BigDecimal(value);
    if (seconds == null || seconds.signum() <= 0 || seconds.compareTo(MAX_TIMEOUT_SECONDS) > 0) {
      throw usage("invalid " + option + " value " + Text.quote(value) + ": seconds, more than 0 and at most "
          + MAX_TIMEOUT_SECONDS);
    }
    return Math.max(1L, seconds.movePointRight(3).longValue());
  }

  /**
   * With --ctapi the CT-API terminal stands where the reader would: it becomes the first
   * argument of the commands that name a reader. The PC/SC options that have no CT-API
   * meaning are refused.
   */
  private void takeCtApi() throws ToolException {
    for (String name : new String[] {"--lib", "--bridge", "--transaction"}) {
      if (given.contains(name)) throw usage(name + " is for PC/SC readers; --ctapi takes none");
    }
    if (share != null && share == Session.SHARE_EXCLUSIVE) throw usage("--ctapi takes --share shared or direct");
    if (protocols != null && protocols == Session.PROTOCOL_RAW) throw usage("--ctapi takes --protocol t0, t1 or any");
    if (disposition != null && disposition != Session.LEAVE_CARD && disposition != Session.RESET_CARD) {
      throw usage("--ctapi takes --disposition leave or reset");
    }
    if (!command.equals("watch")) positional.add(0, ctapi);
  }

  void arguments(int min, int max) throws ToolException {
    int n = positional.size();
    if (n < min || n > max) {
      throw usage(command + ": " + (n < min ? "missing arguments" : "too many arguments") + " (usage: "
          + Help.usage(command) + ")");
    }
  }

  /** The share mode: shared by default; control defaults to direct, so that an empty reader can be reached. */
  long shareMode() {
    return share != null ? share : command.equals("control") ? Session.SHARE_DIRECT : Session.SHARE_SHARED;
  }

  /** The preferred protocols: any by default, none with direct. */
  long preferredProtocols() {
    return protocols != null ? protocols
        : shareMode() == Session.SHARE_DIRECT ? Session.PROTOCOL_UNDEFINED : Session.PROTOCOL_ANY;
  }

  /**
   * What disconnecting does to the card: leave it by default; reset it after a raw or a direct
   * connection, since pcsc-lite keeps the raw protocol on the card after one, and later T=0 and
   * T=1 connections then fail with SCARD_E_PROTO_MISMATCH.
   */
  long cardDisposition() {
    if (disposition != null) return disposition;
    // A CT-API terminal keeps no raw protocol behind: nothing to mend.
    if (ctapi != null) return Session.LEAVE_CARD;
    boolean raw = protocols != null && protocols == Session.PROTOCOL_RAW;
    return raw || shareMode() == Session.SHARE_DIRECT ? Session.RESET_CARD : Session.LEAVE_CARD;
  }

  static ToolException usage(String message) {
    return new ToolException(ToolException.USAGE, message);
  }

  private static List<String> join(List<String> first, List<String> second) {
    List<String> all = new ArrayList<String>(first);
    all.addAll(second);
    return Collections.unmodifiableList(all);
  }
}
