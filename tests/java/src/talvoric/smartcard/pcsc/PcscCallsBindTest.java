package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * PcscCalls.bind: the optional calls a library has, the libraries it refuses and why, a
 * binding that a failed bind leaves as it was, Pcsc's own binding beside it, and, in a fresh
 * JVM, the natives before any bind and a bind that prints nothing.
 */
class PcscCallsBindTest {
  static final String NOT_BOUND = "no PC/SC library is bound: PcscCalls.bind comes first";

  @AfterEach
  void rebindFull() {
    Bridge.bindFull();
    Bridge.bindCallsFull();
  }

  interface Call {
    void run() throws Exception;
  }

  /** One call of each optional native, by its bit. */
  static final Map<Integer, Call> OPTIONAL = new LinkedHashMap<>();
  static final Map<Integer, String> OPTIONAL_NAMES = new LinkedHashMap<>();

  static {
    OPTIONAL.put(PcscCalls.HAS_GET_STATUS_CHANGE, () -> PcscCalls.getStatusChange(
        0x1234, 0, new String[] {"Fake Reader 0"}, new int[1], new int[1], null));
    OPTIONAL.put(PcscCalls.HAS_CANCEL, () -> PcscCalls.cancel(0x1234));
    OPTIONAL.put(PcscCalls.HAS_GET_ATTRIB, () -> PcscCalls.getAttrib(0x5678, 0x90303));
    OPTIONAL_NAMES.put(PcscCalls.HAS_GET_STATUS_CHANGE, "SCardGetStatusChange");
    OPTIONAL_NAMES.put(PcscCalls.HAS_CANCEL, "SCardCancel");
    OPTIONAL_NAMES.put(PcscCalls.HAS_GET_ATTRIB, "SCardGetAttrib");
  }

  static Stream<Arguments> variants() {
    return Stream.of(
        Arguments.of("", 7),
        Arguments.of("no_SCardGetStatusChange", 6),
        Arguments.of("no_SCardCancel", 5),
        Arguments.of("no_SCardGetAttrib", 3),
        Arguments.of("no_optional", 0));
  }

  @ParameterizedTest(name = "fakepcsc {0}")
  @MethodSource("variants")
  void bindSaysWhichOptionalCallsTheLibraryHas(String variant, int bits) throws Exception {
    FakeLibrary library = Bridge.fake(variant).reset();
    assertEquals(bits, PcscCalls.bind(library.path));
    for (Map.Entry<Integer, Call> call : OPTIONAL.entrySet()) {
      String name = OPTIONAL_NAMES.get(call.getKey());
      if ((bits & call.getKey()) != 0) {
        call.getValue().run();
        assertEquals(1, library.get("calls." + name), name);
      } else {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, call.getValue()::run);
        assertEquals(name + " is not in the bound PC/SC library", e.getMessage());
      }
    }
    // The rest works whatever is missing.
    assertEquals(0x1234, PcscCalls.establishContext());
    assertEquals("Fake Reader 0", PcscCalls.listReaders(0x1234)[0]);
    assertEquals(1, library.get("calls.SCardEstablishContext"));
  }

  static Stream<String> required() {
    return Stream.of("SCardEstablishContext", "SCardReleaseContext", "SCardListReaders", "SCardConnect",
        "SCardReconnect", "SCardDisconnect", "SCardBeginTransaction", "SCardEndTransaction", "SCardStatus",
        "SCardTransmit", "SCardControl");
  }

  @ParameterizedTest(name = "without {0}")
  @MethodSource("required")
  void aLibraryLackingARequiredCallIsRefusedAndTheBindingBeforeStays(String symbol) throws Exception {
    FakeLibrary full = Bridge.bindCallsFull();
    FakeLibrary lacking = Bridge.lacking(symbol).reset();
    UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> PcscCalls.bind(lacking.path));
    assertEquals(symbol + " missing in the PC/SC library " + lacking.path, e.getMessage());
    PcscCalls.establishContext();
    PcscCalls.transmit(0x5678, 2, new byte[] {0}, 258);
    assertEquals(2, full.get("calls.total"));
    assertEquals(0, lacking.get("calls.total"));
  }

  /** The Pcsc natives' data symbols are no concern of these natives. */
  @ParameterizedTest(name = "without {0}")
  @ValueSource(strings = {"g_rgSCardT0Pci", "g_rgSCardT1Pci", "g_rgSCardRawPci"})
  void theProtocolStructuresAreNotNeeded(String symbol) throws Exception {
    FakeLibrary lacking = Bridge.lacking(symbol).reset();
    assertEquals(7, PcscCalls.bind(lacking.path));
    PcscCalls.transmit(0x5678, 1, new byte[] {0}, 258);
    assertEquals(1, lacking.get("in.sendPciProtocol"));
  }

  @Test
  void aLibraryThatCannotBeLoadedNamesItAndTheLoadersReason() throws Exception {
    FakeLibrary full = Bridge.bindCallsFull();
    File work = new File(TestPaths.require("talvoric.test.work"));
    String missing = new File(work, "no-such-dir/" + new File(full.path).getName()).getPath();
    String notALibrary = new File(work, "not-a-library.so").getPath();
    Files.write(new File(notALibrary).toPath(), "no ELF here".getBytes(StandardCharsets.US_ASCII));
    String[][] cases = {
      {missing, Bridge.isWindows() ? "(windows error 126)" : "No such file or directory"},
      {notALibrary, Bridge.isWindows() ? "(windows error 193)" : "file too short"},
    };
    for (String[] c : cases) {
      UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class, () -> PcscCalls.bind(c[0]));
      String prefix = "cannot load the PC/SC library " + c[0] + ": ";
      assertTrue(e.getMessage().startsWith(prefix), e.getMessage());
      assertTrue(e.getMessage().contains(c[1]), e.getMessage());
    }
    PcscCalls.establishContext();
    assertEquals(1, full.get("calls.SCardEstablishContext"), "the binding before stays");
  }

  @Test
  void aPathThatCannotBeAPathIsRefused() {
    assertThrows(NullPointerException.class, () -> PcscCalls.bind(null));
    // U+0000 would end the path early inside the loader: another file.
    assertThrows(IllegalArgumentException.class, () -> PcscCalls.bind(Bridge.full().path + "\0.other"));
  }

  /** The path reaches the loader as UTF-8, characters beyond the BMP whole. */
  @Test
  void aPathBeyondTheBmp() throws Exception {
    assumeTrue("UTF-8".equalsIgnoreCase(System.getProperty("sun.jnu.encoding")), "file names are not UTF-8 here");
    File copy = new File(TestPaths.require("talvoric.test.work"), "lib\u00e9\ud83d\ude00fakepcsc.so");
    Files.copy(new File(Bridge.full().path).toPath(), copy.toPath(), StandardCopyOption.REPLACE_EXISTING);
    assertEquals(7, PcscCalls.bind(copy.getPath()));
  }

  /** initLib's entry points and these are apart: each call reaches the library it was bound to. */
  @Test
  void pcscAndPcscCallsBoundToDifferentLibraries() throws Exception {
    FakeLibrary full = Bridge.bindFull();
    FakeLibrary other = Bridge.other().reset();
    PcscCalls.bind(other.path);
    Pcsc.SCardEstablishContext();
    assertEquals(1, full.get("calls.SCardEstablishContext"));
    assertEquals(0, other.get("calls.SCardEstablishContext"));
    PcscCalls.establishContext();
    Pcsc.SCardTransmit(0x5678, 2, new byte[] {1});
    PcscCalls.transmit(0x5678, 2, new byte[] {2}, 258);
    assertEquals(1, other.get("calls.SCardEstablishContext"));
    assertEquals(1, full.get("calls.SCardTransmit"));
    assertEquals(1, other.get("calls.SCardTransmit"));
    // And the other way round.
    Pcsc.initLib(other.path);
    PcscCalls.bind(full.path);
    PcscCalls.releaseContext(1);
    Pcsc.SCardReleaseContext(2);
    assertEquals(Bridge.handle(1), full.get("in.context"));
    assertEquals(Bridge.handle(2), other.get("in.context"));
  }

  // --- A fresh JVM.

  @Test
  void beforeBindEveryNativeRaisesALinkErrorAndBindPrintsNothing() throws Exception {
    ChildJvm child = ChildJvm.run("pcsc-calls-unbound", Child.class);
    assertNull(child.problems(), child.problems());
    for (String name : Child.CALLS.keySet()) assertNull(child.failure("unbound." + name), name);
    assertNull(child.failure("bound"));
    for (String line : child.output.split("\r?\n", -1)) {
      assertTrue(line.isEmpty() || line.startsWith("ok ") || line.equals(ChildJvm.DONE),
          "printed by something else: '" + line + "'");
    }
  }

  public static final class Child {
    static final Map<String, Call> CALLS = new LinkedHashMap<>();

    static {
      CALLS.put("establishContext", PcscCalls::establishContext);
      CALLS.put("releaseContext", () -> PcscCalls.releaseContext(1));
      CALLS.put("listReaders", () -> PcscCalls.listReaders(1));
      CALLS.put("connect", () -> PcscCalls.connect(1, "Fake Reader 0", 2, 3, new int[1]));
      CALLS.put("reconnect", () -> PcscCalls.reconnect(1, 2, 3, 0));
      CALLS.put("disconnect", () -> PcscCalls.disconnect(1, 0));
      CALLS.put("beginTransaction", () -> PcscCalls.beginTransaction(1));
      CALLS.put("endTransaction", () -> PcscCalls.endTransaction(1, 0));
      CALLS.put("status", () -> PcscCalls.status(1, new int[2]));
      CALLS.put("transmit", () -> PcscCalls.transmit(1, 2, new byte[] {0}, 258));
      CALLS.put("control", () -> PcscCalls.control(1, 1, new byte[] {0}, 258));
      CALLS.put("getAttrib", () -> PcscCalls.getAttrib(1, 1));
      CALLS.put("getStatusChange", () -> PcscCalls.getStatusChange(
          1, 0, new String[] {"Fake Reader 0"}, new int[1], new int[1], null));
      CALLS.put("cancel", () -> PcscCalls.cancel(1));
      // Arguments that would be refused are not looked at before the binding is.
      CALLS.put("connect.nullName", () -> PcscCalls.connect(1, null, 2, 3, null));
    }

    public static void main(String[] args) throws Exception {
      Pcsc.loadBridge();
      for (Map.Entry<String, Call> call : CALLS.entrySet()) {
        String failure;
        try {
          call.getValue().run();
          failure = "no exception";
        } catch (UnsatisfiedLinkError e) {
          failure = NOT_BOUND.equals(e.getMessage()) ? null : "message: " + e.getMessage();
        } catch (Exception e) {
          failure = e.toString();
        }
        ChildJvm.report("unbound." + call.getKey(), failure);
      }
      FakeLibrary full = FakeLibrary.pcsc(TestPaths.fakePcsc());
      PcscCalls.bind(full.path);
      List<String> readers = new ArrayList<>();
      for (String reader : PcscCalls.listReaders(PcscCalls.establishContext())) readers.add(reader);
      ChildJvm.report("bound", readers.toString().equals("[Fake Reader 0]") ? null : "readers " + readers);
      ChildJvm.done();
    }
  }
}
