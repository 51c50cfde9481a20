package talvoric.smartcard.tool;

import java.io.File;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.pcsc.PcscPlatform;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The command-line tool: {@code java -jar talvoric-smartcard.jar [options] <command> ...}. It
 * talks to readers through the PC/SC bridge's natives, which print nothing: standard output
 * (or the --output file) holds the results only. Failures are one line on standard error and
 * a non-zero exit status, never a stack trace.
 *
 * <p>The command runs on a thread of its own, which the calling thread waits for as long as
 * --timeout allows: a PC/SC call that hangs cannot be interrupted, but the tool can still end.
 */
public final class Main {
  static final String JAR = "talvoric-smartcard.jar";
  static final String DEFAULT_LIBRARY = PcscLibrary.DEFAULT_NAME;
  /** After the time is up, how long the work may take to leave the card as --disposition says. */
  static final long CLOSING_GRACE_MILLIS = 2000;
  /** How long wait and watch may run past their --timeout, in a PC/SC call that hangs, before the tool gives up. */
  static final long WAIT_GRACE_MILLIS = 10000;

  private Main() {}

  public static void main(String[] args) {
    // Results go straight to the file descriptor, so that a failed write is seen with its reason.
    int status = run(args, System.in, new FileOutputStream(FileDescriptor.out), System.err);
    System.err.flush();
    System.exit(status);
  }

  /**
   * Runs one command; returns the exit status. The results go to {@code out} (or the --output
   * file), the one error line to {@code err}.
   */
  public static int run(String[] args, InputStream in, OutputStream out, PrintStream err) {
    final Output standardOutput = new Output(out, "standard output", Output.standardCharset());
    final Options options;
    try {
      options = Options.parse(args);
      if (options.help || options.version) {
        standardOutput.print(options.version ? "talvoric-smartcard " + talvoric.smartcard.Version.get() + "\n"
            : Help.text(options.command));
        return 0;
      }
    } catch (ToolException e) {
      return report(err, e);
    }

    final Deadline deadline = new Deadline();
    final Throwable[] failure = new Throwable[1];
    Thread worker = new Thread(() -> {
      try {
        execute(options, in, standardOutput, err, deadline);
      } catch (Throwable t) {
        failure[0] = t;
      }
    }, "talvoric-smartcard tool");
    // A PC/SC call that never returns must not keep the JVM alive.
    worker.setDaemon(true);
    worker.start();
    try {
      worker.join(limitMillis(options));
      if (worker.isAlive()) {
        boolean hung = deadline.inPcscCall();
        String doing = deadline.doing();
        deadline.expire();
        worker.interrupt();
        // Unless a PC/SC call hangs, the work closes what it opened, as --disposition says.
        if (!hung) worker.join(CLOSING_GRACE_MILLIS);
        standardOutput.discard();
        return report(err, new ToolException(ToolException.TIMEOUT, "timed out after " + options.timeoutSpan
            + " (--timeout)" + (doing == null ? "" : " " + doing)));
      }
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      return report(err, new ToolException(ToolException.PCSC, "interrupted"));
    }
    if (failure[0] == null) return 0;
    if (failure[0] instanceof ToolException) return report(err, (ToolException) failure[0]);
    // Nothing the tool does should end here; if it does, still one line.
    Throwable t = failure[0];
    return report(err, new ToolException(ToolException.PCSC, "unexpected " + t.getClass().getName() + ": " + t.getMessage()));
  }

  /**
   * How long the worker may take: --timeout, or for wait and watch, whose --timeout is their
   * own, that and a grace for a PC/SC call that hangs; 0 for no limit.
   */
  private static long limitMillis(Options options) {
    if (options.timeoutMillis == null) return 0;
    boolean waits = Options.WAIT_COMMANDS.contains(options.command);
    return options.timeoutMillis + (waits ? WAIT_GRACE_MILLIS : 0);
  }

  private static int report(PrintStream err, ToolException e) {
    err.println("error: " + Text.printable(String.valueOf(e.getMessage())));
    err.flush();
    return e.status;
  }

  private static void execute(Options o, InputStream in, Output standardOutput, PrintStream err, Deadline deadline)
      throws ToolException {
    // Malformed input is found before the output is opened and before any PC/SC call.
    ApduSource source = null;
    switch (o.command) {
      case "list":
      case "info":
        o.arguments(0, 0);
        break;
      case "status":
        o.arguments(1, 1);
        break;
      case "send": {
        o.arguments(2, Integer.MAX_VALUE);
        List<ScriptReader.Line> apdus = new ArrayList<ScriptReader.Line>();
        for (String text : o.positional.subList(1, o.positional.size())) {
          apdus.add(fitsCtApi(o, new ScriptReader.Line(Apdu.parse(text), "")));
        }
        source = listSource(apdus);
        break;
      }
      case "script":
        o.arguments(2, 2);
        source = scriptSource(o, o.positional.get(1), in, deadline);
        break;
      case "control":
        o.arguments(2, 3);
        if (parseControlCode(o.positional.get(1)) != 0 && o.ctapi != null) {
          throw Options.usage("with --ctapi the control code is 0: the bytes go to the terminal as a CT-BCS command");
        }
        if (o.positional.size() > 2) Hex.parse(o.positional.get(2), "control data hex");
        break;
      case "wait":
        o.arguments(2, 2);
        if (!o.positional.get(1).equals("present") && !o.positional.get(1).equals("absent")) {
          throw Options.usage("wait: " + Text.quote(o.positional.get(1)) + " is neither present nor absent (usage: "
              + Help.usage("wait") + ")");
        }
        checkPollInterval();
        break;
      case "watch":
        o.arguments(0, 0);
        checkPollInterval();
        break;
      default:
        throw Options.usage("unknown command " + Text.quote(o.command) + " (see --help)");
    }

    Output out = standardOutput;
    if (o.output != null) {
      try {
        out = new Output(new FileOutputStream(o.output), Text.quote(o.output), Output.standardCharset());
      } catch (IOException e) {
        // "name (reason)" is how the JVM says why a file cannot be opened.
        String reason = String.valueOf(e.getMessage());
        if (reason.startsWith(o.output + " (") && reason.endsWith(")")) {
          reason = reason.substring(o.output.length() + 2, reason.length() - 1);
        }
        throw new ToolException(ToolException.OUTPUT, "cannot write to " + Text.quote(o.output) + ": " + reason);
      }
    }
    try {
      switch (o.command) {
        case "list":
          try (Session session = Session.open(deadline, o.bridge, o.library)) {
            for (String reader : session.readers()) out.println(reader);
          }
          break;
        case "info":
          info(o, out);
          break;
        case "status":
          status(o, out, deadline);
          break;
        case "control":
          control(o, out, deadline);
          break;
        case "wait":
          Watch.waitFor(o, Watch.terminals(o), out, deadline, err);
          break;
        case "watch":
          Watch.watch(o, Watch.terminals(o), out, deadline, err);
          break;
        default:
          exchange(o, source, out, deadline);
          break;
      }
    } finally {
      if (out != standardOutput) out.close();
    }
  }

  /** The provider's waits refuse a malformed poll interval; the tool says so before it starts. */
  private static void checkPollInterval() throws ToolException {
    try {
      TalvoricProvider.pollInterval();
    } catch (IllegalArgumentException e) {
      throw Options.usage(e.getMessage());
    }
  }

  private static void info(Options o, Output out) throws ToolException {
    out.println("version: " + talvoric.smartcard.Version.get());
    out.println("platform: " + NativeLoader.platform());
    Session.loadBridge(o.bridge);
    out.println("bridge: " + NativeLoader.loadedFrom("pcsc"));
    Set<String> mapped = MappedFiles.now();
    Session.bindLibrary(o.bridge, o.library);
    String file = MappedFiles.loadedFile(o.library, mapped);
    out.println("pcsc library: " + o.library);
    out.println("pcsc library file: " + (file != null ? file : "(not known)"));
  }

  private static void status(Options o, Output out, Deadline deadline) throws ToolException {
    String reader = o.positional.get(0);
    if (o.ctapi != null) {
      try (CtApiCard card = CtApiCard.connect(o, reader)) {
        byte[] atr = card.atr();
        out.println("reader: " + card.name());
        out.println("atr: " + (atr.length > 0 ? Hex.format(atr) : "(none)"));
        out.println("state: " + (atr.length > 0 ? "present" : "(not asked)"));
        out.println("protocol: " + card.protocol());
      }
      return;
    }
    try (Session session = Session.open(deadline, o.bridge, o.library);
        Session.Card card = connect(o, session, reader)) {
      long[] state = new long[1];
      long[] protocol = new long[1];
      byte[] atr = card.status(state, protocol);
      out.println("reader: " + reader);
      out.println("atr: " + (atr.length > 0 ? Hex.format(atr) : "(none)"));
      out.println("state: " + describeState(state[0]));
      out.println("protocol: " + describeProtocol(protocol[0]));
    }
  }

  /** Yields the next APDU, or null after the last; for standard input it reads as the user types. */
  interface ApduSource {
    ScriptReader.Line next() throws ToolException;
  }

  private static ApduSource listSource(final List<ScriptReader.Line> lines) {
    final java.util.Iterator<ScriptReader.Line> it = lines.iterator();
    return () -> it.hasNext() ? it.next() : null;
  }

  private static void exchange(Options o, ApduSource source, Output out, Deadline deadline) throws ToolException {
    String reader = o.positional.get(0);
    try (Session session = o.ctapi != null ? null : Session.open(deadline, o.bridge, o.library);
        Session.ToolCard card = o.ctapi != null ? CtApiCard.connect(o, reader) : connect(o, session, reader)) {
      for (ScriptReader.Line line; (line = source.next()) != null; ) {
        // Printed before it is sent: if the output is gone, nothing more goes to the card.
        out.println("> " + Hex.format(line.apdu));
        byte[] response;
        try {
          response = card.transmit(line.apdu);
        } catch (ToolException e) {
          throw e.prefixed(line.where);
        }
        out.println(responseLine(response));
      }
    }
  }

  /** A script file is read and checked whole before anything is sent; standard input line by line. */
  private static ApduSource scriptSource(final Options o, String file, InputStream in, final Deadline deadline)
      throws ToolException {
    if (!file.equals("-")) {
      List<ScriptReader.Line> lines = new ArrayList<ScriptReader.Line>();
      try (InputStream fileIn = Files.newInputStream(Paths.get(file))) {
        ScriptReader reader = new ScriptReader(fileIn, file);
        for (ScriptReader.Line line; (line = reader.next()) != null; ) lines.add(fitsCtApi(o, line));
      } catch (IOException | RuntimeException e) {
        throw new ToolException(ToolException.USAGE, "cannot read script " + Text.quote(file) + ": " + ioReason(e));
      }
      return listSource(lines);
    }
    if (in == System.in && standardInputClosed()) {
      throw new ToolException(ToolException.USAGE, "script: standard input is closed (give a file, or feed '-' from a "
          + "file or a pipe)");
    }
    // A thread of its own reads standard input, one line ahead, so that the work can stop
    // waiting for it when the time is up.
    final BlockingQueue<Object> queue = new ArrayBlockingQueue<Object>(1);
    final ScriptReader reader = new ScriptReader(in, "<stdin>");
    final Object end = new Object();
    Thread thread = new Thread(() -> {
      try {
        while (true) {
          Object item;
          try {
            ScriptReader.Line line = reader.next();
            item = line != null ? line : end;
          } catch (ToolException e) {
            item = e;
          } catch (RuntimeException | Error e) {
            // Whatever ends the reading ends the script, rather than leaving the work waiting.
            item = new ToolException(ToolException.USAGE, "cannot read standard input: " + e);
          }
          queue.put(item);
          if (!(item instanceof ScriptReader.Line)) return;
        }
      } catch (InterruptedException e) {
        // Nobody waits for the input any more.
      }
    }, "talvoric-smartcard tool standard input");
    thread.setDaemon(true);
    thread.start();
    return () -> {
      Object item;
      deadline.check();
      deadline.enter("waiting for standard input", false);
      try {
        item = queue.take();
      } catch (InterruptedException e) {
        throw new ToolException(ToolException.TIMEOUT, "timed out");
      } finally {
        deadline.leave();
      }
      if (item instanceof ToolException) throw (ToolException) item;
      return item == end ? null : fitsCtApi(o, (ScriptReader.Line) item);
    };
  }

  /**
   * {@code line}, unless --ctapi is given and its APDU is longer than CT_data takes (its length
   * is a 16-bit number): refused as a usage error, before anything is sent.
   */
  private static ScriptReader.Line fitsCtApi(Options o, ScriptReader.Line line) throws ToolException {
    if (o.ctapi == null || line.apdu.length <= CtApiCard.MAX_COMMAND) return line;
    throw new ToolException(ToolException.USAGE, line.where + "the APDU has " + line.apdu.length + " bytes, more than the "
        + CtApiCard.MAX_COMMAND + " a CT-API terminal takes (--ctapi)");
  }

  /**
   * True when the process was started with standard input closed: the JVM's first file then
   * takes descriptor 0 (its modules file, or the jar), which is no input anyone meant. Linux only.
   */
  static boolean standardInputClosed() {
    Path descriptor = Paths.get("/proc/self/fd/0");
    if (!Files.isDirectory(Paths.get("/proc/self/fd"))) return false;
    try {
      if (!Files.exists(descriptor, java.nio.file.LinkOption.NOFOLLOW_LINKS)) return true;
      Path target = Files.readSymbolicLink(descriptor);
      if (target.startsWith(Paths.get(System.getProperty("java.home")).toRealPath())) return true;
      for (String entry : System.getProperty("java.class.path", "").split(File.pathSeparator)) {
        if (!entry.isEmpty() && new File(entry).isFile() && target.equals(Paths.get(entry).toRealPath())) return true;
      }
    } catch (IOException | RuntimeException e) {
      return false;
    }
    return false;
  }

  private static String ioReason(Exception e) {
    if (e instanceof java.nio.file.NoSuchFileException) return "no such file";
    if (e instanceof java.nio.file.AccessDeniedException) return "permission denied";
    if (e instanceof IOException && e.getMessage() != null && e.getMessage().contains("Is a directory")) {
      return "a directory";
    }
    return e.getMessage() != null ? e.getMessage() : e.getClass().getSimpleName();
  }

  private static void control(Options o, Output out, Deadline deadline) throws ToolException {
    String reader = o.positional.get(0);
    long code = parseControlCode(o.positional.get(1));
    byte[] data = o.positional.size() > 2 ? Hex.parse(o.positional.get(2), "control data hex") : new byte[0];
    try (Session session = o.ctapi != null ? null : Session.open(deadline, o.bridge, o.library);
        Session.ToolCard card = o.ctapi != null ? CtApiCard.connect(o, reader) : connect(o, session, reader)) {
      String codeText = String.format("0x%08X", code);
      out.println("> control " + codeText + (data.length > 0 ? " " + Hex.format(data) : ""));
      byte[] reply = card.control(code, data);
      out.println("< " + (reply.length > 0 ? Hex.format(reply) : "(empty)"));
    }
  }

  /** Connects as the options say, and begins the transaction if asked. */
  private static Session.Card connect(Options o, Session session, String reader) throws ToolException {
    Session.Card card = session.connect(reader, o.shareMode(), o.preferredProtocols(), o.cardDisposition());
    if (o.transaction) {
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
      throw Options.usage("invalid control code " + Text.quote(text) + ": not a number");
    }
    if (text.startsWith("ctl:")) {
      if (value < 0 || value > 0xFFF) {
        throw Options.usage("invalid control code " + Text.quote(text) + ": ctl:N takes 0 to 4095");
      }
      value = PcscPlatform.current().controlCode((int) value) & 0xFFFFFFFFL;
    }
    if (value < 0 || value > 0xFFFFFFFFL) {
      throw Options.usage("invalid control code " + Text.quote(text) + ": not a 32-bit value");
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
   * pcsc-lite's state is a set of bits in the low 16, and its upper 16 count the card events
   * in the reader, which are no part of the card's state and left out; WinSCard's is one value
   * from 0 (unknown) to 6 (specific).
   */
  static String describeState(long state) {
    List<String> names = new ArrayList<String>();
    String hex;
    if (Session.WINDOWS) {
      hex = String.format("0x%04X", state);
      if (state >= 0 && state < STATE_NAMES.length) names.add(STATE_NAMES[(int) state]);
    } else {
      long bits = state & 0xFFFF;
      hex = String.format("0x%04X", bits);
      for (int bit = 0; bit < STATE_NAMES.length; bit++) {
        if ((bits & (1L << bit)) != 0) names.add(STATE_NAMES[bit]);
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
}
