package talvoric.smartcard.tool;

import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.Charset;

/**
 * Where the results go: standard output, or the --output file. Every line is written and
 * flushed at once, and a failed write (a closed pipe, a full disk) ends the command with
 * {@link ToolException#OUTPUT}: APDUs may change a card, so nothing is sent after the output
 * is lost. Once {@link #discard()} was called, lines are dropped instead. {@link #println}
 * escapes what does not print; {@link #print} writes text as it is, for the help.
 */
final class Output {
  private final OutputStream stream;
  private final String name;
  private final Charset charset;
  private final String lineSeparator = System.getProperty("line.separator");
  private volatile boolean discarded;

  /** {@code name} says where the lines go in a message: "standard output", "'results.txt'". */
  Output(OutputStream stream, String name, Charset charset) {
    this.stream = stream;
    this.name = name;
    this.charset = charset;
  }

  /** The charset the JVM gives standard output, so that the results read as System.out's would. */
  static Charset standardCharset() {
    for (String property : new String[] {"stdout.encoding", "sun.stdout.encoding"}) {
      String name = System.getProperty(property);
      if (name == null) continue;
      try {
        return Charset.forName(name);
      } catch (IllegalArgumentException e) {
        // An encoding this JVM does not know: its default serves.
      }
    }
    return Charset.defaultCharset();
  }

  /**
   * One line of results. Control and invisible formatting characters in it (a reader's name
   * may hold a newline or a terminal's escape sequence) are written as {@code \\uXXXX}, as in
   * error messages, so that a line stays one line and shows what is there.
   */
  void println(String line) throws ToolException {
    print(Text.printable(line) + lineSeparator);
  }

  synchronized void print(String text) throws ToolException {
    if (discarded) return;
    try {
      stream.write(text.getBytes(charset));
      stream.flush();
    } catch (IOException e) {
      throw failed(e.getMessage());
    }
    // A PrintStream keeps its failures to itself.
    if (stream instanceof PrintStream && ((PrintStream) stream).checkError()) throw failed(null);
  }

  /** Later lines are dropped: the command has been given up. */
  void discard() {
    discarded = true;
  }

  void close() throws ToolException {
    try {
      stream.close();
    } catch (IOException e) {
      throw failed(e.getMessage());
    }
  }

  private ToolException failed(String reason) {
    return new ToolException(ToolException.OUTPUT,
        "cannot write to " + name + (reason == null || reason.isEmpty() ? "" : ": " + reason));
  }
}
