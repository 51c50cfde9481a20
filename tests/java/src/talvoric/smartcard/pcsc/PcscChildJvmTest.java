package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.TestPaths;

/**
 * What only a fresh JVM shows: the bridge before any initLib, after initLibs that failed in an
 * unbound bridge, and the line initLib prints (not flushed, so it may land anywhere in the
 * output). One child JVM runs every case of {@link PcscChildMain}.
 */
class PcscChildJvmTest {
  private static String output;
  private static final Map<String, String> results = new LinkedHashMap<>();

  @BeforeAll
  static void runChild() throws Exception {
    output = runChildJvm("pcsc-unbound", PcscChildMain.class);
    for (String line : output.split("\n")) {
      String[] parts = line.split("\\|", 3);
      if (parts.length == 3 && parts[0].equals("RESULT")) results.put(parts[1], parts[2]);
    }
  }

  /** The child's output one char per byte, after checking that it ended normally. */
  static String runChildJvm(String name, Class<?> mainClass) throws Exception {
    ChildJvm child = ChildJvm.run(name, mainClass);
    String text = child.latin1();
    assertEquals(0, child.exitCode, "child JVM " + name + " failed (log " + child.log + "):\n" + text);
    return text;
  }

  static Stream<Arguments> outcomes() {
    String ule = "java.lang.UnsatisfiedLinkError: ";
    String[][] unbound = {
      {"SCardEstablishContext", "SCardEstablishContext"},
      {"SCardReleaseContext", "SCardReleaseContext"},
      {"SCardListReaders", "SCardListReaders"},
      {"SCardConnect", "SCardConnect"},
      {"SCardReconnect", "SCardReconnect"},
      {"SCardDisconnect", "SCardDisconnect"},
      {"SCardBeginTransaction", "SCardBeginTransaction"},
      {"SCardEndTransaction", "SCardEndTransaction"},
      {"SCardTransmit", "SCardTransmit"},
      {"SCardTransmit.illegalProtocol", "SCardTransmit"},
      {"SCardStatus", "SCardStatus"},
    };
    List<Arguments> rows = new ArrayList<>();
    // Before any initLib, and after one that failed to load: every global still null.
    for (String prefix : new String[] {"unbound", "afterUnloadable"}) {
      for (String[] call : unbound) {
        rows.add(Arguments.of(prefix + "." + call[0], ule + Bridge.missing(call[1])));
      }
      rows.add(Arguments.of(prefix + ".SCardControl", ule + Bridge.CONTROL_MISSING));
      rows.add(Arguments.of(prefix + ".SCardControl.nullCommand", ule + Bridge.CONTROL_MISSING));
    }
    // The out-arrays of refused calls keep what they held.
    rows.add(Arguments.of("unbound.SCardStatus.arrays", "ok -7,-7"));
    rows.add(Arguments.of("unbound.SCardConnect.array", "ok -7"));
    rows.add(Arguments.of("initLib.unloadable", ule + "PC/SC lib+ not found"));
    rows.add(Arguments.of("initLib.noConnect", ule + Bridge.missing("SCardConnect")));
    // A library lacking SCardConnect, bound into an unbound bridge: the three before it answer,
    // everything after it is still null.
    rows.add(Arguments.of("afterNoConnect.SCardEstablishContext", "ok " + 0x1234));
    rows.add(Arguments.of("afterNoConnect.SCardListReaders", "ok " + "Fake Reader 0\0\0".length()));
    rows.add(Arguments.of("afterNoConnect.SCardDisconnect", "ok"));
    rows.add(Arguments.of("afterNoConnect.SCardConnect", ule + Bridge.missing("SCardConnect")));
    for (String after : new String[] {"SCardStatus", "SCardReconnect", "SCardReleaseContext",
        "SCardTransmit", "SCardBeginTransaction", "SCardEndTransaction"}) {
      rows.add(Arguments.of("afterNoConnect." + after, ule + Bridge.missing(after)));
    }
    rows.add(Arguments.of("afterNoConnect.SCardControl", ule + Bridge.CONTROL_MISSING));
    rows.add(Arguments.of("initLib.full.first", "ok"));
    rows.add(Arguments.of("initLib.full.second", "ok"));
    rows.add(Arguments.of("afterFull.SCardEstablishContext", "ok " + 0x1234));
    return rows.stream();
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("outcomes")
  void childOutcome(String name, String expected) {
    assertEquals(expected, results.get(name), "case " + name);
  }

  /** The line as the bytes printf wrote: the path in the JVM's modified UTF-8. */
  private static String line(String path) {
    String bytes = new String(path.getBytes(StandardCharsets.UTF_8), StandardCharsets.ISO_8859_1);
    return "\n\ntry to load lib: " + bytes + "\n\n";
  }

  private static int count(String text, String part) {
    int n = 0;
    for (int i = text.indexOf(part); i >= 0; i = text.indexOf(part, i + 1)) n++;
    return n;
  }

  @Test
  void everyInitLibPrintsItsLineEvenWhenTheLoadFails() {
    assertTrue(PcscChildMain.unloadablePath().contains("\u00e4"));
    assertEquals(1, count(output, line(PcscChildMain.unloadablePath())), output);
    assertEquals(1, count(output, line(TestPaths.fakePcsc("no_SCardConnect"))), output);
    assertEquals(2, count(output, line(TestPaths.fakePcsc())), output);
  }
}
