package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.text.ParseException;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * The reader multi-string: one UTF-16 unit per byte, by sign extension, every NUL included,
 * and never a byte the library did not write.
 */
class PcscReaderListTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindFull();
  }

  private static byte[] bytes(int... values) {
    byte[] b = new byte[values.length];
    for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
    return b;
  }

  static Stream<Arguments> lists() {
    byte[] ab = bytes('A', 0, 'B', 0, 0);
    return Stream.of(
        // bytes the library holds, length of the query (-1: theirs), length the fill reports, string
        Arguments.of("two readers", ab, -1, -1, "A\0B\0\0"),
        Arguments.of("ASCII unchanged", bytes('R', 'd', 'r', ' ', '0', 0, 0), -1, -1, "Rdr 0\0\0"),
        Arguments.of("0xE4 sign-extended", bytes('R', 0xE4, 0, 0), -1, -1, "R\uFFE4\0\0"),
        Arguments.of("0x7F 0x80 0xFF", bytes(0x7F, 0x80, 0xFF, 0, 0), -1, -1, "\u007F\uFF80\uFFFF\0\0"),
        // A reader left between the two calls: only what the fill wrote reaches Java.
        Arguments.of("fill shorter than query", ab, -1, 3, "A\0B"),
        // A library that claims more than it was given room for: cut to the query's length.
        Arguments.of("fill longer than query", ab, 3, 5, "A\0B"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("lists")
  void theListArrivesAsOneUnitPerByte(String name, byte[] readers, long queryLen, long fillLen, String expected)
      throws Exception {
    fake.setBytes("out.readers", readers).set("out.readers.queryLen", queryLen).set("out.readers.fillLen", fillLen);
    assertEquals(expected, Pcsc.SCardListReaders(0x1234));
    assertEquals(0, fake.get("in.readers.groups"), "mszGroups is null");
    assertEquals(queryLen < 0 ? readers.length : queryLen, fake.get("in.readers.fillLenIn"),
        "the fill is offered the queried length");
  }

  @Test
  void noReadersIsTheLibrarysCode() {
    fake.set("rv.SCardListReaders.query", 0x8010002EL);
    ParseException e = assertThrows(ParseException.class, () -> Pcsc.SCardListReaders(0x1234));
    assertEquals("SCardListReaders+ ", e.getMessage());
    assertEquals(-2146435026, e.getErrorOffset());
    assertEquals(1, fake.get("calls.SCardListReaders"), "no filling call");
  }

  static Stream<Long> hugeLengths() {
    Stream<Long> lengths = Stream.of(0x80000000L, 0xFFFFFFFFL);
    // Only where DWORD is 64 bits wide can the library report a length past 32 bits.
    boolean wideDword = Bridge.is64Bit() && !Bridge.isWindows();
    return wideDword ? Stream.concat(lengths, Stream.of(0x100000005L)) : lengths;
  }

  @ParameterizedTest
  @MethodSource("hugeLengths")
  void aLengthNoJavaStringCanHoldIsAFailedAllocation(long length) {
    fake.set("out.readers.queryLen", length);
    ParseException e = assertThrows(ParseException.class, () -> Pcsc.SCardListReaders(0x1234));
    assertEquals("No mem for readerList", e.getMessage());
    assertEquals(0, e.getErrorOffset());
    assertEquals(1, fake.get("calls.SCardListReaders"), "no filling call");
  }
}
