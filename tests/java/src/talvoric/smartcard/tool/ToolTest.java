package talvoric.smartcard.tool;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.provider.DroppedCards;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The tool in this JVM against the fake PC/SC library, for what the virtual card cannot show:
 * the share modes and protocols that reach SCardConnect, the order of the calls around a
 * transaction, every PC/SC code's report, responses of odd lengths, control replies, and that
 * a malformed input makes no PC/SC call at all. The tool against the real stack and the jar's
 * loader are tested by tests/tool/.
 */
@ExtendWith(DroppedCards.class)
class ToolTest {
  private static final String READER = "Fake Reader 0";
  private static final long RAW = TestPaths.isWindows() ? 0x10000 : 4;

  private FakeLibrary fake;

  @BeforeEach
  void resetFake() {
    fake = FakeLibrary.pcsc(TestPaths.fakePcsc()).reset();
    // The tool binds through PcscLibrary, which binds once per JVM; the bridge tests of this
    // JVM bind other variants directly, so the full fake is bound again here.
    talvoric.smartcard.pcsc.Pcsc.loadBridge();
    talvoric.smartcard.pcsc.Pcsc.initLib(fake.path);
  }

  /** One run of the tool: exit status and both streams. */
  static final class Result {
    final int status;
    final String out;
    final String err;

    Result(int status, String out, String err) {
      this.status = status;
      this.out = out;
      this.err = err;
    }
  }

  private Result tool(InputStream in, String... args) {
    return tool(in, new ByteArrayOutputStream(), args);
  }

  /** The tool with its results written to {@code out}; Result.out holds them when out is a ByteArrayOutputStream. */
  private Result tool(InputStream in, OutputStream out, String... args) {
    List<String> all = new ArrayList<>(Arrays.asList("--lib", fake.path));
    all.addAll(Arrays.asList(args));
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    int status;
    try (PrintStream e = new PrintStream(err, true, "UTF-8")) {
      status = Main.run(all.toArray(new String[0]), in, out, e);
    } catch (IOException e) {
      throw new AssertionError(e);
    }
    String results = out instanceof ByteArrayOutputStream
        ? new String(((ByteArrayOutputStream) out).toByteArray(), Output.standardCharset()) : "";
    return new Result(status, results, new String(err.toByteArray(), StandardCharsets.UTF_8));
  }

  private Result tool(String... args) {
    return tool(new ByteArrayInputStream(new byte[0]), args);
  }

  private static byte[] hex(String s) {
    byte[] b = new byte[s.length() / 2];
    for (int i = 0; i < b.length; i++) b[i] = (byte) Integer.parseInt(s.substring(2 * i, 2 * i + 2), 16);
    return b;
  }

  private List<String> calls() {
    return Arrays.asList(fake.getString("log").split("\n"));
  }

  /** The error line, and that it is the only line. */
  private static void assertError(Result r, int status, String line) {
    assertAll(
        () -> assertEquals(status, r.status, "exit status; stderr: " + r.err),
        () -> assertEquals("error: " + line + System.lineSeparator(), r.err));
  }

  static Stream<Arguments> connections() {
    return Stream.of(
        Arguments.of("status", new String[] {}, 2L, 3L),
        Arguments.of("status", new String[] {"--share", "exclusive"}, 1L, 3L),
        Arguments.of("status", new String[] {"--share", "direct"}, 3L, 0L),
        Arguments.of("status", new String[] {"--share", "direct", "--protocol", "any"}, 3L, 3L),
        Arguments.of("status", new String[] {"--protocol", "t0"}, 2L, 1L),
        Arguments.of("status", new String[] {"--protocol=T1"}, 2L, 2L),
        Arguments.of("status", new String[] {"--protocol", "raw"}, 2L, RAW),
        Arguments.of("control", new String[] {}, 3L, 0L),
        Arguments.of("control", new String[] {"--share", "shared"}, 2L, 3L));
  }

  @ParameterizedTest(name = "{0} {1}")
  @MethodSource("connections")
  void optionsChooseShareModeAndProtocols(String command, String[] options, long share, long protocols) {
    List<String> args = new ArrayList<>(Arrays.asList(options));
    args.add(command);
    args.add(READER);
    if (command.equals("control")) args.add("1");
    Result r = tool(args.toArray(new String[0]));
    assertAll(
        () -> assertEquals(0, r.status, r.err),
        () -> assertEquals(READER, fake.getString("in.reader")),
        () -> assertEquals(share, fake.get("in.shareMode")),
        () -> assertEquals(protocols, fake.get("in.preferredProtocols")));
  }

  @Test
  void transactionWrapsTheExchangeAndEverythingIsClosed() {
    fake.set("out.activeProtocol", 1);
    Result r = tool("--transaction", "send", READER, "00A4000C023F00", "0084000008");
    assertEquals(0, r.status, r.err);
    assertEquals(Arrays.asList("SCardEstablishContext", "SCardConnect", "SCardBeginTransaction", "SCardTransmit",
        "SCardTransmit", "SCardEndTransaction", "SCardDisconnect", "SCardReleaseContext"), calls());
    assertAll(
        () -> assertEquals(0, fake.get("in.disposition"), "the card is left as it is"),
        () -> assertEquals(1, fake.get("in.sendPciProtocol"), "sent with the active protocol T=0"),
        () -> assertArrayEquals(hex("0084000008"), fake.getBytes("in.send")));

    fake.reset();
    assertEquals(0, tool("send", READER, "00A4000C023F00").status);
    assertEquals(Arrays.asList("SCardEstablishContext", "SCardConnect", "SCardTransmit", "SCardDisconnect",
        "SCardReleaseContext"), calls());
  }

  static Stream<Arguments> failures() {
    String[] send = {"send", READER, "00A4000C023F00"};
    String[] sendInTransaction = {"--transaction", "send", READER, "00A4000C023F00"};
    String[] control = {"control", READER, "ctl:1"};
    String at = "'Fake Reader 0': ";
    return Stream.of(
        Arguments.of("rv.SCardEstablishContext", 0x8010001DL, new String[] {"list"},
            "SCardEstablishContext: SCARD_E_NO_SERVICE (0x8010001D): the PC/SC service is not running"),
        Arguments.of("rv.SCardListReaders.fill", 0x8010001EL, new String[] {"list"},
            "SCardListReaders: SCARD_E_SERVICE_STOPPED (0x8010001E): the PC/SC service has shut down"),
        Arguments.of("rv.SCardConnect", 0x8010000CL, new String[] {"status", READER},
            "SCardConnect " + at + "SCARD_E_NO_SMARTCARD (0x8010000C): no card in the reader"),
        Arguments.of("rv.SCardConnect", 0x80100009L, send,
            "SCardConnect " + at + "SCARD_E_UNKNOWN_READER (0x80100009): no reader of this name"),
        Arguments.of("rv.SCardConnect", 0x12345678L, send, "SCardConnect " + at + "unknown PC/SC code (0x12345678)"),
        Arguments.of("rv.SCardConnect", 0x8010000FL, send,
            "SCardConnect " + at + "SCARD_E_PROTO_MISMATCH (0x8010000F): the card does not speak the requested "
                + "protocols (if an earlier connection used --protocol raw, reset the card: --protocol raw "
                + "--disposition reset status 'Fake Reader 0')"),
        Arguments.of("rv.SCardStatus", 0x80100068L, new String[] {"status", READER},
            "SCardStatus " + at + "SCARD_W_RESET_CARD (0x80100068): the card has been reset"),
        Arguments.of("rv.SCardTransmit", 0x80100069L, sendInTransaction,
            "SCardTransmit " + at + "SCARD_W_REMOVED_CARD (0x80100069): the card has been removed"),
        // Each code's meaning for the call that returned it.
        Arguments.of("rv.SCardTransmit", 0x80100016L, send,
            "SCardTransmit " + at + "SCARD_E_NOT_TRANSACTED (0x80100016): the card or the reader stopped answering"),
        Arguments.of("rv.SCardTransmit", 0x80100008L, send,
            "SCardTransmit " + at + "SCARD_E_INSUFFICIENT_BUFFER (0x80100008): the response is longer than the "
                + "65538 bytes received, or the command too long"),
        Arguments.of("rv.SCardControl", 0x80100016L, control,
            "SCardControl " + at + "SCARD_E_NOT_TRANSACTED (0x80100016): the reader stopped answering or refused "
                + "the control code"),
        Arguments.of("rv.SCardEndTransaction", 0x80100016L, sendInTransaction,
            "SCardEndTransaction " + at + "SCARD_E_NOT_TRANSACTED (0x80100016): no transaction to end"),
        Arguments.of("rv.SCardBeginTransaction", 0x8010000BL, sendInTransaction,
            "SCardBeginTransaction " + at + "SCARD_E_SHARING_VIOLATION (0x8010000B): other connections to the card "
                + "stand in the way"),
        Arguments.of("rv.SCardDisconnect", 0x80100003L, send,
            "SCardDisconnect " + at + "SCARD_E_INVALID_HANDLE (0x80100003): the handle is not valid"),
        Arguments.of("rv.SCardReleaseContext", 0x80100003L, new String[] {"list"},
            "SCardReleaseContext: SCARD_E_INVALID_HANDLE (0x80100003): the handle is not valid"),
        Arguments.of("rv.SCardControl", 0x8010001FL, control,
            TestPaths.isWindows()
                ? "SCardControl " + at + "SCARD_E_UNEXPECTED (0x8010001F): an unexpected card error"
                : "SCardControl " + at + "SCARD_E_UNSUPPORTED_FEATURE (0x8010001F): the feature is not supported"));
  }

  /** Each failure is one line with the code's name and value; what was opened is closed. */
  @ParameterizedTest(name = "{0}={1}")
  @MethodSource("failures")
  void pcscFailuresAreOneLineAndCloseWhatWasOpened(String key, long code, String[] args, String message) {
    fake.set(key, code);
    Result r = tool(args);
    assertError(r, 1, message);
    long established = fake.get("calls.SCardEstablishContext") - (key.equals("rv.SCardEstablishContext") ? 1 : 0);
    long connected = fake.get("calls.SCardConnect") - (key.equals("rv.SCardConnect") ? 1 : 0);
    assertAll(
        () -> assertEquals(established, fake.get("calls.SCardReleaseContext"), "contexts released"),
        () -> assertEquals(connected, fake.get("calls.SCardDisconnect"), "cards disconnected"),
        () -> assertEquals(fake.get("calls.SCardBeginTransaction") - (key.equals("rv.SCardBeginTransaction") ? 1 : 0),
            fake.get("calls.SCardEndTransaction"), "transactions ended"));
  }

  @Test
  void noReaderIsAnEmptyListNotAnError() {
    fake.set("rv.SCardListReaders.query", 0x8010002EL);
    fake.set("rv.SCardListReaders.fill", 0x8010002EL);
    Result r = tool("list");
    assertAll(
        () -> assertEquals(0, r.status, r.err),
        () -> assertEquals("", r.out),
        () -> assertEquals("", r.err),
        () -> assertEquals(1, fake.get("calls.SCardReleaseContext")));
  }

  @Test
  void theFirstFailureIsTheOneReported() {
    fake.set("rv.SCardTransmit", 0x80100069L).set("rv.SCardEndTransaction", 0x80100069L)
        .set("rv.SCardDisconnect", 0x80100003L).set("rv.SCardReleaseContext", 0x80100003L);
    Result r = tool("--transaction", "send", READER, "00A4000C023F00", "0084000008");
    assertError(r, 1, "SCardTransmit 'Fake Reader 0': SCARD_W_REMOVED_CARD (0x80100069): the card has been removed");
    assertEquals("> 00A4000C023F00" + System.lineSeparator(), r.out);
    assertEquals(1, fake.get("calls.SCardTransmit"), "nothing is sent after the failure");
  }

  /** A queue of transmit answers for the fake: each a 4-byte code and a 2-byte length, then the bytes. */
  private static byte[] answers(long[] codes, String... responses) {
    ByteArrayOutputStream queue = new ByteArrayOutputStream();
    for (int i = 0; i < codes.length; i++) {
      byte[] response = hex(responses[i]);
      for (int shift = 24; shift >= 0; shift -= 8) queue.write((int) (codes[i] >> shift));
      queue.write(response.length >> 8);
      queue.write(response.length);
      queue.write(response, 0, response.length);
    }
    return queue.toByteArray();
  }

  /** A transmit that fails in a script names the file and line, the call and the reader. */
  @Test
  void aFailureInAScriptNamesItsLine(@TempDir Path dir) throws IOException {
    String failed = "SCardTransmit 'Fake Reader 0': SCARD_E_NOT_TRANSACTED (0x80100016): the card or the reader "
        + "stopped answering";
    byte[] queue = answers(new long[] {0, 0x80100016L}, "9000", "");
    Path script = dir.resolve("session.apdu");
    Files.write(script, Arrays.asList("# two", "00A4000C023F00", "", "0084000008", "0084000008"), StandardCharsets.UTF_8);
    fake.setBytes("out.recvQueue", queue);
    assertError(tool("script", READER, script.toString()), 1, script + ":4: " + failed);
    assertEquals(2, fake.get("calls.SCardTransmit"));

    fake.reset().setBytes("out.recvQueue", queue);
    assertError(tool(new ByteArrayInputStream(Files.readAllBytes(script)), "script", READER, "-"), 1,
        "<stdin>:4: " + failed);
    assertEquals(2, fake.get("calls.SCardTransmit"));
  }

  @Test
  void anActiveProtocolThatCannotTransmitIsReportedWithoutCallingTransmit() {
    fake.set("out.activeProtocol", 0);
    Result r = tool("send", READER, "00A4000C023F00");
    assertError(r, 1, "the connection has no protocol to send APDUs with (active protocol 0x00000000); "
        + "connect with --share shared or exclusive");
    assertEquals(0, fake.get("calls.SCardTransmit"));
    assertEquals(1, fake.get("calls.SCardDisconnect"));
  }

  @Test
  void statusShowsAtrStateAndProtocol() {
    fake.set("out.state", 0x00050034L).set("out.protocol", 1);
    Result r = tool("status", READER);
    assertEquals(0, r.status, r.err);
    String n = System.lineSeparator();
    // pcsc-lite's upper 16 bits count card events: no part of the card's state.
    assertEquals("reader: Fake Reader 0" + n + "atr: 3B951381018073FF01000B" + n
        + (TestPaths.isWindows() ? "state: 0x50034" : "state: 0x0034 (present, powered, negotiable)") + n
        + "protocol: T=0" + n, r.out);

    fake.reset().setBytes("out.atr", new byte[0]).set("out.state", TestPaths.isWindows() ? 1 : 2).set("out.protocol", 0);
    r = tool("--share", "direct", "status", READER);
    assertEquals("reader: Fake Reader 0" + n + "atr: (none)" + n
        + (TestPaths.isWindows() ? "state: 0x0001 (absent)" : "state: 0x0002 (absent)") + n
        + "protocol: undefined" + n, r.out);
  }

  @Test
  void readerNamesAreDecodedAndConnectAgain() {
    byte[] readers = "Lecteur \u00e9\u0000Second\u0000\u0000".getBytes(StandardCharsets.UTF_8);
    fake.setBytes("out.readers", readers);
    Result r = tool("list");
    String n = System.lineSeparator();
    // As standard output's charset gives it.
    String expected = "Lecteur \u00e9" + n + "Second" + n;
    assertEquals(new String(expected.getBytes(Output.standardCharset()), Output.standardCharset()), r.out);

    assertEquals(0, tool("status", "Lecteur \u00e9").status);
    assertArrayEquals("Lecteur \u00e9".getBytes(StandardCharsets.UTF_8), fake.getBytes("in.reader"));
  }

  /**
   * A reader's name is printed with its control and invisible formatting characters escaped,
   * as error messages write them: a newline does not make two lines, an escape sequence does
   * not reach the terminal. The name as the library gave it still connects.
   */
  @Test
  void readerNamesThatDoNotPrintAreEscapedInEveryLine() {
    String[][] names = {
      {"Two\nLines", "Two\\u000ALines"},
      {"Clear \u001b[2J", "Clear \\u001B[2J"},
      {"Turned \u202Eabc", "Turned \\u202Eabc"},
    };
    StringBuilder readers = new StringBuilder();
    StringBuilder listed = new StringBuilder();
    String n = System.lineSeparator();
    for (String[] name : names) {
      readers.append(name[0]).append('\0');
      listed.append(name[1]).append(n);
    }
    fake.setBytes("out.readers", readers.append('\0').toString().getBytes(StandardCharsets.UTF_8));
    Result r = tool("list");
    assertEquals(0, r.status, r.err);
    assertEquals(listed.toString(), r.out);
    for (String[] name : names) {
      r = tool("status", name[0]);
      assertEquals(0, r.status, r.err);
      assertTrue(r.out.startsWith("reader: " + name[1] + n + "atr: "), r.out);
      assertArrayEquals(name[0].getBytes(StandardCharsets.UTF_8), fake.getBytes("in.reader"));
      r = tool("wait", name[0], "present");
      assertEquals(0, r.status, r.err);
      assertEquals(name[1] + ": card present" + n, r.out);
    }
  }

  static Stream<Arguments> controlCodes() {
    long ctl3400 = TestPaths.isWindows() ? 0x00313520L : 0x42000D48L;
    return Stream.of(
        Arguments.of("ctl:3400", ctl3400),
        Arguments.of("0x42000D48", 0x42000D48L),
        Arguments.of("1107299656", 0x42000D48L),
        Arguments.of("0xFFFFFFFF", 0xFFFFFFFFL));
  }

  @ParameterizedTest(name = "code {0}")
  @MethodSource("controlCodes")
  void controlSendsItsCodeAndDataAndPrintsTheReply(String code, long value) {
    fake.setBytes("out.control", hex("0A0B0C"));
    Result r = tool("control", READER, code, "0102");
    String n = System.lineSeparator();
    assertEquals(0, r.status, r.err);
    assertEquals(String.format("> control 0x%08X 0102", value) + n + "< 0A0B0C" + n, r.out);
    assertEquals(value, fake.get("in.controlCode"));
    assertArrayEquals(hex("0102"), fake.getBytes("in.send"));

    fake.reset();
    r = tool("control", READER, code);
    assertEquals(String.format("> control 0x%08X", value) + n + "< (empty)" + n, r.out);
    assertEquals(0, fake.get("in.sendLen"));
  }

  @Test
  void scriptsSkipCommentsAndBlankLines(@TempDir Path dir) throws IOException {
    Path script = dir.resolve("session.apdu");
    Files.write(script, Arrays.asList("# select, then a challenge", "", "  00 A4 00 0C 02 3F 00  # MF", "\t",
        "0084000008"), StandardCharsets.UTF_8);
    String n = System.lineSeparator();
    String expected = "> 00A4000C023F00" + n + "< 9000  (SW 9000)" + n + "> 0084000008" + n + "< 9000  (SW 9000)" + n;
    Result r = tool("script", READER, script.toString());
    assertEquals(0, r.status, r.err);
    assertEquals(expected, r.out);
    assertEquals(2, fake.get("calls.SCardTransmit"));

    fake.reset();
    byte[] stdin = Files.readAllBytes(script);
    r = tool(new ByteArrayInputStream(stdin), "script", READER, "-");
    assertEquals(0, r.status, r.err);
    assertEquals(expected, r.out);
  }

  @Test
  void aBadLineOnStandardInputStopsThereAndClosesTheCard() {
    byte[] stdin = "00A4000C023F00\n00 ZZ\n0084000008\n".getBytes(StandardCharsets.UTF_8);
    Result r = tool(new ByteArrayInputStream(stdin), "--transaction", "script", READER, "-");
    assertError(r, 2, "<stdin>:2: invalid APDU hex '00 ZZ': 'Z' is not a hex digit");
    assertEquals(1, fake.get("calls.SCardTransmit"));
    assertEquals(1, fake.get("calls.SCardEndTransaction"));
    assertEquals(1, fake.get("calls.SCardDisconnect"));
  }

  static Stream<Arguments> malformed() {
    return Stream.of(
        Arguments.of(new String[] {"send", READER, "0G"}, "invalid APDU hex '0G': 'G' is not a hex digit"),
        Arguments.of(new String[] {"send", READER, "00A4000C", "0G"}, "invalid APDU hex '0G': 'G' is not a hex digit"),
        Arguments.of(new String[] {"send", READER, "00A4000"}, "invalid APDU hex '00A4000': odd number of hex digits (7)"),
        Arguments.of(new String[] {"send", READER, "00A4"},
            "invalid APDU '00A4': an APDU has at least 4 bytes (CLA INS P1 P2), this one 2"),
        Arguments.of(new String[] {"send", READER, " "}, "invalid APDU ' ': no bytes"),
        Arguments.of(new String[] {"send", READER, "00\u001b[31m"},
            "invalid APDU hex '00\\u001B[31m': U+001B is not a hex digit"),
        // A character beyond the BMP is named as itself, a lone surrogate by its number.
        Arguments.of(new String[] {"send", READER, "00\uD83D\uDE00"},
            "invalid APDU hex '00\uD83D\uDE00': '\uD83D\uDE00' is not a hex digit"),
        Arguments.of(new String[] {"send", READER, "00\uD800"}, "invalid APDU hex '00\\uD800': U+D800 is not a hex digit"),
        Arguments.of(new String[] {"send", READER}, "send: missing arguments (usage: send <reader> <apdu-hex>...)"),
        Arguments.of(new String[] {"status"}, "status: missing arguments (usage: status <reader>)"),
        Arguments.of(new String[] {"list", "extra"}, "list: too many arguments (usage: list)"),
        Arguments.of(new String[] {"frobnicate"}, "unknown command 'frobnicate' (see --help)"),
        Arguments.of(new String[] {}, "no command given (see --help)"),
        Arguments.of(new String[] {"--verbose", "list"}, "unknown option '--verbose' (see --help)"),
        Arguments.of(new String[] {"--share", "public", "status", READER},
            "unknown --share value 'public' (shared, exclusive, direct)"),
        Arguments.of(new String[] {"--protocol", "t2", "status", READER},
            "unknown --protocol value 't2' (t0, t1, any, raw)"),
        Arguments.of(new String[] {"status", READER, "--bridge"}, "--bridge needs a value"),
        Arguments.of(new String[] {"--transaction=yes", "list"}, "--transaction takes no value"),
        Arguments.of(new String[] {"--version=1"}, "--version takes no value"),
        // Each command takes only the options it uses.
        Arguments.of(new String[] {"--transaction", "list"}, "list takes no --transaction (see 'list --help')"),
        Arguments.of(new String[] {"list", "--share", "direct"}, "list takes no --share (see 'list --help')"),
        Arguments.of(new String[] {"--timeout", "2", "info"}, "info takes no --timeout (see 'info --help')"),
        Arguments.of(new String[] {"--disposition", "reset", "info"}, "info takes no --disposition (see 'info --help')"),
        Arguments.of(new String[] {"--lib", "", "list"}, "--lib needs a non-empty value"),
        Arguments.of(new String[] {"--bridge=", "list"}, "--bridge needs a non-empty value"),
        Arguments.of(new String[] {"--output", "", "list"}, "--output needs a non-empty value"),
        Arguments.of(new String[] {"--timeout", "0", "list"},
            "invalid --timeout value '0': seconds, more than 0 and at most 1000000"),
        Arguments.of(new String[] {"--timeout", "-1", "list"},
            "invalid --timeout value '-1': seconds, more than 0 and at most 1000000"),
        Arguments.of(new String[] {"--timeout=1e3", "list"},
            "invalid --timeout value '1e3': seconds, more than 0 and at most 1000000"),
        Arguments.of(new String[] {"--timeout", "1000001", "list"},
            "invalid --timeout value '1000001': seconds, more than 0 and at most 1000000"),
        Arguments.of(new String[] {"--disposition", "keep", "status", READER},
            "unknown --disposition value 'keep' (leave, reset, unpower, eject)"),
        Arguments.of(new String[] {"control", READER, "x1"}, "invalid control code 'x1': not a number"),
        Arguments.of(new String[] {"control", READER, "0x100000000"}, "invalid control code '0x100000000': not a 32-bit value"),
        Arguments.of(new String[] {"control", READER, "ctl:4096"}, "invalid control code 'ctl:4096': ctl:N takes 0 to 4095"),
        Arguments.of(new String[] {"control", READER, "1", "0G"}, "invalid control data hex '0G': 'G' is not a hex digit"),
        Arguments.of(new String[] {"help", "frobnicate"}, "unknown command 'frobnicate' (see --help)"));
  }

  /** Malformed input is a usage error (2) found before any PC/SC call. */
  @ParameterizedTest(name = "{0}")
  @MethodSource("malformed")
  void malformedInputMakesNoPcscCall(String[] args, String message) {
    Result r = tool(args);
    assertError(r, 2, message);
    assertEquals("", r.out);
    assertEquals(0, fake.get("calls.total"));
  }

  private static String repeat(String s, int times) {
    StringBuilder b = new StringBuilder(s.length() * times);
    for (int i = 0; i < times; i++) b.append(s);
    return b.toString();
  }

  static Stream<Arguments> wellFormedApdus() {
    String data255 = repeat("AB", 255);
    String data65535 = repeat("CD", 65535);
    return Stream.of(
        Arguments.of("case 1", "00A4000C"),
        Arguments.of("case 2S", "0084000008"),
        Arguments.of("case 2S, Le 00 (256)", "00B0000000"),
        Arguments.of("case 3S", "00A4000C023F00"),
        Arguments.of("case 3S, 255 data bytes", "00D60000FF" + data255),
        Arguments.of("case 4S", "00A40000023F0000"),
        Arguments.of("case 4S, 255 data bytes", "00D60000FF" + data255 + "00"),
        Arguments.of("case 2E", "00B0000000FFFF"),
        Arguments.of("case 2E, Le 0000 (65536)", "00B00000000000"),
        Arguments.of("case 3E", "00D60000000003010203"),
        Arguments.of("case 3E, 256 data bytes", "00D60000000100" + data255 + "EF"),
        Arguments.of("case 4E", "00D600000000030102030000"),
        Arguments.of("case 3E, 65535 data bytes", "00D6000000FFFF" + data65535),
        Arguments.of("case 4E, 65535 data bytes: the longest", "00D6000000FFFF" + data65535 + "0000"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("wellFormedApdus")
  void everyApduCaseIsSentAsGiven(String name, String apdu) {
    Result r = tool("send", READER, apdu);
    assertEquals(0, r.status, r.err);
    assertArrayEquals(hex(apdu), fake.getBytes("in.send"));
  }

  static Stream<Arguments> malformedApdus() {
    String longest = "00D6000000FFFF" + repeat("CD", 65535) + "0000";
    String tooLong = longest + "00";
    String far = repeat("00", 70000);
    return Stream.of(
        Arguments.of("00A4000C033F00", "invalid APDU '00A4000C033F00': Lc 03 announces 3 data bytes, but 2 bytes "
            + "follow it (3, or 4 with Le)"),
        Arguments.of("00A4000C023F000000", "invalid APDU '00A4000C023F000000': Lc 02 announces 2 data bytes, but 4 "
            + "bytes follow it (2, or 3 with Le)"),
        Arguments.of("00B0000000FF", "invalid APDU '00B0000000FF': 00 after the header starts an extended length of "
            + "3 bytes, but only 2 bytes follow the header"),
        Arguments.of("00D60000000000AA", "invalid APDU '00D60000000000AA': extended Lc 0000 announces no data, but "
            + "1 byte follows it"),
        Arguments.of("00D6000000000301", "invalid APDU '00D6000000000301': extended Lc 0003 announces 3 data bytes, "
            + "but 1 byte follows it (3, or 5 with Le)"),
        Arguments.of("00D6000000000301020300", "invalid APDU '00D6000000000301020300': extended Lc 0003 announces 3 "
            + "data bytes, but 4 bytes follow it (3, or 5 with Le)"),
        // Messages quote only the start of a long APDU.
        Arguments.of(tooLong, "invalid APDU '" + tooLong.substring(0, 32) + "...' (" + tooLong.length()
            + " characters): 65545 bytes, more than the 65544 of the longest APDU (case 4E)"),
        Arguments.of(far, "invalid APDU '" + far.substring(0, 32) + "...' (140000 characters): 70000 bytes, more "
            + "than the 65544 of the longest APDU (case 4E)"));
  }

  /** An APDU whose lengths disagree is a usage error found before any PC/SC call. */
  @ParameterizedTest(name = "{0}")
  @MethodSource("malformedApdus")
  void apduLengthsAreCheckedBeforeAnythingIsSent(String apdu, String message) {
    Result r = tool("send", READER, "00A4000C023F00", apdu);
    assertError(r, 2, message);
    assertEquals(0, fake.get("calls.total"));
  }

  static Stream<Arguments> dispositions() {
    return Stream.of(
        Arguments.of(new String[] {}, "status", 0L),
        Arguments.of(new String[] {"--protocol", "raw"}, "status", 1L),
        Arguments.of(new String[] {"--share", "direct"}, "status", 1L),
        Arguments.of(new String[] {"--share", "direct", "--protocol", "raw"}, "send", 1L),
        Arguments.of(new String[] {}, "control", 1L),
        Arguments.of(new String[] {"--share", "shared"}, "control", 0L),
        Arguments.of(new String[] {"--protocol", "raw", "--disposition", "leave"}, "status", 0L),
        Arguments.of(new String[] {"--disposition", "reset"}, "send", 1L),
        Arguments.of(new String[] {"--disposition", "unpower", "--transaction"}, "send", 2L),
        Arguments.of(new String[] {"--disposition=EJECT"}, "status", 3L),
        Arguments.of(new String[] {"--share", "direct", "--disposition", "leave"}, "control", 0L));
  }

  /**
   * The card is left by default; reset after a raw or a direct connection, which pcsc-lite
   * would otherwise leave in the raw protocol, refusing later T=0 and T=1 connections.
   */
  @ParameterizedTest(name = "{1} {0}")
  @MethodSource("dispositions")
  void disconnectingLeavesTheCardAsTheDispositionSays(String[] options, String command, long disposition) {
    List<String> args = new ArrayList<>(Arrays.asList(options));
    args.add(command);
    args.add(READER);
    if (command.equals("control")) args.add("1");
    if (command.equals("send")) args.add("00A4000C023F00");
    fake.set("out.activeProtocol", 2);
    Result r = tool(args.toArray(new String[0]));
    assertEquals(0, r.status, r.err);
    assertEquals(1, fake.get("calls.SCardDisconnect"));
    assertEquals(disposition, fake.get("in.disposition"));
  }

  /** Results written to a stream that fails after {@code writes} lines, as a closed pipe does. */
  static final class FailingStream extends OutputStream {
    private int writes;

    FailingStream(int writes) {
      this.writes = writes;
    }

    @Override
    public void write(int b) throws IOException {
      write(new byte[] {(byte) b}, 0, 1);
    }

    @Override
    public void write(byte[] b, int off, int len) throws IOException {
      if (writes-- <= 0) throw new IOException("Broken pipe");
    }
  }

  static Stream<Arguments> failedWrites() {
    // Each APDU is printed, then sent, then its response printed.
    return Stream.of(Arguments.of(0, 0L), Arguments.of(1, 1L), Arguments.of(2, 1L), Arguments.of(3, 2L),
        Arguments.of(5, 3L));
  }

  /** The first failed write ends the command: nothing more is sent, the card is closed, exit 4. */
  @ParameterizedTest(name = "the output fails after {0} lines")
  @MethodSource("failedWrites")
  void aFailedWriteStopsTheExchange(int writes, long transmits) {
    Result r = tool(new ByteArrayInputStream(new byte[0]), new FailingStream(writes), "--transaction", "send", READER,
        "00A4000C023F00", "0084000008", "0084000008", "0084000008");
    assertError(r, 4, "cannot write to standard output: Broken pipe");
    assertAll(
        () -> assertEquals(transmits, fake.get("calls.SCardTransmit")),
        () -> assertEquals(1, fake.get("calls.SCardEndTransaction")),
        () -> assertEquals(1, fake.get("calls.SCardDisconnect")),
        () -> assertEquals(1, fake.get("calls.SCardReleaseContext")));

    // A PrintStream keeps the failure to itself; the tool asks it.
    fake.reset();
    r = tool(new ByteArrayInputStream(new byte[0]), new PrintStream(new FailingStream(writes)), "send", READER,
        "00A4000C023F00", "0084000008", "0084000008", "0084000008");
    assertError(r, 4, "cannot write to standard output");
    assertEquals(transmits, fake.get("calls.SCardTransmit"));
  }

  static Stream<Arguments> closedOutputs() {
    return Stream.of(
        Arguments.of("a pipe closed by head -1", "\"$@\" | head -1 >/dev/null", "Broken pipe"),
        Arguments.of("/dev/full", "\"$@\" >/dev/full", "No space left on device"));
  }

  /**
   * The real thing in a child JVM: its standard output a pipe that head closes after one line,
   * or /dev/full. A long script stops at the first failed write.
   */
  @ParameterizedTest(name = "{0}")
  @MethodSource("closedOutputs")
  void aClosedStandardOutputStopsALongScript(String name, String shell, String reason, @TempDir Path dir)
      throws Exception {
    Path script = dir.resolve("long.apdu");
    List<String> lines = new ArrayList<>();
    for (int i = 0; i < 20000; i++) lines.add("0084000008");
    Files.write(script, lines, StandardCharsets.US_ASCII);
    List<String> command = new ArrayList<>(Arrays.asList("bash", "-c", shell, "bash"));
    command.addAll(ChildJvm.command(ToolPipeChild.class, fake.path, "script", READER, script.toString()));
    java.io.File log = ChildJvm.log("tool-closed-output-" + name.replaceAll("[^a-z0-9]+", "-"));
    Process process = new ProcessBuilder(command).redirectInput(new java.io.File("/dev/null"))
        .redirectError(log).start();
    process.waitFor();
    String err = new String(Files.readAllBytes(log.toPath()), StandardCharsets.UTF_8);
    java.util.regex.Matcher m = java.util.regex.Pattern.compile("exit (\\d+) transmits (\\d+)").matcher(err);
    assertTrue(m.find(), err);
    assertTrue(err.startsWith("error: cannot write to standard output: " + reason + "\n"), err);
    assertEquals(4, Integer.parseInt(m.group(1)), err);
    long transmits = Long.parseLong(m.group(2));
    if (reason.startsWith("No space")) {
      assertEquals(0, transmits, "the first line cannot be written: nothing is sent");
    } else {
      // Until head closes its end, the pipe takes what it can hold: a few thousand lines at most.
      assertTrue(transmits < lines.size(), "APDUs sent: " + transmits + " of " + lines.size());
    }
  }

  /**
   * --timeout while the script waits for standard input: one line, exit 5, and the card is
   * closed as --disposition says.
   */
  @Test
  void aTimeoutWhileWaitingForInputClosesTheCardAsAsked() throws IOException {
    java.io.PipedOutputStream typing = new java.io.PipedOutputStream();
    java.io.PipedInputStream in = new java.io.PipedInputStream(typing);
    typing.write("00A4000C023F00\n".getBytes(StandardCharsets.US_ASCII));
    typing.flush();
    try {
      Result r = tool(in, "--timeout", "0.5", "--disposition", "reset", "--transaction", "script", READER, "-");
      assertError(r, 5, "timed out after 0.5 seconds (--timeout) waiting for standard input");
      assertEquals("> 00A4000C023F00" + System.lineSeparator() + "< 9000  (SW 9000)" + System.lineSeparator(), r.out);
      assertEquals(Arrays.asList("SCardEstablishContext", "SCardConnect", "SCardBeginTransaction", "SCardTransmit",
          "SCardEndTransaction", "SCardDisconnect", "SCardReleaseContext"), calls());
      assertEquals(1, fake.get("in.disposition"));
    } finally {
      typing.close();
    }
  }

  @Test
  void withinItsTimeoutACommandRunsAsWithout() {
    Result r = tool("--timeout", "600", "send", READER, "00A4000C023F00");
    assertEquals(0, r.status, r.err);
    assertEquals("> 00A4000C023F00" + System.lineSeparator() + "< 9000  (SW 9000)" + System.lineSeparator(), r.out);
  }

  static Stream<Arguments> scriptTexts() {
    byte[] bom = {(byte) 0xEF, (byte) 0xBB, (byte) 0xBF};
    return Stream.of(
        Arguments.of("a byte-order mark at the start", concat(bom, ascii("00A4000C023F00\n0084000008\n")), 2, null),
        Arguments.of("CR LF line ends", ascii("00A4000C023F00\r\n# note\r\n0084000008\r\n"), 2, null),
        Arguments.of("no line end at the end", ascii("00A4000C023F00\n0084000008"), 2, null),
        Arguments.of("a bell", ascii("00A4000C023F00\n00A4\u0007000C\n"), 1,
            ":2: control character U+0007 in the line (a line holds hex digits, blanks and a '#' comment)"),
        Arguments.of("an escape in a comment", ascii("00A4000C023F00\n0084000008 # \u001b[31mred\n"), 1,
            ":2: control character U+001B in the line (a line holds hex digits, blanks and a '#' comment)"),
        Arguments.of("a NUL", ascii("00A4000C\u0000\n"), 0,
            ":1: control character U+0000 in the line (a line holds hex digits, blanks and a '#' comment)"),
        Arguments.of("a lone CR", ascii("00A4000C023F00\n00A4000C\r0084000008\n"), 1,
            ":2: control character U+000D in the line (a line holds hex digits, blanks and a '#' comment)"),
        Arguments.of("a byte-order mark inside", concat(ascii("00A4000C023F00\n"), bom, ascii("0084000008\n")), 1,
            ":2: invalid APDU hex '\\uFEFF0084000008': U+FEFF is not a hex digit"),
        Arguments.of("bytes that are not UTF-8", concat(ascii("00A4000C023F00\n"), new byte[] {(byte) 0xC3, 0x28},
            ascii("\n")), 1, ":2: not UTF-8 text"),
        Arguments.of("the longest APDU, a blank between its bytes", ascii(spacedOut(longestApdu()) + " # 65 544 bytes\n"),
            1, null),
        Arguments.of("a line longer than any APDU", concat(ascii("00A4000C023F00\n"), zeros(ScriptReader.MAX_LINE_BYTES + 2)),
            1, ":2: the line is longer than " + ScriptReader.MAX_LINE_BYTES
                + " bytes (an APDU of at most 65 544 bytes is 131 088 hex digits)"));
  }

  /** A case 4 extended APDU of 65 544 bytes: 65 535 data bytes and an Le of two bytes. */
  private static String longestApdu() {
    StringBuilder hex = new StringBuilder("00A4000000FFFF");
    for (int i = 0; i < 0xFFFF; i++) hex.append("00");
    return hex.append("0000").toString();
  }

  private static String spacedOut(String hex) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < hex.length(); i += 2) out.append(i == 0 ? "" : " ").append(hex, i, i + 2);
    return out.toString();
  }

  private static byte[] zeros(int n) {
    byte[] digits = new byte[n];
    Arrays.fill(digits, (byte) '0');
    return digits;
  }

  /** Input that never ends a line: a device, or a stream of zeros. It counts what was read of it. */
  static final class EndlessLine extends InputStream {
    private final byte fill;
    private final long end;
    long read;

    /** {@code end}: where the stream ends after all, so that a reader that takes it all still returns. */
    EndlessLine(byte fill, long end) {
      this.fill = fill;
      this.end = end;
    }

    @Override
    public int read() {
      if (read >= end) return -1;
      read++;
      return fill & 0xFF;
    }

    @Override
    public synchronized int read(byte[] b, int off, int len) {
      if (read >= end) return -1;
      int n = (int) Math.min(len, end - read);
      Arrays.fill(b, off, off + n, fill);
      read += n;
      return n;
    }
  }

  /**
   * A script that never ends its line fails at the line's limit, read no further, with one line
   * and the card closed; from a file it fails before the card is connected.
   */
  @Test
  void aLineWithoutEndStopsAtItsLimit(@TempDir Path dir) throws IOException {
    long end = 64L << 20;
    String error = ":1: the line is longer than " + ScriptReader.MAX_LINE_BYTES
        + " bytes (an APDU of at most 65 544 bytes is 131 088 hex digits)";
    for (byte fill : new byte[] {0, '0'}) {
      fake.reset();
      EndlessLine stdin = new EndlessLine(fill, end);
      Result r = tool(stdin, "--transaction", "script", READER, "-");
      assertError(r, 2, "<stdin>" + error);
      assertTrue(stdin.read < 2 * ScriptReader.MAX_LINE_BYTES, "read " + stdin.read + " bytes of a line without end");
      assertEquals(0, fake.get("calls.SCardTransmit"));
      assertEquals(1, fake.get("calls.SCardEndTransaction"));
      assertEquals(1, fake.get("calls.SCardDisconnect"));
    }
    Path script = dir.resolve("endless.apdu");
    try (OutputStream out = Files.newOutputStream(script)) {
      byte[] block = new byte[1 << 16];
      for (int i = 0; i < 8; i++) out.write(block);
    }
    fake.reset();
    assertError(tool("script", READER, script.toString()), 2, script + error);
    assertEquals(0, fake.get("calls.total"));
  }

  private static byte[] ascii(String s) {
    return s.getBytes(StandardCharsets.ISO_8859_1);
  }

  private static byte[] concat(byte[]... parts) {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (byte[] part : parts) out.write(part, 0, part.length);
    return out.toByteArray();
  }

  /**
   * A script's text is read one way from a file and from standard input: a file is checked
   * whole before anything is sent, standard input is sent up to the bad line. Errors name the
   * line and never hold a raw control character.
   */
  @ParameterizedTest(name = "{0}")
  @MethodSource("scriptTexts")
  void scriptTextIsReadOneWay(String name, byte[] text, int sentBeforeTheError, String error, @TempDir Path dir)
      throws IOException {
    Path script = dir.resolve("script.apdu");
    Files.write(script, text);
    Result fromFile = tool("script", READER, script.toString());
    long fileTransmits = fake.get("calls.SCardTransmit");
    fake.reset();
    Result fromStdin = tool(new ByteArrayInputStream(text), "script", READER, "-");
    long stdinTransmits = fake.get("calls.SCardTransmit");
    if (error == null) {
      assertAll(
          () -> assertEquals(0, fromFile.status, fromFile.err),
          () -> assertEquals(0, fromStdin.status, fromStdin.err),
          () -> assertEquals(sentBeforeTheError, fileTransmits),
          () -> assertEquals(sentBeforeTheError, stdinTransmits));
      return;
    }
    assertError(fromFile, 2, script + error);
    assertError(fromStdin, 2, "<stdin>" + error);
    assertAll(
        () -> assertEquals(0, fileTransmits, "a file is checked before anything is sent"),
        () -> assertEquals(sentBeforeTheError, stdinTransmits, "standard input is sent line by line"),
        () -> assertTrue(fromStdin.err.trim().chars().noneMatch(Character::isISOControl), fromStdin.err));
  }

  @Test
  void outputGoesToTheFileItNames(@TempDir Path dir) throws IOException {
    Path file = dir.resolve("readers.txt");
    fake.setBytes("out.readers", "One\u0000Two\u0000\u0000".getBytes(StandardCharsets.US_ASCII));
    Result r = tool("--output", file.toString(), "list");
    String n = System.lineSeparator();
    assertAll(
        () -> assertEquals(0, r.status, r.err),
        () -> assertEquals("", r.out),
        () -> assertEquals("One" + n + "Two" + n, new String(Files.readAllBytes(file), StandardCharsets.US_ASCII)));

    fake.reset();
    Path nowhere = dir.resolve("missing").resolve("out.txt");
    Result failed = tool("--output", nowhere.toString(), "send", READER, "00A4000C023F00");
    assertError(failed, 4, "cannot write to '" + nowhere + "': No such file or directory");
    assertEquals(0, fake.get("calls.total"), "nothing is sent when the output cannot be opened");
  }

  /** What the tool can see of a library file itself, before the loader says only "not found". */
  @Test
  void libraryFilesThatCannotBeLibrariesAreNamedAsSuch(@TempDir Path dir) throws IOException {
    Path text = dir.resolve("notes.txt");
    Files.write(text, Arrays.asList("not a library"), StandardCharsets.US_ASCII);
    Path missing = dir.resolve("libnone.so");
    String[][] cases = {
      {"--lib", missing.toString(), "cannot use the PC/SC library '" + missing + "' (--lib): no such file"},
      {"--lib", dir.toString(), "cannot use the PC/SC library '" + dir + "' (--lib): a directory, not a library"},
      {"--lib", text.toString(),
          "cannot use the PC/SC library '" + text + "' (--lib): not a shared library (no ELF header)"},
      {"--bridge", text.toString(), "not a PC/SC bridge: " + text + " (--bridge): not a shared library (no ELF header)"},
      {"--bridge", missing.toString(), "not a PC/SC bridge: " + missing + " (--bridge): no such file"},
    };
    for (String[] c : cases) {
      List<String> args = new ArrayList<>(Arrays.asList(c[0], c[1], "list"));
      Result r = tool(args.toArray(new String[0]));
      assertError(r, 3, c[2]);
    }
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void aScriptIsCheckedWholeBeforeAnythingIsSent(@TempDir Path dir) throws IOException {
    Path script = dir.resolve("bad.apdu");
    Files.write(script, Arrays.asList("00A4000C023F00", "# fine so far", "00A4 ZZ"), StandardCharsets.UTF_8);
    assertError(tool("script", READER, script.toString()), 2, script + ":3: invalid APDU hex '00A4 ZZ': 'Z' is not a hex digit");
    Path missing = dir.resolve("missing.apdu");
    assertError(tool("script", READER, missing.toString()), 2, "cannot read script '" + missing + "': no such file");
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void helpNamesEveryCommandAndEachCommandHasItsOwn() {
    Result r = tool("--help");
    assertEquals(0, r.status);
    for (String command : new String[] {"list", "status <reader>", "send <reader> <apdu-hex>...",
        "script <reader> <file>", "control <reader> <code> [hex]", "--share", "--protocol", "--transaction",
        "--disposition", "--timeout", "--output", "--lib", "--bridge", "--version", "Exit status",
        "65538 bytes"}) {
      assertTrue(r.out.contains(command), command + " in:\n" + r.out);
    }
    for (String gone : new String[] {"try to load lib", "sed '", "2000 bytes"}) {
      assertFalse(r.out.contains(gone), gone + " in:\n" + r.out);
    }
    for (String[] args : new String[][] {{"send", "--help"}, {"help", "send"}, {"send", READER, "0G", "-h"}}) {
      r = tool(args);
      assertEquals(0, r.status);
      assertTrue(r.out.startsWith("Usage: java -jar talvoric-smartcard.jar [options] send <reader> <apdu-hex>..."), r.out);
    }
    assertEquals(0, fake.get("calls.total"));
  }

  static Stream<Arguments> commandOptions() {
    String card = "--share --protocol --transaction --disposition --timeout --output --ctapi --lib --bridge";
    return Stream.of(
        Arguments.of("list", "--timeout --output --lib --bridge"),
        Arguments.of("status", card),
        Arguments.of("send", card),
        Arguments.of("script", card),
        Arguments.of("control", card),
        Arguments.of("wait", "--timeout --output --ctapi --lib --bridge"),
        Arguments.of("watch", "--timeout --output --ctapi --lib --bridge"),
        Arguments.of("info", "--output --lib --bridge"));
  }

  /** A command's help lists exactly the options it takes, and each of them is taken. */
  @ParameterizedTest(name = "{0}")
  @MethodSource("commandOptions")
  void eachCommandsHelpListsTheOptionsItTakes(String command, String options, @TempDir Path dir) throws IOException {
    String help = tool(command, "--help").out;
    List<String> listed = new ArrayList<>();
    java.util.regex.Matcher m = java.util.regex.Pattern.compile("(?m)^  (--[a-z]+)").matcher(help);
    while (m.find()) listed.add(m.group(1));
    assertEquals(Arrays.asList(options.split(" ")), listed, help);
    for (String option : listed) {
      // These need other files: a bridge, a CT-API library.
      if (option.equals("--lib") || option.equals("--bridge") || option.equals("--ctapi")) continue;
      List<String> args = new ArrayList<>(Arrays.asList(option));
      String value = Options.OPTIONS.get(option).value;
      if (value != null) args.add(option.equals("--output") ? dir.resolve("out.txt").toString()
          : option.equals("--timeout") ? "600" : value.split("\\|")[0]);
      // A watch ends at its time only.
      if (command.equals("watch")) args.addAll(option.equals("--timeout") ? Arrays.asList() : Arrays.asList("--timeout", "0.2"));
      if (command.equals("watch") && option.equals("--timeout")) args.set(1, "0.2");
      args.add(command);
      if (!command.equals("list") && !command.equals("info") && !command.equals("watch")) args.add(READER);
      if (command.equals("send")) args.add("00A4000C023F00");
      if (command.equals("script")) args.add("-");
      if (command.equals("control")) args.add("1");
      if (command.equals("wait")) args.add("present");
      Result r = tool(args.toArray(new String[0]));
      assertEquals(0, r.status, args + ": " + r.err);
    }
  }

  @Test
  void versionIsOneLine() {
    Result r = tool("--version");
    assertEquals(0, r.status, r.err);
    assertTrue(r.out.matches("talvoric-smartcard \\S+" + System.lineSeparator()), r.out);
    assertEquals(0, fake.get("calls.total"));
  }

  @Test
  void aLibraryThatCannotBeUsedIsALoadError() throws Exception {
    // Each in a JVM of its own: a JVM binds one PC/SC library.
    String missing = TestPaths.fakePcsc("no_SCardControl");
    ChildJvm child = ChildJvm.run("tool-missing-symbol", Main.class, Collections.<String, String>emptyMap(),
        "--lib", missing, "list");
    assertEquals(3, child.exitCode, child.output);
    assertTrue(child.output.contains("error: cannot use the PC/SC library '" + missing
        + "' (--lib): not a PC/SC library (SCardControl missing)\n"), child.output);

    // A bare name is the platform's loader's to find, not the current directory's.
    child = ChildJvm.run("tool-no-library", Main.class, Collections.<String, String>emptyMap(),
        "--lib", "libtalvoric-none.so.1", "list");
    assertEquals(3, child.exitCode, child.output);
    assertTrue(child.output.contains("error: cannot use the PC/SC library 'libtalvoric-none.so.1' (--lib): the "
        + "platform's loader finds no library of this name (a name without a path is looked up in LD_LIBRARY_PATH "
        + "and the system's library directories, not in the current directory; give a path such as "
        + "./libtalvoric-none.so.1)\n"), child.output);

    // info says what it found before what it could not load.
    child = ChildJvm.run("tool-info-no-library", Main.class, Collections.<String, String>emptyMap(),
        "--lib", missing, "info");
    assertEquals(3, child.exitCode, child.output);
    assertTrue(child.output.contains("platform: " + talvoric.smartcard.NativeLoader.platform() + "\nbridge: "),
        child.output);
    assertTrue(child.output.contains("(SCardControl missing)\n"), child.output);
  }

  @Test
  void infoNamesTheLibraryAndTheFileLoaded() throws Exception {
    Result r = tool("info");
    String n = System.lineSeparator();
    assertEquals(0, r.status, r.err);
    assertTrue(r.out.startsWith("version: " + talvoric.smartcard.Version.get() + n + "platform: "
        + talvoric.smartcard.NativeLoader.platform() + n + "bridge: "), r.out);
    assertTrue(r.out.endsWith("pcsc library: " + fake.path + n + "pcsc library file: "
        + Paths.get(fake.path).toRealPath() + n), r.out);
  }

  /** Results as lines while the tool runs; once closed, every write fails, as a closed pipe does. */
  static final class LineSink extends OutputStream {
    private final StringBuilder text = new StringBuilder();
    private boolean closed;
    private String trigger;
    private Runnable action;

    @Override
    public synchronized void write(int b) throws IOException {
      if (closed) throw new IOException("Broken pipe");
      text.append((char) b);
      if (trigger != null && text.toString().endsWith(trigger + System.lineSeparator())) {
        trigger = null;
        action.run();
      }
    }

    /** Runs the action in the writing thread, as soon as that line is complete. */
    synchronized void whenLine(String line, Runnable action) {
      this.trigger = line;
      this.action = action;
    }

    synchronized void closeForWriting() {
      closed = true;
    }

    synchronized boolean hasLine(String line) {
      return Arrays.asList(text.toString().split(System.lineSeparator())).contains(line);
    }

    synchronized String text() {
      return text.toString();
    }
  }

  private static void awaitLine(LineSink sink, String line) throws InterruptedException {
    for (int i = 0; i < 12000 && !sink.hasLine(line); i++) Thread.sleep(10);
    assertTrue(sink.hasLine(line), "no line '" + line + "' in: " + sink.text());
  }

  private Thread inThread(Result[] result, OutputStream out, String... args) {
    Thread thread = new Thread(() -> result[0] = tool(new ByteArrayInputStream(new byte[0]), out, args));
    thread.start();
    return thread;
  }

  @Test
  void waitAndWatchRefuseAMalformedPollInterval() {
    try {
      for (String value : new String[] {"0", "-5", "abc"}) {
        System.setProperty("talvoric.smartcard.pollInterval", value);
        String message = "talvoric.smartcard.pollInterval is '" + value + "': it must be a whole number of milliseconds from 1";
        assertError(tool("wait", READER, "present"), 2, message);
        assertError(tool("--timeout", "1", "watch"), 2, message);
      }
      assertEquals(0, fake.get("calls.total"));
    } finally {
      System.clearProperty("talvoric.smartcard.pollInterval");
    }
  }

  @Test
  void aWaitThatEndsSaysHowLongItWaitedInWords() {
    System.setProperty("talvoric.smartcard.pollInterval", "5");
    try {
      for (String[] timeout : new String[][] {{"1", "1 second"}, {"0.2", "0.2 seconds"}}) {
        assertError(tool("--timeout", timeout[0], "wait", READER, "absent"), 1,
            "wait: the card is still in '" + READER + "' after " + timeout[1] + " (--timeout)");
      }
    } finally {
      System.clearProperty("talvoric.smartcard.pollInterval");
    }
  }

  @Test
  void waitReturnsWhenTheCardComes() throws Exception {
    System.setProperty("talvoric.smartcard.pollInterval", "5");
    try {
      // The reader is empty; the wait blocks in SCardGetStatusChange until the card comes.
      fake.set("out.readerState", 0x10);
      Result[] result = new Result[1];
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      Thread thread = inThread(result, out, "wait", READER, "present");
      for (int i = 0; i < 12000 && fake.get("in.waiting") < 1; i++) Thread.sleep(10);
      assertTrue(thread.isAlive(), "the wait waits");
      assertEquals(1, fake.get("in.waiting"), "in SCardGetStatusChange");
      fake.set("out.readerState", 0x20);
      thread.join(120_000);
      assertEquals(0, result[0].status, result[0].err);
      assertEquals(READER + ": card present" + System.lineSeparator(), new String(out.toByteArray(), StandardCharsets.UTF_8));
      assertEquals(0, fake.get("calls.SCardConnect"), "the state is read without connecting");
    } finally {
      System.clearProperty("talvoric.smartcard.pollInterval");
    }
  }

  @Test
  void waitWaitsOnThroughAnOutageOfTheService() throws Exception {
    System.setProperty("talvoric.smartcard.pollInterval", "5");
    try {
      fake.set("rv.SCardEstablishContext", 0x8010001DL);
      Result[] result = new Result[1];
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      Thread thread = inThread(result, out, "wait", READER, "present");
      for (int i = 0; i < 12000 && fake.get("calls.SCardEstablishContext") < 5; i++) Thread.sleep(10);
      assertTrue(thread.isAlive(), "the wait waits for the service");
      fake.set("rv.SCardEstablishContext", 0);
      thread.join(120_000);
      assertEquals(0, result[0].status, result[0].err);
      assertEquals(READER + ": card present" + System.lineSeparator(), new String(out.toByteArray(), StandardCharsets.UTF_8));
      assertEquals("the PC/SC service is not running; waiting for it" + System.lineSeparator(), result[0].err,
          "said once");
    } finally {
      System.clearProperty("talvoric.smartcard.pollInterval");
    }
  }

  @Test
  void watchReportsACardOutAndBackAndWatchesOnThroughAnOutage() throws Exception {
    System.setProperty("talvoric.smartcard.pollInterval", "5");
    LineSink sink = new LineSink();
    Result[] result = new Result[1];
    fake.set("out.readerState", 0x10020);
    Thread thread = inThread(result, sink, "watch");
    try {
      awaitLine(sink, "present " + READER);
      awaitBlocked();
      // Out and back while the watch waits: still present, two card events later.
      fake.set("out.readerState", 0x30020);
      awaitLine(sink, "inserted " + READER);
      assertTrue(sink.text().endsWith("removed " + READER + System.lineSeparator() + "inserted " + READER
          + System.lineSeparator()), sink.text());
      // The service goes away: the watch's next calls fail, and it watches on.
      awaitBlocked();
      fake.set("rv.SCardGetStatusChange", 0x8010001DL);
      fake.set("rv.SCardEstablishContext", 0x8010001DL);
      fake.set("out.readerState", 0x30010);
      awaitLine(sink, "removed " + READER);
      long failedBefore = fake.get("calls.SCardEstablishContext");
      for (int i = 0; i < 12000 && fake.get("calls.SCardEstablishContext") < failedBefore + 3; i++) Thread.sleep(10);
      assertTrue(thread.isAlive(), "the watch goes on while the service is gone");
      fake.set("rv.SCardGetStatusChange", 0);
      fake.set("rv.SCardEstablishContext", 0);
      fake.set("out.readerState", 0x40020);
      awaitLine(sink, "inserted " + READER);
    } finally {
      sink.closeForWriting();
      fake.set("rv.SCardGetStatusChange", 0);
      fake.set("rv.SCardEstablishContext", 0);
      fake.set("out.readerState", 0x50010);
      thread.join(120_000);
      System.clearProperty("talvoric.smartcard.pollInterval");
    }
    assertEquals(4, result[0].status, result[0].err);
    assertTrue(result[0].err.startsWith("the PC/SC service is not running; waiting for it" + System.lineSeparator()
        + "error: cannot write to standard output"), "said once, then the closed output: " + result[0].err);
  }

  /** Until the watch blocks in SCardGetStatusChange past its first, one-poll wait. */
  private void awaitBlocked() throws InterruptedException {
    for (int n = 0; n < 2; n++) {
      for (int i = 0; i < 12000 && fake.get("in.waiting") < 1; i++) Thread.sleep(10);
      if (n == 0) Thread.sleep(50);
    }
    assertEquals(1, fake.get("in.waiting"), "the watch waits in SCardGetStatusChange");
  }

  @Test
  void watchPrintsReadersComingAndGoingAndStopsOnAClosedOutput() throws Exception {
    System.setProperty("talvoric.smartcard.pollInterval", "5");
    LineSink sink = new LineSink();
    Result[] result = new Result[1];
    // The reader comes while the watch prints its first lines, before it has started to wait.
    sink.whenLine("present " + READER, () -> fake.setBytes("out.readers",
        (READER + "\0Fake Reader 1\0\0").getBytes(StandardCharsets.US_ASCII)));
    Thread thread = inThread(result, sink, "watch");
    try {
      awaitLine(sink, "present " + READER);
      awaitLine(sink, "added Fake Reader 1");
      awaitLine(sink, "inserted Fake Reader 1");
      fake.setBytes("out.readers", (READER + "\0\0").getBytes(StandardCharsets.US_ASCII));
      awaitLine(sink, "gone Fake Reader 1");
    } finally {
      // The watch ends at its next line, the card's removal, whatever happened above: left
      // running it would poll the fake through the tests after this one.
      sink.closeForWriting();
      fake.set("out.readerState", 0x10);
      thread.join(120_000);
      System.clearProperty("talvoric.smartcard.pollInterval");
    }
    assertEquals(4, result[0].status, result[0].err);
    assertTrue(result[0].err.startsWith("error: cannot write to standard output"), result[0].err);
  }
}
