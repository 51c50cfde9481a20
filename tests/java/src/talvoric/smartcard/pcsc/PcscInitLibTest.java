package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static talvoric.smartcard.pcsc.Bridge.assertLinkError;
import static talvoric.smartcard.pcsc.Bridge.lacking;
import static talvoric.smartcard.pcsc.Bridge.missing;
import static talvoric.smartcard.pcsc.Bridge.other;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * initLib in this JVM: which library each entry point is bound into after a successful, a
 * failed and a refused initLib. Every entry point is probed by calling it and reading which
 * library recorded the call; the three structures by the address that SCardTransmit received.
 */
class PcscInitLibTest {
  @BeforeEach
  void bindOther() {
    Bridge.bindFull();
    Pcsc.initLib(other().path);
  }

  @AfterEach
  void rebindFull() {
    Bridge.bindFull();
  }

  static Stream<String> everySymbol() {
    // SCardGetAttrib too: on Linux a library without it binds completely.
    return Stream.of(
        "SCardEstablishContext", "SCardListReaders", "SCardDisconnect", "SCardConnect",
        "SCardGetAttrib", "SCardStatus", "SCardReconnect", "SCardReleaseContext", "SCardTransmit",
        "SCardControl", "SCardBeginTransaction", "SCardEndTransaction", "g_rgSCardT0Pci",
        "g_rgSCardT1Pci", "g_rgSCardRawPci");
  }

  @ParameterizedTest(name = "library without {0}")
  @MethodSource("everySymbol")
  void aMissingSymbolLeavesTheMixedState(String symbol) throws Exception {
    FakeLibrary variant = lacking(symbol);
    List<String> order = Bridge.symbols();
    int failing = order.indexOf(symbol);
    if (failing < 0) {
      Pcsc.initLib(variant.path);
    } else {
      assertLinkError(missing(symbol), () -> Pcsc.initLib(variant.path));
    }
    // Before the failing symbol: the new library; the symbol itself: nothing; after it: the
    // library bound before.
    Map<String, FakeLibrary> owners = new LinkedHashMap<>();
    for (int i = 0; i < order.size(); i++) {
      owners.put(order.get(i), failing < 0 || i < failing ? variant : i == failing ? null : other());
    }
    assertBinding(owners);
  }

  static Stream<String> unloadablePaths() throws IOException {
    File work = new File(TestPaths.require("talvoric.test.work"));
    File notALibrary = new File(work, "not-a-library.so");
    try (FileOutputStream out = new FileOutputStream(notALibrary)) {
      out.write("plain text\n".getBytes("US-ASCII"));
    }
    return Stream.of(
        new File(work, "no-such-library.so").getPath(), work.getPath(), notALibrary.getPath());
  }

  @ParameterizedTest
  @MethodSource("unloadablePaths")
  void aPathThatCannotBeLoadedChangesNoGlobal(String path) throws Exception {
    assertLinkError("PC/SC lib+ not found", () -> Pcsc.initLib(path));
    assertBinding(allOwnedBy(other()));
  }

  @Test
  void aNullPathIsRefusedAndChangesNoGlobal() throws Exception {
    assertThrows(NullPointerException.class, () -> Pcsc.initLib(null));
    assertBinding(allOwnedBy(other()));
  }

  @Test
  void theSamePathTwiceBindsTheSameEntryPoints() throws Exception {
    Pcsc.initLib(Bridge.full().path);
    Pcsc.initLib(Bridge.full().path);
    assertBinding(allOwnedBy(Bridge.full()));
  }

  private static Map<String, FakeLibrary> allOwnedBy(FakeLibrary library) {
    Map<String, FakeLibrary> owners = new LinkedHashMap<>();
    for (String symbol : Bridge.symbols()) owners.put(symbol, library);
    return owners;
  }

  /** A call of each entry point, with arguments that the fake accepts. */
  private static Executable call(String function) {
    switch (function) {
      case "SCardEstablishContext":
        return Pcsc::SCardEstablishContext;
      case "SCardListReaders":
        return () -> Pcsc.SCardListReaders(1);
      case "SCardDisconnect":
        return () -> Pcsc.SCardDisconnect(1, 0);
      case "SCardConnect":
        return () -> Pcsc.SCardConnect(1, "Fake Reader 0", 2, 3, new long[1]);
      case "SCardGetAttrib":
        return () -> Pcsc.SCardGetAttrib(1, 0x90300);
      case "SCardStatus":
        return () -> Pcsc.SCardStatus(1, new long[1], new long[1]);
      case "SCardReconnect":
        return () -> Pcsc.SCardReconnect(1, 2, 3, 0, new long[1]);
      case "SCardReleaseContext":
        return () -> Pcsc.SCardReleaseContext(1);
      case "SCardControl":
        return () -> Pcsc.SCardControl(1, 0x42000001, new byte[] {1});
      case "SCardBeginTransaction":
        return () -> Pcsc.SCardBeginTransaction(1);
      case "SCardEndTransaction":
        return () -> Pcsc.SCardEndTransaction(1, 0);
      default:
        throw new IllegalArgumentException(function);
    }
  }

  /**
   * Asserts, for every symbol, which library answers it ({@code null}: none, the bridge raises
   * the symbol's link error and calls nobody).
   */
  private static void assertBinding(Map<String, FakeLibrary> owners) {
    List<FakeLibrary> libraries = new ArrayList<>();
    for (FakeLibrary library : owners.values()) {
      if (library != null && !libraries.contains(library)) libraries.add(library);
    }
    if (!libraries.contains(other())) libraries.add(other());
    List<Executable> checks = new ArrayList<>();
    for (Map.Entry<String, FakeLibrary> entry : owners.entrySet()) {
      String symbol = entry.getKey();
      // SCardTransmit is probed with each structure below.
      if (symbol.startsWith("g_rgSCard") || symbol.equals("SCardTransmit")) continue;
      checks.add(() -> assertAnsweredBy(symbol, entry.getValue(), libraries));
    }
    long[][] protocols = {{1}, {2}, {Bridge.rawProtocol()}};
    String[] structures = {"g_rgSCardT0Pci", "g_rgSCardT1Pci", "g_rgSCardRawPci"};
    String[] ownKeys = {"pci.T0", "pci.T1", "pci.Raw"};
    for (int i = 0; i < structures.length; i++) {
      long protocol = protocols[i][0];
      String structure = structures[i];
      String ownKey = ownKeys[i];
      checks.add(
          () ->
              assertTransmitStructure(
                  protocol, owners.get("SCardTransmit"), structure, owners.get(structure), ownKey,
                  libraries));
    }
    assertAll(checks);
  }

  private static void resetAll(List<FakeLibrary> libraries) {
    for (FakeLibrary library : libraries) library.reset();
  }

  private static void assertAnsweredBy(String function, FakeLibrary owner, List<FakeLibrary> libraries)
      throws Throwable {
    resetAll(libraries);
    if (owner == null) {
      String message = function.equals("SCardControl") ? Bridge.CONTROL_MISSING : missing(function);
      assertLinkError(message, call(function));
      // SCardControl's check comes before the array is touched, so even a null one is fine.
      if (function.equals("SCardControl")) {
        assertLinkError(message, () -> Pcsc.SCardControl(1, 0x42000001, null));
      }
    } else {
      call(function).execute();
    }
    // The reader list is asked twice: its length, then its bytes.
    long calls = function.equals("SCardListReaders") ? 2 : 1;
    for (FakeLibrary library : libraries) {
      assertEquals(
          library == owner ? calls : 0,
          library.get("calls." + function),
          function + " calls recorded by " + library.getString("variant"));
    }
  }

  private static void assertTransmitStructure(
      long protocol,
      FakeLibrary transmitOwner,
      String structure,
      FakeLibrary structureOwner,
      String ownKey,
      List<FakeLibrary> libraries) {
    resetAll(libraries);
    byte[] command = {0x00, (byte) 0xA4, 0x04, 0x00};
    if (transmitOwner == null) {
      assertLinkError(missing("SCardTransmit"), () -> Pcsc.SCardTransmit(1, protocol, command));
    } else if (structureOwner == null) {
      assertLinkError(missing(structure), () -> Pcsc.SCardTransmit(1, protocol, command));
    } else {
      assertDoesNotThrow(() -> Pcsc.SCardTransmit(1, protocol, command));
      assertEquals(
          structureOwner.get(ownKey),
          transmitOwner.get("in.sendPciAddr"),
          "protocol " + protocol + ": " + structure + " of " + structureOwner.getString("variant"));
    }
    for (FakeLibrary library : libraries) {
      long expectedCalls = library == transmitOwner && structureOwner != null ? 1 : 0;
      assertEquals(
          expectedCalls,
          library.get("calls.SCardTransmit"),
          "protocol " + protocol + ": transmits recorded by " + library.getString("variant"));
    }
  }
}
