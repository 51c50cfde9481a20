package talvoric.smartcard.pcsc;

import java.io.File;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.security.AccessController;
import java.security.PrivilegedAction;
import java.util.ArrayList;
import java.util.List;
import talvoric.smartcard.NativeLoader;

/**
 * Where the platform's PC/SC libraries differ for a caller of the bridge: pcsc-lite on Linux,
 * WinSCard on Windows.
 */
public final class PcscPlatform {
  private static final PcscPlatform CURRENT = running();

  private final boolean windows;

  private PcscPlatform(boolean windows) {
    this.windows = windows;
  }

  /**
   * The running JVM's platform.
   *
   * @return the platform of {@link NativeLoader#platform()}
   */
  public static PcscPlatform current() {
    return CURRENT;
  }

  /**
   * The platform from the system properties, read with this class's own permissions; where a
   * security manager refuses even those, from the file-name separator. A class initializer
   * that failed would break every later use of the class, and of the card API that reached it.
   */
  private static PcscPlatform running() {
    try {
      return of(AccessController.doPrivileged((PrivilegedAction<String>) NativeLoader::platform));
    } catch (SecurityException e) {
      return new PcscPlatform(File.separatorChar == '\\');
    }
  }

  /**
   * The platform named as the jar names platforms.
   *
   * @param platform {@code linux-x86_64}, {@code windows-x86}, ...: a name that starts with
   *     {@code windows-} is WinSCard, any other pcsc-lite
   * @return that platform
   */
  public static PcscPlatform of(String platform) {
    return new PcscPlatform(platform.startsWith("windows-"));
  }

  /**
   * Whether this is WinSCard.
   *
   * @return {@code true} for WinSCard, {@code false} for pcsc-lite
   */
  public boolean isWindows() {
    return windows;
  }

  /**
   * The PC/SC library's usual name.
   *
   * @return {@code winscard.dll} with WinSCard, {@code libpcsclite.so.1} with pcsc-lite
   */
  public String defaultLibrary() {
    return windows ? "winscard.dll" : "libpcsclite.so.1";
  }

  /**
   * The raw protocol's value, for {@link Pcsc#SCardTransmit(long, long, byte[])}.
   *
   * @return {@code 0x10000} with WinSCard, {@code 4} with pcsc-lite
   */
  public long rawProtocol() {
    return windows ? 0x10000 : 4;
  }

  /**
   * The reader names in the multi-string {@link Pcsc#SCardListReaders(long)} returns. The bridge
   * hands each byte of a name over as one char; the bytes are UTF-8 with pcsc-lite and the ANSI
   * code page with WinSCard. A name read here connects again through {@link Pcsc#SCardConnect}.
   *
   * @param multiString the names, each followed by a NUL, as {@code SCardListReaders} returns
   *     them
   * @return the names, decoded, in their order; empty names are left out
   */
  public List<String> readerNames(String multiString) {
    List<String> names = new ArrayList<String>();
    int start = 0;
    for (int i = 0; i <= multiString.length(); i++) {
      if (i < multiString.length() && multiString.charAt(i) != 0) continue;
      if (i > start) names.add(decode(multiString.substring(start, i)));
      start = i + 1;
    }
    return names;
  }

  private String decode(String units) {
    byte[] bytes = new byte[units.length()];
    for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) units.charAt(i);
    return new String(bytes, windows ? Charset.defaultCharset() : StandardCharsets.UTF_8);
  }

  /**
   * The control code of reader function {@code function} (0 to 4095), as the platform's
   * {@code SCARD_CTL_CODE} forms it: {@code 0x00310000 | function << 2} with WinSCard,
   * {@code 0x42000000 + function} with pcsc-lite. Readers publish their functions by number
   * (3400 asks for a CCID reader's features), the codes differ.
   *
   * @param function the reader function's number, 0 to 4095
   * @return the control code for {@link Pcsc#SCardControl(long, long, byte[])}
   * @throws IllegalArgumentException for a function outside 0 to 4095
   */
  public int controlCode(int function) {
    if (function < 0 || function > 0xFFF) {
      throw new IllegalArgumentException("a reader function is 0 to 4095, not " + function);
    }
    return windows ? 0x00310000 | function << 2 : 0x42000000 + function;
  }
}
