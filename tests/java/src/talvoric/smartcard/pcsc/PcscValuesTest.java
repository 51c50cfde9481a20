package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static talvoric.smartcard.pcsc.Bridge.handle;

import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * How handles and 32-bit values cross between Java's longs and the PC/SC types: handles whole
 * in the 64-bit builds and as their low 32 bits in the 32-bit ones; every other value from Java
 * as its low 32 bits; every out-value zero-extended.
 */
class PcscValuesTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindFull();
  }

  static final long[] HANDLES = {
    0x8000000012345678L, 0x0000000087654321L, 0x7FFFFFFF00000001L, -1L, 0x12345678L,
  };

  interface HandleCall {
    void run(long handle) throws Exception;
  }

  static Stream<Arguments> handlesIn() {
    Object[][] methods = {
      {"SCardReleaseContext", "in.context", (HandleCall) h -> Pcsc.SCardReleaseContext(h)},
      {"SCardListReaders", "in.context", (HandleCall) h -> Pcsc.SCardListReaders(h)},
      {"SCardConnect", "in.context", (HandleCall) h -> Pcsc.SCardConnect(h, "R", 2, 3, new long[1])},
      {"SCardReconnect", "in.card", (HandleCall) h -> Pcsc.SCardReconnect(h, 2, 3, 0, new long[1])},
      {"SCardDisconnect", "in.card", (HandleCall) h -> Pcsc.SCardDisconnect(h, 0)},
      {"SCardBeginTransaction", "in.card", (HandleCall) h -> Pcsc.SCardBeginTransaction(h)},
      {"SCardEndTransaction", "in.card", (HandleCall) h -> Pcsc.SCardEndTransaction(h, 0)},
      {"SCardTransmit", "in.card", (HandleCall) h -> Pcsc.SCardTransmit(h, 2, new byte[] {0})},
      {"SCardControl", "in.card", (HandleCall) h -> Pcsc.SCardControl(h, 1, new byte[] {0})},
      {"SCardStatus", "in.card", (HandleCall) h -> Pcsc.SCardStatus(h, new long[1], new long[1])},
    };
    List<Arguments> rows = new ArrayList<>();
    for (Object[] method : methods) {
      for (long h : HANDLES) rows.add(Arguments.of(method[0], method[1], method[2], h));
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0}({3})")
  @MethodSource("handlesIn")
  void aHandleFromJavaReachesTheLibrary(String method, String key, HandleCall call, long h) throws Exception {
    call.run(h);
    assertEquals(handle(h), fake.get(key), String.format("%s passed 0x%x", method, h));
  }

  static Stream<Long> handlesOut() {
    return java.util.Arrays.stream(HANDLES).boxed();
  }

  @ParameterizedTest
  @MethodSource("handlesOut")
  void aHandleFromTheLibraryComesBackAndGoesInUnchanged(long value) throws Exception {
    fake.set("out.context", value).set("out.card", value);
    long context = Pcsc.SCardEstablishContext();
    long card = Pcsc.SCardConnect(context, "R", 2, 3, new long[1]);
    assertEquals(handle(value), context, "context");
    assertEquals(handle(value), card, "card");
    // Handed back, the widened value reaches the library as the value it handed out.
    Pcsc.SCardDisconnect(card, 0);
    assertEquals(handle(value), fake.get("in.card"));
    Pcsc.SCardReleaseContext(context);
    assertEquals(handle(value), fake.get("in.context"));
  }

  interface ValueCall {
    void run(long value) throws Exception;
  }

  static Stream<Arguments> valuesIn() {
    Object[][] parameters = {
      {"SCardConnect dwShareMode", "in.shareMode", (ValueCall) v -> Pcsc.SCardConnect(1, "R", v, 3, new long[1])},
      {"SCardConnect dwPreferredProtocols", "in.preferredProtocols",
          (ValueCall) v -> Pcsc.SCardConnect(1, "R", 2, v, new long[1])},
      {"SCardReconnect dwShareMode", "in.shareMode", (ValueCall) v -> Pcsc.SCardReconnect(1, v, 3, 0, new long[1])},
      {"SCardReconnect dwPreferredProtocols", "in.preferredProtocols",
          (ValueCall) v -> Pcsc.SCardReconnect(1, 2, v, 0, new long[1])},
      {"SCardReconnect dwInitialization", "in.initialization",
          (ValueCall) v -> Pcsc.SCardReconnect(1, 2, 3, v, new long[1])},
      {"SCardDisconnect dwDisposition", "in.disposition", (ValueCall) v -> Pcsc.SCardDisconnect(1, v)},
      {"SCardEndTransaction dwDisposition", "in.disposition", (ValueCall) v -> Pcsc.SCardEndTransaction(1, v)},
      {"SCardControl dwControlCode", "in.controlCode", (ValueCall) v -> Pcsc.SCardControl(1, v, new byte[] {0})},
    };
    long[][] values = {
      // value from Java, what the library receives
      {0xFFFFFFFF00000002L, 2},
      {0x00000001FFFFFFFFL, 0xFFFFFFFFL},
      {0x8000000080000000L, 0x80000000L},
      {3, 3},
    };
    List<Arguments> rows = new ArrayList<>();
    for (Object[] p : parameters) {
      for (long[] v : values) rows.add(Arguments.of(p[0], p[1], p[2], v[0], v[1]));
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0} {3}")
  @MethodSource("valuesIn")
  void aValueFromJavaPassesItsLow32Bits(String parameter, String key, ValueCall call, long value, long received)
      throws Exception {
    call.run(value);
    assertEquals(received, fake.get(key), String.format("%s 0x%x", parameter, value));
  }

  static Stream<Arguments> valuesOut() {
    // the library's value (64 bits wide where DWORD is), what Java receives
    long[][] values = {{0xFFFFFFFFL, 4294967295L}, {0x80000000L, 2147483648L}, {0x100000005L, 5}, {0, 0}};
    List<Arguments> rows = new ArrayList<>();
    for (String key : new String[] {"SCardConnect", "SCardReconnect", "SCardStatus state", "SCardStatus protocol"}) {
      for (long[] v : values) rows.add(Arguments.of(key, v[0], v[1]));
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0} {1}")
  @MethodSource("valuesOut")
  void anOutValueIsZeroExtendedIntoElementZeroOnly(String out, long value, long expected) throws Exception {
    long[] first = Bridge.sentinel(3);
    long[] second = Bridge.sentinel(3);
    switch (out) {
      case "SCardConnect":
        fake.set("out.activeProtocol", value);
        Pcsc.SCardConnect(1, "R", 2, 3, first);
        break;
      case "SCardReconnect":
        fake.set("out.activeProtocol", value);
        Pcsc.SCardReconnect(1, 2, 3, 0, first);
        break;
      case "SCardStatus state":
        fake.set("out.state", value);
        Pcsc.SCardStatus(1, first, second);
        break;
      default:
        fake.set("out.protocol", value);
        Pcsc.SCardStatus(1, second, first);
        break;
    }
    assertArrayEquals(new long[] {expected, Bridge.SENTINEL, Bridge.SENTINEL}, first);
  }

  @Test
  void aContextIsAskedForWithTheBuildsScopeAndNoReservedPointers() throws Exception {
    Pcsc.SCardEstablishContext();
    assertEquals(Bridge.isWindows() ? 0 : 2, fake.get("in.scope"), "dwScope");
    assertEquals(0, fake.get("in.reserved1"), "pvReserved1 is null");
    assertEquals(0, fake.get("in.reserved2"), "pvReserved2 is null");
  }
}
