package talvoric.smartcard.ctapi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static talvoric.smartcard.ctapi.Slots.assertLinkError;
import static talvoric.smartcard.ctapi.Slots.full;
import static talvoric.smartcard.ctapi.Slots.load;
import static talvoric.smartcard.ctapi.Slots.other;
import static talvoric.smartcard.ctapi.Slots.unload;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import talvoric.smartcard.test.TestPaths;

/** initLib and unloadLib: which slot a library goes into, and what each failure leaves. */
class CtApiSlotsTest {
  @BeforeEach
  void start() {
    Slots.start();
  }

  @AfterEach
  void giveBack() {
    Slots.unloadAll();
  }

  @Test
  void theLowestFreeSlotIsTakenAndReused() {
    assertEquals(0, load(full().path));
    assertEquals(1, load(other().path));
    assertEquals(2, load(full().path));
    unload(1);
    unload(0);
    assertEquals(0, load(other().path));
    assertEquals(1, load(full().path));
    assertEquals(3, load(full().path));
  }

  @Test
  void onePathInTwoSlotsOutlivesTheUnloadOfOne() {
    int first = load(full().path);
    int second = load(full().path);
    assertEquals(0, first);
    assertEquals(1, second);
    unload(first);
    assertLinkError("reference to CT_init is NULL", () -> CtApi.init(first, 1, 1));
    full().set("rv.CT_init", 0).set("rv.CT_close", 0);
    assertEquals(0, CtApi.init(second, 3, 4));
    assertEquals(3, full().get("in.ctn"));
    assertEquals(4, full().get("in.pn"));
    assertEquals(0, CtApi.data(second, 3, 0, 2, 2, new byte[] {1, 2}, 10, new byte[10]));
    assertEquals(0, CtApi.close(second, 3));
    assertEquals(3, full().get("calls.total"));
  }

  @Test
  void fiftySlotsAreAllThereIs() {
    for (int i = 0; i < Slots.MAX; i++) assertEquals(i, load(full().path));
    assertLinkError(Slots.ALL_TAKEN, () -> CtApi.initLib(full().path));
    // The path is not read with every slot taken: a null or unloadable one gets the same answer.
    assertLinkError(Slots.ALL_TAKEN, () -> CtApi.initLib(null));
    assertLinkError(Slots.ALL_TAKEN, () -> CtApi.initLib(unloadable().getPath()));
    unload(49);
    assertEquals(49, load(full().path));
    unload(17);
    assertEquals(17, load(other().path));
    assertEquals(0, CtApi.init(17, 0, 0));
    assertEquals(1, other().get("calls.CT_init"));
  }

  static File unloadable() {
    return new File(TestPaths.require("talvoric.test.work"), "no-such-ctapi-\u00e4.so");
  }

  static Stream<String> unloadablePaths() throws IOException {
    File work = new File(TestPaths.require("talvoric.test.work"));
    File text = new File(work, "not-a-ctapi-library.so");
    try (FileOutputStream out = new FileOutputStream(text)) {
      out.write("plain text\n".getBytes("US-ASCII"));
    }
    return Stream.of(unloadable().getPath(), text.getPath(), work.getPath());
  }

  @ParameterizedTest(name = "path \"{0}\"")
  @MethodSource("unloadablePaths")
  void aPathThatCannotBeLoadedLeavesTheSlotFree(String path) {
    assertEquals(0, load(full().path));
    assertLinkError("CT-API DLL not found", () -> CtApi.initLib(path));
    assertEquals(1, load(other().path));
  }

  @Test
  void aNullPathIsRefusedOnceASlotIsFree() {
    assertEquals(0, load(full().path));
    NullPointerException e = assertThrows(NullPointerException.class, () -> CtApi.initLib(null));
    assertEquals("CT-API library path is null", e.getMessage());
    assertEquals(1, load(full().path));
  }

  static Stream<Arguments> lackingLibraries() {
    return Stream.of(
        Arguments.of("no_CT_init", "CT_init missing in DLL"),
        Arguments.of("no_CT_data", "CT_data missing in DLL"),
        Arguments.of("no_CT_close", "CT_close missing in DLL"),
        // The lookups stop at the first missing name.
        Arguments.of("no_CT_init_CT_data", "CT_init missing in DLL"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("lackingLibraries")
  void aLibraryLackingAnEntryPointIsGivenBackAndItsSlotLeftEmpty(String variant, String message)
      throws IOException {
    // Only the bridge opens these variants in this JVM, so their mapping shows its reference.
    String path = TestPaths.fakeCtapi(variant);
    assertEquals(0, load(full().path));
    assertLinkError(message, () -> CtApi.initLib(path));
    assertFalse(Slots.isMapped(path), path + " is still loaded");
    // Slot 1 holds nothing: no entry point, and no library to give back a second time.
    assertLinkError("reference to CT_init is NULL", () -> CtApi.init(1, 0, 0));
    assertLinkError("reference to CT_data is NULL", () -> CtApi.data(1, 0, 0, 0, 0, new byte[0], 0, new byte[0]));
    assertLinkError("reference to CT_close is NULL", () -> CtApi.close(1, 0));
    assertLinkError("CT-API DLL index 1 could not be unloaded", () -> CtApi.unloadLib(1));
    assertEquals(1, load(full().path));
  }

  @ParameterizedTest(name = "unloadLib({0})")
  @ValueSource(ints = {50, 51, Integer.MAX_VALUE, -1, -50, Integer.MIN_VALUE})
  void anIndexOutOfRangeIsRefusedAndTheTableUntouched(int index) {
    assertEquals(0, load(full().path));
    assertLinkError("libParamIndex too large in unloadLib", () -> CtApi.unloadLib(index));
    assertEquals(0, CtApi.init(0, 0, 0));
    assertEquals(1, load(full().path));
  }

  @ParameterizedTest(name = "unloadLib({0}) of a free slot")
  @ValueSource(ints = {0, 7, 49})
  void aFreeSlotCannotBeUnloaded(int index) {
    assertLinkError("CT-API DLL index " + index + " could not be unloaded", () -> CtApi.unloadLib(index));
    assertEquals(0, load(full().path));
  }

  @Test
  void aSecondUnloadReportsTheIndexAndTheSlotStaysFree() {
    load(full().path);
    int index = load(full().path);
    unload(index);  // succeeds: no exception
    assertLinkError("CT-API DLL index 1 could not be unloaded", () -> CtApi.unloadLib(index));
    assertLinkError("reference to CT_init is NULL", () -> CtApi.init(index, 0, 0));
    assertEquals(1, load(full().path));
  }

  @Test
  void unloadLibDoesNotCloseTheTerminal() {
    int index = load(full().path);
    unload(index);
    assertEquals(0, full().get("calls.total"));
  }
}
