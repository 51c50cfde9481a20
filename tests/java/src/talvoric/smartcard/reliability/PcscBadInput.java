package talvoric.smartcard.reliability;

import static talvoric.smartcard.reliability.BadInput.expect;
import static talvoric.smartcard.reliability.BadInput.row;

import java.util.ArrayList;
import java.util.List;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.reliability.BadInput.Row;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The PC/SC bridge's bad-input table. Rows that are not fresh run with the full fake library
 * bound and reset ({@link #bind()}), so that its call counters tell whether the bridge called
 * the library at all. What each row expects:
 *
 * <ul>
 *   <li>a null string or array raises NullPointerException, with no PC/SC call; the out-arrays
 *       of SCardConnect, SCardReconnect and SCardStatus are checked right before the call,
 *       after the entry point, so an unbound bridge reports the link error first;
 *   <li>an empty out-value array: SCardConnect refuses it before connecting
 *       (ArrayIndexOutOfBoundsException, no connection); SCardReconnect and SCardStatus call the
 *       library and the JVM's index error of the write stays pending (SCardStatus writes the
 *       protocol before the state);
 *   <li>a protocol value with any of its upper 32 bits set is illegal for SCardTransmit (the
 *       ParseException "SCardTransmit illegal prot" with the low 32 bits as offset, nothing
 *       sent); where a protocol passes as a 32-bit value (SCardConnect, SCardReconnect) only
 *       its low half arrives;
 *   <li>before any initLib every call raises the link error of its entry point, the null
 *       checks that stand before the entry point's excepted.
 * </ul>
 */
final class PcscBadInput {
  private PcscBadInput() {}

  static final long CONTEXT = 0x1234;
  static final long CARD = 0x5678;
  static final long SENTINEL = 0x5A5A5A5A5A5A5A5AL;
  static final String READER = "Fake Reader 0";
  static final byte[] COMMAND = {0x00, (byte) 0xB0, 0x00, 0x00, 0x02};
  static final long CONTROL_CODE = 0x42000001;
  static final String CONTROL_MISSING =
      "SCardControl(132) cannot be called, because it is missing in the library. "
          + "This is an expected error on MacOS 10.4.";

  private static FakeLibrary fake;

  static synchronized FakeLibrary fake() {
    if (fake == null) fake = FakeLibrary.pcsc(TestPaths.fakePcsc());
    return fake;
  }

  /** Before each row that is not fresh: the full fake bound, its answers and counters reset. */
  static void bind() {
    Pcsc.loadBridge();
    Pcsc.initLib(fake().path);
    fake().reset();
  }

  static long rawProtocol() {
    return TestPaths.isWindows() ? 0x10000L : 4L;
  }

  static long[] sentinel(int length) {
    long[] array = new long[length];
    java.util.Arrays.fill(array, SENTINEL);
    return array;
  }

  static BadInput.Check noCall() {
    return () -> expect("PC/SC calls made", 0L, fake().get("calls.total"));
  }

  static BadInput.Check calls(final String function, final long count) {
    return () -> expect("calls of " + function, count, fake().get("calls." + function));
  }

  static BadInput.Check holds(final String what, final long[] array, final long... want) {
    return () -> expect(what, want, array);
  }

  static BadInput.Check unchanged(final byte[] array, final byte[] want) {
    return () -> expect("command array", want, array);
  }

  static String missing(String symbol) {
    return symbol + " missing in lib";
  }

  static List<Row> rows() {
    List<Row> rows = new ArrayList<>();
    final byte[] command = COMMAND.clone();

    // --- null strings and arrays, bridge bound
    rows.add(row("initLib.nullPath", () -> { Pcsc.initLib(null); return null; })
        .raises(NullPointerException.class)
        // The binding is as it was: the full fake still answers.
        .then(() -> expect("context after initLib(null)", CONTEXT, Pcsc.SCardEstablishContext())));
    final long[] connectNullReader = sentinel(1);
    rows.add(row("SCardConnect.nullReaderName", () -> Pcsc.SCardConnect(CONTEXT, null, 2, 3, connectNullReader))
        .raises(NullPointerException.class).then(noCall()).then(holds("active protocol", connectNullReader, SENTINEL)));
    rows.add(row("SCardConnect.nullActiveProtocol", () -> Pcsc.SCardConnect(CONTEXT, READER, 2, 3, null))
        .raises(NullPointerException.class).then(noCall()));
    rows.add(row("SCardReconnect.nullActiveProtocol", () -> { Pcsc.SCardReconnect(CARD, 2, 3, 1, null); return null; })
        .raises(NullPointerException.class).then(noCall()));
    rows.add(row("SCardTransmit.nullCommand", () -> Pcsc.SCardTransmit(CARD, 2, null))
        .raises(NullPointerException.class).then(noCall()));
    rows.add(row("SCardControl.nullCommand", () -> Pcsc.SCardControl(CARD, CONTROL_CODE, null))
        .raises(NullPointerException.class).then(noCall()));
    final long[] statusProtocol = sentinel(1);
    rows.add(row("SCardStatus.nullState", () -> Pcsc.SCardStatus(CARD, null, statusProtocol))
        .raises(NullPointerException.class).then(noCall()).then(holds("protocol", statusProtocol, SENTINEL)));
    final long[] statusState = sentinel(1);
    rows.add(row("SCardStatus.nullProtocol", () -> Pcsc.SCardStatus(CARD, statusState, null))
        .raises(NullPointerException.class).then(noCall()).then(holds("state", statusState, SENTINEL)));
    rows.add(row("SCardStatus.bothNull", () -> Pcsc.SCardStatus(CARD, null, null))
        .raises(NullPointerException.class).then(noCall()));

    // --- empty out-value arrays
    rows.add(row("SCardConnect.emptyActiveProtocol", () -> Pcsc.SCardConnect(CONTEXT, READER, 2, 3, new long[0]))
        .raises(ArrayIndexOutOfBoundsException.class).then(noCall()));
    rows.add(row("SCardReconnect.emptyActiveProtocol", () -> { Pcsc.SCardReconnect(CARD, 2, 3, 1, new long[0]); return null; })
        .raises(ArrayIndexOutOfBoundsException.class).then(calls("SCardReconnect", 1)));
    final long[] protocolBeforeState = sentinel(1);
    rows.add(row("SCardStatus.emptyState", () -> Pcsc.SCardStatus(CARD, new long[0], protocolBeforeState))
        .raises(ArrayIndexOutOfBoundsException.class).then(calls("SCardStatus", 1))
        .then(holds("protocol, written before the state", protocolBeforeState, 2)));
    final long[] stateAfterProtocol = sentinel(1);
    rows.add(row("SCardStatus.emptyProtocol", () -> Pcsc.SCardStatus(CARD, stateAfterProtocol, new long[0]))
        .raises(ArrayIndexOutOfBoundsException.class).then(calls("SCardStatus", 1))
        .then(holds("state, not reached", stateAfterProtocol, SENTINEL)));
    rows.add(row("SCardStatus.bothEmpty", () -> Pcsc.SCardStatus(CARD, new long[0], new long[0]))
        .raises(ArrayIndexOutOfBoundsException.class).then(calls("SCardStatus", 1)));
    // Longer out-arrays: only element 0 is written.
    final long[] longActive = sentinel(3);
    rows.add(row("SCardConnect.longActiveProtocol", () -> Pcsc.SCardConnect(CONTEXT, READER, 2, 3, longActive))
        .returns(CARD).then(holds("active protocol", longActive, 2, SENTINEL, SENTINEL)));

    // --- empty command arrays are sent with length 0
    rows.add(row("SCardTransmit.emptyCommand", () -> Pcsc.SCardTransmit(CARD, 2, new byte[0]))
        .returns(new byte[] {(byte) 0x90, 0x00}).then(() -> expect("sent length", 0L, fake().get("in.sendLen"))));
    rows.add(row("SCardControl.emptyCommand", () -> Pcsc.SCardControl(CARD, CONTROL_CODE, new byte[0]))
        .returns(new byte[0]).then(() -> expect("sent length", 0L, fake().get("in.sendLen"))));

    // --- protocol values with high bits
    long raw = rawProtocol();
    long[][] illegal = {
      {0x100000001L, 1}, {0x100000002L, 2}, {raw | 0xFFFFFFFF00000000L, raw}, {Long.MIN_VALUE | 2, 2},
      {-1L, -1}, {0x80000002L, 0x80000002}, {Integer.MIN_VALUE, Integer.MIN_VALUE},
    };
    for (final long[] p : illegal) {
      rows.add(row("SCardTransmit.protocol." + Long.toHexString(p[0]), () -> Pcsc.SCardTransmit(CARD, p[0], command))
          .parseException("SCardTransmit illegal prot", (int) p[1]).then(noCall()).then(unchanged(command, COMMAND)));
    }
    final long[] connectActive = sentinel(1);
    rows.add(row("SCardConnect.protocolsHighHalf",
            () -> Pcsc.SCardConnect(CONTEXT, READER, 0x7FFFFFFF00000002L, 0xFFFFFFFF00000003L, connectActive))
        .returns(CARD)
        .then(() -> expect("share mode received", 2L, fake().get("in.shareMode")))
        .then(() -> expect("preferred protocols received", 3L, fake().get("in.preferredProtocols")))
        .then(holds("active protocol", connectActive, 2)));
    final long[] reconnectActive = sentinel(1);
    rows.add(row("SCardReconnect.protocolsHighHalf",
            () -> { Pcsc.SCardReconnect(CARD, 0x100000002L, Long.MIN_VALUE | 1, 0xFFFFFFFF00000001L, reconnectActive); return null; })
        .returns(null)
        .then(() -> expect("preferred protocols received", 1L, fake().get("in.preferredProtocols")))
        .then(() -> expect("initialization received", 1L, fake().get("in.initialization")))
        .then(holds("active protocol", reconnectActive, 2)));

    // --- before any initLib (a child JVM): the link error of the entry point, or the null
    // check that stands before it
    rows.add(row("unbound.initLib.nullPath", () -> { Pcsc.initLib(null); return null; })
        .raises(NullPointerException.class).fresh());
    rows.add(row("unbound.SCardEstablishContext", Pcsc::SCardEstablishContext)
        .raises(UnsatisfiedLinkError.class, missing("SCardEstablishContext")).fresh());
    rows.add(row("unbound.SCardReleaseContext", () -> { Pcsc.SCardReleaseContext(CONTEXT); return null; })
        .raises(UnsatisfiedLinkError.class, missing("SCardReleaseContext")).fresh());
    rows.add(row("unbound.SCardListReaders", () -> Pcsc.SCardListReaders(CONTEXT))
        .raises(UnsatisfiedLinkError.class, missing("SCardListReaders")).fresh());
    rows.add(row("unbound.SCardConnect", () -> Pcsc.SCardConnect(CONTEXT, READER, 2, 3, new long[1]))
        .raises(UnsatisfiedLinkError.class, missing("SCardConnect")).fresh());
    rows.add(row("unbound.SCardConnect.nullReaderName", () -> Pcsc.SCardConnect(CONTEXT, null, 2, 3, new long[1]))
        .raises(NullPointerException.class).fresh());
    rows.add(row("unbound.SCardConnect.nullActiveProtocol", () -> Pcsc.SCardConnect(CONTEXT, READER, 2, 3, null))
        .raises(UnsatisfiedLinkError.class, missing("SCardConnect")).fresh());
    rows.add(row("unbound.SCardConnect.emptyActiveProtocol", () -> Pcsc.SCardConnect(CONTEXT, READER, 2, 3, new long[0]))
        .raises(UnsatisfiedLinkError.class, missing("SCardConnect")).fresh());
    rows.add(row("unbound.SCardReconnect.nullActiveProtocol", () -> { Pcsc.SCardReconnect(CARD, 2, 3, 1, null); return null; })
        .raises(UnsatisfiedLinkError.class, missing("SCardReconnect")).fresh());
    rows.add(row("unbound.SCardDisconnect", () -> { Pcsc.SCardDisconnect(CARD, 0); return null; })
        .raises(UnsatisfiedLinkError.class, missing("SCardDisconnect")).fresh());
    rows.add(row("unbound.SCardBeginTransaction", () -> { Pcsc.SCardBeginTransaction(CARD); return null; })
        .raises(UnsatisfiedLinkError.class, missing("SCardBeginTransaction")).fresh());
    rows.add(row("unbound.SCardEndTransaction", () -> { Pcsc.SCardEndTransaction(CARD, 0); return null; })
        .raises(UnsatisfiedLinkError.class, missing("SCardEndTransaction")).fresh());
    rows.add(row("unbound.SCardTransmit", () -> Pcsc.SCardTransmit(CARD, 2, command))
        .raises(UnsatisfiedLinkError.class, missing("SCardTransmit")).then(unchanged(command, COMMAND)).fresh());
    // An unbound TRANSMIT is reported before the protocol is looked at.
    rows.add(row("unbound.SCardTransmit.protocolHighBits", () -> Pcsc.SCardTransmit(CARD, 0x100000002L, command))
        .raises(UnsatisfiedLinkError.class, missing("SCardTransmit")).fresh());
    rows.add(row("unbound.SCardTransmit.nullCommand", () -> Pcsc.SCardTransmit(CARD, 2, null))
        .raises(NullPointerException.class).fresh());
    rows.add(row("unbound.SCardControl", () -> Pcsc.SCardControl(CARD, CONTROL_CODE, command))
        .raises(UnsatisfiedLinkError.class, CONTROL_MISSING).fresh());
    // CONTROL is checked before the array is touched.
    rows.add(row("unbound.SCardControl.nullCommand", () -> Pcsc.SCardControl(CARD, CONTROL_CODE, null))
        .raises(UnsatisfiedLinkError.class, CONTROL_MISSING).fresh());
    final long[] unboundState = sentinel(1);
    final long[] unboundProtocol = sentinel(1);
    rows.add(row("unbound.SCardStatus", () -> Pcsc.SCardStatus(CARD, unboundState, unboundProtocol))
        .raises(UnsatisfiedLinkError.class, missing("SCardStatus"))
        .then(holds("state", unboundState, SENTINEL)).then(holds("protocol", unboundProtocol, SENTINEL)).fresh());
    rows.add(row("unbound.SCardStatus.nullArrays", () -> Pcsc.SCardStatus(CARD, null, null))
        .raises(UnsatisfiedLinkError.class, missing("SCardStatus")).fresh());
    rows.add(row("unbound.SCardStatus.emptyArrays", () -> Pcsc.SCardStatus(CARD, new long[0], new long[0]))
        .raises(UnsatisfiedLinkError.class, missing("SCardStatus")).fresh());
    return rows;
  }

  /** The fresh rows, in a child JVM started by {@link PcscBadInputTest}. */
  public static void main(String[] args) {
    Pcsc.loadBridge();
    BadInput.runFresh(rows());
  }
}
