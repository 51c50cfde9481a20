package talvoric.smartcard.pcsc;

import java.io.File;
import java.io.IOException;
import java.security.InvalidAlgorithmParameterException;

/**
 * The one owner of the PC/SC library's binding in this JVM: {@link PcscCalls#bind(String)},
 * whose entry points the {@code javax.smartcardio} provider and the command-line tool call.
 *
 * <p>{@code bind} sets entry points that are process-wide, and binding again while a call runs
 * on another thread would pull them from under it. So every user above the natives binds
 * through {@link #bind(String)}: the first call loads the bridge, binds the library once and
 * records which of {@code PcscCalls}' optional calls it has ({@link #has(int)}); a later call
 * for the same library returns at once; a call for another library is refused. Code that calls
 * {@link PcscCalls#bind(String)} itself bypasses this record. {@link Pcsc#initLib(String)}
 * binds entry points of its own and is not involved.
 *
 * <p>Two names are the same library when they are equal, or, where a name holds a path
 * separator, when both name the same canonical file. A bare name ({@code libpcsclite.so.1}) is
 * found by the platform's loader and is the same only as the same bare name.
 *
 * <p>Binding prints nothing.
 *
 * <p>Thread-safe.
 */
public final class PcscLibrary {
  /** The platform's PC/SC library: {@code winscard.dll} on Windows, else {@code libpcsclite.so.1}. */
  public static final String DEFAULT_NAME = PcscPlatform.current().defaultLibrary();

  private static String boundName;
  private static String boundKey;
  private static int calls;

  private PcscLibrary() {}

  /**
   * Loads the bridge ({@link Pcsc#loadBridge()}) and binds the PC/SC library {@code name}
   * ({@code null}: {@link #DEFAULT_NAME}) unless it is bound already.
   *
   * @param name the PC/SC library's path or bare file name, as {@link PcscCalls#bind(String)}
   *     takes it; {@code null} for {@link #DEFAULT_NAME}
   * @throws InvalidAlgorithmParameterException when another library is bound in this JVM (the
   *     message names both), or {@code name} is empty
   * @throws UnsatisfiedLinkError when the bridge cannot be loaded, or {@code PcscCalls.bind}
   *     fails (the library cannot be loaded or lacks an entry point); nothing is recorded then,
   *     and a later call may try again
   */
  public static synchronized void bind(String name) throws InvalidAlgorithmParameterException {
    String library = name == null ? DEFAULT_NAME : name;
    if (library.isEmpty()) throw new InvalidAlgorithmParameterException("the PC/SC library's name is empty");
    String key = key(library);
    if (boundKey != null) {
      if (boundKey.equals(key)) return;
      throw new InvalidAlgorithmParameterException(
          "the PC/SC library '" + boundName + "' is bound in this JVM already; '" + library
              + "' cannot be bound beside it (the bridge's entry points are process-wide)");
    }
    Pcsc.loadBridge();
    int found = PcscCalls.bind(library);
    boundName = library;
    boundKey = key;
    calls = found;
  }

  /**
   * Whether the bound library has one of {@link PcscCalls}' optional calls.
   *
   * @param call {@link PcscCalls#HAS_GET_STATUS_CHANGE}, {@link PcscCalls#HAS_CANCEL} or {@link
   *     PcscCalls#HAS_GET_ATTRIB}, or several of them or'ed
   * @return {@code true} when a library is bound and has every call named; {@code false} before a
   *     successful {@link #bind(String)}
   */
  public static synchronized boolean has(int call) {
    return boundKey != null && (calls & call) == call;
  }

  /**
   * The library bound in this JVM.
   *
   * @return the name the bound library was bound by, or {@code null} before a successful {@link
   *     #bind(String)}
   */
  public static synchronized String bound() {
    return boundName;
  }

  /** What makes two names the same library: the canonical file where the name is a path. */
  static String key(String name) {
    if (name.indexOf('/') < 0 && name.indexOf('\\') < 0 && name.indexOf(File.separatorChar) < 0) {
      return "name:" + name;
    }
    try {
      return "file:" + new File(name).getCanonicalPath();
    } catch (IOException e) {
      return "file:" + new File(name).getAbsolutePath();
    }
  }
}
