package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/** Connecting by reader name, and the out-arrays of SCardConnect and SCardReconnect. */
class PcscConnectionTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindFull();
  }

  static Stream<Arguments> readerNames() {
    return Stream.of(
        Arguments.of("Fake Reader 0", "46616B65205265616465722030"),
        // Modified UTF-8: a NUL character is C0 80, so the name does not end there.
        Arguments.of("a\u0000b", "61C08062"),
        Arguments.of("\u00e4", "C3A4"),
        Arguments.of("\u20ac", "E282AC"),
        // A character outside the BMP: each surrogate on its own, three bytes each.
        Arguments.of("\uD83D\uDE00", "EDA0BDEDB880"),
        Arguments.of("", ""));
  }

  @ParameterizedTest
  @MethodSource("readerNames")
  void theReaderNameArrivesInModifiedUtf8(String name, String hex) throws Exception {
    long[] active = Bridge.sentinel(1);
    assertEquals(0x5678, Pcsc.SCardConnect(0x1234, name, 2, 3, active));
    assertEquals(hex, Bridge.hex(fake.getBytes("in.reader")));
    assertArrayEquals(new long[] {2}, active);
  }

  @Test
  void aNullReaderNameIsRefusedWithoutAConnection() {
    long[] active = Bridge.sentinel(1);
    assertThrows(NullPointerException.class, () -> Pcsc.SCardConnect(0x1234, null, 2, 3, active));
    assertEquals(0, fake.get("calls.SCardConnect"));
    assertArrayEquals(Bridge.sentinel(1), active);
  }

  @ParameterizedTest
  @CsvSource({"-1, java.lang.NullPointerException", "0, java.lang.ArrayIndexOutOfBoundsException"})
  void connectRefusesAnUnusableProtocolArrayBeforeConnecting(int length, String exception) {
    long[] active = length < 0 ? null : new long[length];
    Throwable e = assertThrows(Throwable.class, () -> Pcsc.SCardConnect(0x1234, "R", 2, 3, active));
    assertEquals(exception, e.getClass().getName());
    // A connection opened here would have no holder of its handle.
    assertEquals(0, fake.get("calls.SCardConnect"));
  }

  @ParameterizedTest
  @CsvSource({"-1, java.lang.NullPointerException, 0", "0, java.lang.ArrayIndexOutOfBoundsException, 1"})
  void reconnectWithAnUnusableProtocolArray(int length, String exception, long calls) {
    long[] active = length < 0 ? null : new long[length];
    Throwable e = assertThrows(Throwable.class, () -> Pcsc.SCardReconnect(0x5678, 2, 3, 1, active));
    assertEquals(exception, e.getClass().getName());
    // A null array is refused before the call; an empty one meets the JVM's index check
    // when the protocol is written, after the card was reconnected.
    assertEquals(calls, fake.get("calls.SCardReconnect"));
  }

  @Test
  void aConnectionRunsThroughEveryCallOnTheSameHandle() throws Exception {
    fake.set("out.card", 0x0000000087654321L).set("out.activeProtocol", 1);
    long[] active = {0};
    long card = Pcsc.SCardConnect(0x1234, "Fake Reader 0", 2, 3, active);
    assertEquals(1, active[0]);
    fake.set("out.activeProtocol", 2);
    Pcsc.SCardReconnect(card, 1, 2, 1, active);
    assertEquals(2, active[0]);
    Pcsc.SCardBeginTransaction(card);
    Pcsc.SCardEndTransaction(card, 0);
    Pcsc.SCardDisconnect(card, 1);
    assertEquals(
        "SCardConnect\nSCardReconnect\nSCardBeginTransaction\nSCardEndTransaction\nSCardDisconnect\n",
        fake.getString("log"));
    assertEquals(Bridge.handle(0x87654321L), fake.get("in.card"));
    assertEquals(1, fake.get("in.disposition"));
  }
}
