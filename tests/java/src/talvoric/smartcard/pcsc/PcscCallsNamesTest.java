package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import talvoric.smartcard.test.FakeLibrary;

/**
 * Reader names between pcsc-lite's UTF-8 and Java: a name listed connects again with exactly
 * the bytes the library listed, whatever they are, and a name from Java reaches the library as
 * UTF-8 (never the JVM's modified UTF-8, which splits a character beyond the BMP in two and
 * writes U+0000 as two bytes).
 */
class PcscCallsNamesTest {
  private FakeLibrary fake;

  @BeforeEach
  void bind() {
    fake = Bridge.bindCallsFull();
  }

  static byte[] bytes(int... values) {
    byte[] b = new byte[values.length];
    for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
    return b;
  }

  static byte[] concat(String prefix, byte[] tail) {
    byte[] head = prefix.getBytes(StandardCharsets.UTF_8);
    byte[] all = new byte[head.length + tail.length];
    System.arraycopy(head, 0, all, 0, head.length);
    System.arraycopy(tail, 0, all, head.length, tail.length);
    return all;
  }

  static Stream<Arguments> listedNames() {
    // the name's bytes as the library lists them, the Java string
    return Stream.of(
        Arguments.of("ASCII", "Fake Reader 0".getBytes(StandardCharsets.UTF_8), "Fake Reader 0"),
        Arguments.of("Latin", "Lecteur \u00e9t\u00e9".getBytes(StandardCharsets.UTF_8), "Lecteur \u00e9t\u00e9"),
        Arguments.of("CJK", "\u8aad\u53d6\u6a5f".getBytes(StandardCharsets.UTF_8), "\u8aad\u53d6\u6a5f"),
        Arguments.of("beyondTheBmp", "Reader \ud83d\ude00 \ud800\udc00".getBytes(StandardCharsets.UTF_8),
            "Reader \ud83d\ude00 \ud800\udc00"),
        Arguments.of("lastCodePoint", bytes(0xF4, 0x8F, 0xBF, 0xBF), "\udbff\udfff"),
        // Malformed bytes become lone surrogates U+DC00 + byte, which give the byte back.
        Arguments.of("strayByte", concat("R ", bytes(0xFF)), "R \udcff"),
        Arguments.of("loneContinuation", concat("R ", bytes(0x80, 0x41)), "R \udc80A"),
        Arguments.of("cutSequence", concat("R ", bytes(0xE2, 0x82)), "R \udce2\udc82"),
        Arguments.of("overlong", bytes(0xC0, 0xAF), "\udcc0\udcaf"),
        Arguments.of("encodedSurrogate", bytes(0xED, 0xA0, 0x80), "\udced\udca0\udc80"),
        Arguments.of("aboveU10FFFF", bytes(0xF4, 0x90, 0x80, 0x80), "\udcf4\udc90\udc80\udc80"),
        Arguments.of("latin1", bytes(0x4C, 0xE9, 0x63), "L\udce9c"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("listedNames")
  void aListedNameConnectsWithItsOwnBytes(String name, byte[] listed, String expected) throws Exception {
    byte[] list = new byte[listed.length + 2];
    System.arraycopy(listed, 0, list, 0, listed.length);
    fake.setBytes("out.readers", list);
    String[] readers = PcscCalls.listReaders(0x1234);
    assertArrayEquals(new String[] {expected}, readers);
    PcscCalls.connect(0x1234, readers[0], 2, 3, new int[1]);
    assertEquals(Bridge.hex(listed), Bridge.hex(fake.getBytes("in.reader")));
    // The same name in a status-change call.
    PcscCalls.getStatusChange(0x1234, 0, readers, new int[1], new int[1], null);
    assertEquals(Bridge.hex(listed), Bridge.hex(fake.getBytes("in.stateReader")));
  }

  static Stream<Arguments> namesFromJava() {
    return Stream.of(
        Arguments.of("beyondTheBmp", "\ud83d\ude00", bytes(0xF0, 0x9F, 0x98, 0x80)),
        // No listing gives these: a lone high surrogate, a lone low one outside the escapes.
        Arguments.of("loneHighSurrogate", "R\ud83d", bytes(0x52, 0xEF, 0xBF, 0xBD)),
        Arguments.of("loneLowSurrogate", "\ude00R", bytes(0xEF, 0xBF, 0xBD, 0x52)),
        Arguments.of("twoHighSurrogates", "\ud83d\ud83d\ude00",
            bytes(0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80)));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("namesFromJava")
  void aNameFromJavaReachesTheLibraryAsUtf8(String name, String reader, byte[] expected) throws Exception {
    PcscCalls.connect(0x1234, reader, 2, 3, new int[1]);
    assertEquals(Bridge.hex(expected), Bridge.hex(fake.getBytes("in.reader")));
  }
}
