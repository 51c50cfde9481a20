package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.text.ParseException;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * A PC/SC failure of every method reaches Java as a ParseException of the method's message
 * (trailing blank included) and the return code read as an int; no out-array and no command
 * array is changed on that path.
 */
class PcscFailureTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindFull();
    // A library that writes into the send buffer even when it fails the call.
    fake.setBytes("out.sendOverwrite", new byte[] {(byte) 0xEE, (byte) 0xEE, (byte) 0xEE});
  }

  /** The arrays a call is given, checked afterwards. */
  static final class Arrays {
    final long[] out = Bridge.sentinel(1);
    final long[] second = Bridge.sentinel(1);
    final byte[] command = {0x00, (byte) 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
  }

  interface Call {
    void run(Arrays a) throws Exception;
  }

  private static Object[] method(String rvKey, String message, Call call) {
    return new Object[] {rvKey, message, call};
  }

  static List<Object[]> methods() {
    List<Object[]> methods = new ArrayList<>();
    methods.add(method("rv.SCardEstablishContext", "SCardEstablishContext+ ", a -> Pcsc.SCardEstablishContext()));
    methods.add(method("rv.SCardReleaseContext", "SCardReleaseContext+ ", a -> Pcsc.SCardReleaseContext(0x1234)));
    methods.add(method("rv.SCardListReaders.query", "SCardListReaders+ ", a -> Pcsc.SCardListReaders(0x1234)));
    methods.add(method("rv.SCardListReaders.fill", "SCardListReaders+ ", a -> Pcsc.SCardListReaders(0x1234)));
    methods.add(method("rv.SCardConnect", "SCardConnect+ ",
        a -> Pcsc.SCardConnect(0x1234, "Fake Reader 0", 2, 3, a.out)));
    methods.add(method("rv.SCardReconnect", "SCardReconnect+ ", a -> Pcsc.SCardReconnect(0x5678, 2, 3, 1, a.out)));
    methods.add(method("rv.SCardDisconnect", "SCardDisconnect+ ", a -> Pcsc.SCardDisconnect(0x5678, 0)));
    methods.add(method("rv.SCardBeginTransaction", "SCardBeginTransaction+ ", a -> Pcsc.SCardBeginTransaction(0x5678)));
    methods.add(method("rv.SCardEndTransaction", "SCardEndTransaction+ ", a -> Pcsc.SCardEndTransaction(0x5678, 0)));
    methods.add(method("rv.SCardTransmit", "SCardTransmit+ ", a -> Pcsc.SCardTransmit(0x5678, 2, a.command)));
    methods.add(method("rv.SCardControl", "SCardControl+ ", a -> Pcsc.SCardControl(0x5678, 0x42000D48, a.command)));
    methods.add(method("rv.SCardStatus", "SCardStatus+ ", a -> Pcsc.SCardStatus(0x5678, a.out, a.second)));
    return methods;
  }

  /** PC/SC codes as the library returns them, and the int that getErrorOffset() gives. */
  static final long[][] CODES = {
    {0x8010002EL, -2146435026}, // SCARD_E_NO_READERS_AVAILABLE
    {0x80100069L, -2146434967}, // SCARD_W_REMOVED_CARD
    {1, 1},
    {0x7FFFFFFFL, Integer.MAX_VALUE},
    {0xFFFFFFFFL, -1},
  };

  static Stream<Arguments> failures() {
    List<Arguments> rows = new ArrayList<>();
    for (Object[] method : methods()) {
      for (long[] code : CODES) {
        rows.add(Arguments.of(method[0], method[1], method[2], code[0], (int) code[1]));
      }
    }
    return rows.stream();
  }

  @ParameterizedTest(name = "{0} = {3}")
  @MethodSource("failures")
  void aFailureIsAParseExceptionAndTouchesNoArray(
      String rvKey, String message, Call call, long returned, int errorOffset) {
    fake.set(rvKey, returned);
    Arrays a = new Arrays();
    ParseException e = assertThrows(ParseException.class, () -> call.run(a));
    assertEquals(message, e.getMessage());
    assertEquals(errorOffset, e.getErrorOffset());
    assertArrayEquals(Bridge.sentinel(1), a.out, "first out-array");
    assertArrayEquals(Bridge.sentinel(1), a.second, "second out-array");
    assertArrayEquals(new Arrays().command, a.command, "command array");
  }
}
