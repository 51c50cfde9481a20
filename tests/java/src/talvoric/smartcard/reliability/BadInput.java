package talvoric.smartcard.reliability;

import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import talvoric.smartcard.test.ChildJvm;

/**
 * A table of bad inputs: each row makes one call and names what must come of it, an exception
 * of an exact class (with its message where the bridge fixes one, and its error offset for a
 * ParseException) or a result, and what must hold afterwards (no library call, an array left as
 * it was). Rows marked fresh run in a child JVM in which no initLib was ever called.
 *
 * <p>Plain Java, no JUnit: the child JVM runs the same rows without the test framework.
 */
final class BadInput {
  private BadInput() {}

  interface Call {
    Object run() throws Exception;
  }

  /** Throws with a message that says what differed. */
  interface Check {
    void run() throws Exception;
  }

  static final class Row {
    final String name;
    final Call call;
    Class<? extends Throwable> thrown;
    String message;
    Integer errorOffset;
    boolean returns;
    Object result;
    boolean fresh;
    final List<Check> afterwards = new ArrayList<>();

    Row(String name, Call call) {
      this.name = name;
      this.call = call;
    }

    /** The call raises exactly this class; {@code message} null where no text is fixed. */
    Row raises(Class<? extends Throwable> thrown, String message) {
      this.thrown = thrown;
      this.message = message;
      return this;
    }

    Row raises(Class<? extends Throwable> thrown) {
      return raises(thrown, null);
    }

    Row parseException(String message, int errorOffset) {
      this.errorOffset = errorOffset;
      return raises(ParseException.class, message);
    }

    /** The call returns {@code result} (arrays compared by content) with nothing raised. */
    Row returns(Object result) {
      this.returns = true;
      this.result = result;
      return this;
    }

    Row then(Check check) {
      afterwards.add(check);
      return this;
    }

    /** Runs in a child JVM that never called initLib. */
    Row fresh() {
      fresh = true;
      return this;
    }

    String expected() {
      if (returns) return "returns " + render(result);
      String text = thrown.getName() + (message == null ? "" : ": \"" + message + "\"");
      return errorOffset == null ? text : text + " offset " + errorOffset;
    }

    /** Null when the row holds; otherwise what differed. */
    String verify() {
      Object value = null;
      Throwable caught = null;
      try {
        value = call.run();
      } catch (Throwable t) {
        caught = t;
      }
      if (returns) {
        if (caught != null) return "raised " + describe(caught) + ", want " + expected();
        if (!Objects.deepEquals(result, value)) return "returned " + render(value) + ", want " + expected();
      } else {
        if (caught == null) return "returned " + render(value) + ", want " + expected();
        if (caught.getClass() != thrown
            || (message != null && !message.equals(caught.getMessage()))
            || (errorOffset != null && ((ParseException) caught).getErrorOffset() != errorOffset)) {
          return "raised " + describe(caught) + ", want " + expected();
        }
      }
      for (Check check : afterwards) {
        try {
          check.run();
        } catch (Throwable t) {
          return "afterwards: " + (t instanceof AssertionError ? t.getMessage() : describe(t));
        }
      }
      return null;
    }
  }

  static Row row(String name, Call call) {
    return new Row(name, call);
  }

  static void expect(String what, Object want, Object got) {
    if (!Objects.deepEquals(want, got)) throw new AssertionError(what + ": " + render(got) + ", want " + render(want));
  }

  static String describe(Throwable t) {
    String text = t.getClass().getName() + ": \"" + t.getMessage() + "\"";
    return t instanceof ParseException ? text + " offset " + ((ParseException) t).getErrorOffset() : text;
  }

  static String render(Object value) {
    if (value instanceof byte[]) {
      byte[] bytes = (byte[]) value;
      StringBuilder sb = new StringBuilder("byte[" + bytes.length + "] ");
      for (int i = 0; i < Math.min(bytes.length, 16); i++) sb.append(String.format("%02X", bytes[i] & 0xFF));
      return bytes.length > 16 ? sb.append("..").toString() : sb.toString();
    }
    if (value instanceof long[]) return Arrays.toString((long[]) value);
    return String.valueOf(value);
  }

  static byte[] filled(int length, int value) {
    byte[] bytes = new byte[length];
    Arrays.fill(bytes, (byte) value);
    return bytes;
  }

  static byte[] pattern(int length, int seed) {
    byte[] bytes = new byte[length];
    for (int i = 0; i < length; i++) bytes[i] = (byte) (i * 7 + seed);
    return bytes;
  }

  /** The fresh rows of a table, run in order in this (child) JVM, one report line each. */
  static void runFresh(List<Row> rows) {
    for (Row row : rows) {
      if (row.fresh) ChildJvm.report(row.name, row.verify());
    }
    ChildJvm.done();
  }
}
