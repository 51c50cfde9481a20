package talvoric.smartcard.reliability;

import static talvoric.smartcard.reliability.BadInput.expect;
import static talvoric.smartcard.reliability.BadInput.filled;
import static talvoric.smartcard.reliability.BadInput.pattern;
import static talvoric.smartcard.reliability.BadInput.row;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.reliability.BadInput.Row;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The CT-API bridge's bad-input table. Rows that are not fresh run with the full fake library
 * in slot 0 and every other slot free ({@link #load()}, {@link #unload()}); the fake answers
 * {@code data} with {@link #ANSWER} and writes {@link #WRITE_BACK} over the start of the
 * command, so an untouched command also shows that no CT_data call was made. What each row
 * expects:
 *
 * <ul>
 *   <li>indexes -1, 50, Integer.MAX_VALUE and Integer.MIN_VALUE raise "libParamIndex too large
 *       in ..." (the range test is unsigned), with no CT-API call and the table untouched;
 *   <li>a null array raises NullPointerException with no CT-API call; so does a null path while
 *       a slot is free (with all 50 taken the bridge answers before it reads the path);
 *   <li>a lenc whose low 16 bits exceed the command's length raises IllegalArgumentException
 *       with no CT_data call; otherwise the low 16 bits reach the library;
 *   <li>the copy count is the smallest of the reported length, maxLenr, the response array's
 *       length and 65000: maxLenr above the array copies no more than the array holds, and
 *       data still returns the reported length;
 *   <li>of ctn and pn the low 16 bits arrive, of dad and sad the low 8; a CT-API result of -1
 *       is an answer like any other, with no exception;
 *   <li>in a fresh JVM, where no initLib ever ran, every slot is free: its entry point is
 *       reported as NULL and unloading it reports that it could not be unloaded.
 * </ul>
 */
final class CtApiBadInput {
  private CtApiBadInput() {}

  static final int SLOTS = 50;
  static final int BUFFER = 65000;
  static final byte[] ANSWER = pattern(300, 1);
  static final byte[] WRITE_BACK = {(byte) 0xEE, (byte) 0xEE};
  static final byte[] COMMAND = pattern(10, 40);
  static final byte UNTOUCHED = 0x5A;
  static final String ALL_TAKEN =
      "Cannot load more CT-API libraries. All slots in the Talvoric CT-API wrapper DLL are occupied.";

  private static FakeLibrary fake;

  static synchronized FakeLibrary fake() {
    if (fake == null) fake = FakeLibrary.ctapi(TestPaths.fakeCtapi(""));
    return fake;
  }

  /** Before each row that is not fresh: the fake in slot 0, scripted afresh. */
  static void load() {
    CtApi.loadBridge();
    int slot = CtApi.initLib(fake().path);
    if (slot != 0) throw new IllegalStateException("the table was not empty: initLib gave " + slot);
    fake().reset().setBytes("out.response", ANSWER).setBytes("out.command", WRITE_BACK);
  }

  /** After each row that is not fresh: every slot free again (slot 0 was taken by load()). */
  static void unload() {
    CtApi.unloadLib(0);
  }

  static BadInput.Check noCall() {
    return () -> expect("CT-API calls made", 0L, fake().get("calls.total"));
  }

  static BadInput.Check received(final String key, final long want) {
    return () -> expect(key + " received", want, fake().get(key));
  }

  static BadInput.Check holds(final String what, final byte[] array, final byte[] want) {
    return () -> expect(what, want, array);
  }

  /** The first {@code copied} bytes of ANSWER, then UNTOUCHED up to {@code length}. */
  static byte[] copiedInto(int length, int copied) {
    byte[] bytes = filled(length, UNTOUCHED);
    System.arraycopy(ANSWER, 0, bytes, 0, copied);
    return bytes;
  }

  static byte[] writtenBack(byte[] command, int lenc) {
    byte[] bytes = command.clone();
    System.arraycopy(WRITE_BACK, 0, bytes, 0, Math.min(lenc, WRITE_BACK.length));
    return bytes;
  }

  /** data on slot 0 with lenc, command and response given, the rest plain. */
  static BadInput.Call data(final int slot, final int lenc, final byte[] command, final int maxLenr, final byte[] response) {
    return () -> CtApi.data(slot, 1, 0, 2, lenc, command, maxLenr, response);
  }

  static List<Row> rows() {
    List<Row> rows = new ArrayList<>();

    // --- slot indexes out of range: refused before anything else, the table untouched
    for (final int index : new int[] {-1, 50, Integer.MAX_VALUE, Integer.MIN_VALUE}) {
      rows.add(row("init.index." + index, () -> CtApi.init(index, 1, 1))
          .raises(UnsatisfiedLinkError.class, "libParamIndex too large in CT_init").then(noCall()));
      rows.add(row("close.index." + index, () -> CtApi.close(index, 1))
          .raises(UnsatisfiedLinkError.class, "libParamIndex too large in CT_close").then(noCall()));
      final byte[] command = COMMAND.clone();
      final byte[] response = filled(100, UNTOUCHED);
      rows.add(row("data.index." + index, data(index, command.length, command, 100, response))
          .raises(UnsatisfiedLinkError.class, "libParamIndex too large in CT_data").then(noCall())
          .then(holds("command", command, COMMAND)).then(holds("response", response, filled(100, UNTOUCHED))));
      rows.add(row("unloadLib.index." + index, () -> { CtApi.unloadLib(index); return null; })
          .raises(UnsatisfiedLinkError.class, "libParamIndex too large in unloadLib")
          .then(() -> expect("init through slot 0, still loaded", 0, CtApi.init(0, 1, 1))));
    }

    // --- null strings and arrays
    rows.add(row("initLib.nullPath", () -> CtApi.initLib(null))
        .raises(NullPointerException.class)
        .then(() -> {
          // No slot was taken: the next library goes into slot 1.
          int slot = CtApi.initLib(fake().path);
          if (slot >= 0) CtApi.unloadLib(slot);
          expect("slot of the next initLib", 1, slot);
        }));
    rows.add(row("initLib.nullPath.allSlotsTaken", () -> {
      List<Integer> taken = new ArrayList<>();
      try {
        for (int i = 1; i < SLOTS; i++) taken.add(CtApi.initLib(fake().path));
        return CtApi.initLib(null);
      } finally {
        for (int slot : taken) if (slot >= 0) CtApi.unloadLib(slot);
      }
    }).raises(UnsatisfiedLinkError.class, ALL_TAKEN));
    final byte[] nullCommandResponse = filled(100, UNTOUCHED);
    rows.add(row("data.nullCommand", data(0, 4, null, 100, nullCommandResponse))
        .raises(NullPointerException.class).then(noCall())
        .then(holds("response", nullCommandResponse, filled(100, UNTOUCHED))));
    final byte[] nullResponseCommand = COMMAND.clone();
    rows.add(row("data.nullResponse", data(0, 4, nullResponseCommand, 100, null))
        .raises(NullPointerException.class).then(noCall()).then(holds("command", nullResponseCommand, COMMAND)));
    rows.add(row("data.bothNull", data(0, 4, null, 100, null))
        .raises(NullPointerException.class).then(noCall()));

    // --- lenc against the command's length: its low 16 bits count
    for (final int lenc : new int[] {COMMAND.length + 1, 65535, -1, 0x7FFF000B}) {
      final byte[] command = COMMAND.clone();
      rows.add(row("data.lenc." + Integer.toHexString(lenc), data(0, lenc, command, 300, new byte[300]))
          .raises(IllegalArgumentException.class).then(noCall()).then(holds("command", command, COMMAND)));
    }
    int[][] accepted = {{COMMAND.length, COMMAND.length}, {0x10005, 5}, {0x10000, 0}, {Integer.MIN_VALUE, 0}};
    for (final int[] lenc : accepted) {
      final byte[] command = COMMAND.clone();
      final byte[] response = filled(300, UNTOUCHED);
      rows.add(row("data.lenc." + Integer.toHexString(lenc[0]) + ".accepted", data(0, lenc[0], command, 300, response))
          .returns(ANSWER.length).then(received("in.lenc", lenc[1]))
          .then(holds("command", command, writtenBack(COMMAND, lenc[1])))
          .then(holds("response", response, ANSWER)));
    }
    rows.add(row("data.emptyCommand.lenc0", data(0, 0, new byte[0], 300, new byte[300]))
        .returns(ANSWER.length).then(received("in.lenc", 0)));
    rows.add(row("data.emptyCommand.lenc1", data(0, 1, new byte[0], 300, new byte[300]))
        .raises(IllegalArgumentException.class).then(noCall()));

    // --- maxLenr against the response's length: never more than the array holds
    int[][] copies = {
      // response length, maxLenr, bytes copied
      {100, 400, 100}, {10, Integer.MAX_VALUE, 10}, {400, 256, 256}, {400, 300, 300}, {400, 0, 0},
      {400, -1, 0}, {400, Integer.MIN_VALUE, 0}, {0, 300, 0},
    };
    for (final int[] c : copies) {
      final byte[] command = COMMAND.clone();
      final byte[] response = filled(c[0], UNTOUCHED);
      rows.add(row("data.response" + c[0] + ".maxLenr." + c[1], data(0, command.length, command, c[1], response))
          .returns(ANSWER.length).then(holds("response", response, copiedInto(c[0], c[2]))));
    }
    // A library that reports more than the 65000 bytes it was given: the copy stops there.
    final byte[] huge = filled(65535, UNTOUCHED);
    rows.add(row("data.reportedLenrAboveBuffer", () -> {
      fake().set("out.lenr", 65535);
      return CtApi.data(0, 1, 0, 2, COMMAND.length, COMMAND.clone(), 65535, huge);
    }).returns(65535)
        .then(() -> expect("response bytes the library wrote", ANSWER, Arrays.copyOf(huge, ANSWER.length)))
        .then(() -> expect("response past the buffer", filled(huge.length - BUFFER, UNTOUCHED),
            Arrays.copyOfRange(huge, BUFFER, huge.length))));

    // --- values with high bits: only the low bits arrive
    rows.add(row("init.highBits", () -> CtApi.init(0, 0x10001, 0xFFFF0002))
        .returns(0).then(received("in.ctn", 1)).then(received("in.pn", 2)));
    rows.add(row("close.highBits", () -> CtApi.close(0, 0xABCD0003))
        .returns(0).then(received("in.ctn", 3)));
    rows.add(row("data.highBits", () -> CtApi.data(0, 0x7FFF0004, 0x1FF, 0xFFFFFF02, 4, COMMAND.clone(), 300, new byte[300]))
        .returns(ANSWER.length).then(received("in.ctn", 4)).then(received("in.dad", 0xFF)).then(received("in.sad", 2)));
    // -1 from the library is its answer, not the bridge's failure: nothing is raised.
    final byte[] failedResponse = filled(300, UNTOUCHED);
    rows.add(row("data.libraryReturnsMinus1", () -> {
      fake().set("rv.CT_data", 0xFF);
      return CtApi.data(0, 1, 0, 2, 4, COMMAND.clone(), 300, failedResponse);
    }).returns(-1).then(holds("response", failedResponse, filled(300, UNTOUCHED))));
    rows.add(row("init.libraryReturns0x80", () -> {
      fake().set("rv.CT_init", 0x80);
      return CtApi.init(0, 1, 1);
    }).returns(-128));

    // --- a fresh JVM in which no initLib ever ran: every slot free
    rows.add(row("unbound.init", () -> CtApi.init(0, 1, 1))
        .raises(UnsatisfiedLinkError.class, "reference to CT_init is NULL").fresh());
    rows.add(row("unbound.close", () -> CtApi.close(0, 1))
        .raises(UnsatisfiedLinkError.class, "reference to CT_close is NULL").fresh());
    final byte[] unboundCommand = COMMAND.clone();
    rows.add(row("unbound.data", data(0, COMMAND.length, unboundCommand, 100, new byte[100]))
        .raises(UnsatisfiedLinkError.class, "reference to CT_data is NULL")
        .then(holds("command", unboundCommand, COMMAND)).fresh());
    rows.add(row("unbound.data.nullCommand", data(0, 4, null, 100, new byte[100]))
        .raises(NullPointerException.class).fresh());
    // The slot is checked before the response and before lenc.
    rows.add(row("unbound.data.nullResponse", data(0, 4, COMMAND.clone(), 100, null))
        .raises(UnsatisfiedLinkError.class, "reference to CT_data is NULL").fresh());
    rows.add(row("unbound.data.lencAboveCommand", data(0, COMMAND.length + 1, COMMAND.clone(), 100, new byte[100]))
        .raises(UnsatisfiedLinkError.class, "reference to CT_data is NULL").fresh());
    rows.add(row("unbound.data.index.2147483647", data(Integer.MAX_VALUE, 4, COMMAND.clone(), 100, new byte[100]))
        .raises(UnsatisfiedLinkError.class, "libParamIndex too large in CT_data").fresh());
    rows.add(row("unbound.init.index.-1", () -> CtApi.init(-1, 1, 1))
        .raises(UnsatisfiedLinkError.class, "libParamIndex too large in CT_init").fresh());
    for (final int index : new int[] {0, 49}) {
      rows.add(row("unbound.unloadLib." + index, () -> { CtApi.unloadLib(index); return null; })
          .raises(UnsatisfiedLinkError.class, "CT-API DLL index " + index + " could not be unloaded").fresh());
    }
    rows.add(row("unbound.unloadLib.index.-1", () -> { CtApi.unloadLib(-1); return null; })
        .raises(UnsatisfiedLinkError.class, "libParamIndex too large in unloadLib").fresh());
    rows.add(row("unbound.initLib.nullPath", () -> CtApi.initLib(null))
        .raises(NullPointerException.class)
        .then(() -> expect("slot of the first library, after the null path", 0, CtApi.initLib(fake().path)))
        .fresh());
    return rows;
  }

  /** The fresh rows, in a child JVM started by {@link CtApiBadInputTest}. */
  public static void main(String[] args) {
    CtApi.loadBridge();
    BadInput.runFresh(rows());
  }
}
