package talvoric.smartcard.ctapi;

/**
 * The CT-API bridge: up to 50 CT-API card-terminal libraries loaded at once, each in a numbered
 * slot, and driven through their {@code CT_init}, {@code CT_data} and {@code CT_close}.
 *
 * <p>{@link #initLib(String)} loads a library into the lowest free slot and returns the slot's
 * index ({@code libParamIndex}, 0 to 49); {@link #init}, {@link #data} and {@link #close} call
 * the library in the slot they name; {@link #unloadLib(int)} gives the library back and frees
 * the slot. {@code unloadLib} does not call {@code CT_close}.
 *
 * <p>Results. A CT-API result goes back as the return value, never as an exception: a negative
 * value is the library's failure (its signed 8-bit result, widened with its sign, so that 0x80
 * arrives as -128; -1 is CT-API's {@code ERR_INVALID}). A failure of the bridge itself raises an
 * exception, and then no CT-API function was called: an {@link UnsatisfiedLinkError} for an
 * index out of range, a free slot or a library that cannot be loaded or lacks an entry point; a
 * {@link NullPointerException} for a null path or array; an {@link IllegalArgumentException}
 * for a {@code lenc} beyond the command. Nothing is retried.
 *
 * <p>Bits used. Of {@code ctn}, {@code pn} and {@code lenc} only the low 16 bits reach the
 * library (as unsigned values), of {@code dad} and {@code sad} only the low 8 bits. An index is
 * taken as unsigned: a negative one is refused like one of 50 or more.
 *
 * <p>Threads. The slot table is process-wide and unsynchronised: call {@code initLib} and
 * {@code unloadLib} from one thread at a time, and do not unload a slot while a call through it
 * runs. Whether one library may be used from several threads at once is that library's rule.
 *
 * <p>Load the bridge first with {@link #loadBridge()}. A library stays loaded until {@code
 * unloadLib} gives it back.
 */
public final class CtApi {
  /** System property naming the bridge's file; wins over every other way of finding it. */
  public static final String BRIDGE_PROPERTY = "talvoric.smartcard.ctapi.bridge";

  /** How many libraries can be loaded at once; slot indexes run from 0 to {@code MAX_LIBS - 1}. */
  public static final int MAX_LIBS = 50;

  private CtApi() {}

  /**
   * Loads the native bridge once per JVM: the file named by the system property {@value
   * #BRIDGE_PROPERTY}, else the natives packed in the jar for this platform, else {@code
   * ctapijni} from {@code java.library.path}. A later call returns at once. Thread-safe. See
   * {@link talvoric.smartcard.NativeLoader}.
   *
   * @throws UnsatisfiedLinkError when no bridge for this platform can be found or loaded; the
   *     message names the platform and what was tried
   */
  public static void loadBridge() {
    talvoric.smartcard.NativeLoader.load(BRIDGE_PROPERTY, "ctapi");
  }

  /**
   * Loads the CT-API library at {@code path} into the lowest free slot and binds its {@code
   * CT_init}, {@code CT_data} and {@code CT_close}. Each call loads anew, so one library may
   * occupy several slots. The path reaches the platform's loader ({@code LoadLibraryA}, {@code
   * dlopen}) as the JVM's modified UTF-8 bytes.
   *
   * <p>Call it, and {@link #unloadLib(int)}, from one thread at a time: the slot table is
   * process-wide and unsynchronised.
   *
   * @param path the CT-API library's path or bare file name
   * @return the slot's index, 0 to {@code MAX_LIBS - 1}
   * @throws UnsatisfiedLinkError when all {@value #MAX_LIBS} slots are taken (checked first);
   *     {@code "CT-API DLL not found"} when the library cannot be loaded; {@code "CT_init missing
   *     in DLL"} (or {@code CT_data}, {@code CT_close}) for the first entry point it lacks, after
   *     which the library is given back and the slot stays free
   * @throws NullPointerException when {@code path} is null
   */
  public static native int initLib(String path);

  /**
   * Gives the library in slot {@code libParamIndex} back to the loader and frees the slot,
   * without calling {@code CT_close}: close the terminal first. The slot is freed even when the
   * library could not be given back (as for a slot that holds none), and calls through the index
   * then fail until {@link #initLib(String)} fills the slot again.
   *
   * <p>Call it, and {@code initLib}, from one thread at a time, and not while a call through the
   * slot runs.
   *
   * @param libParamIndex the slot's index from {@link #initLib(String)}
   * @throws UnsatisfiedLinkError {@code "libParamIndex too large in unloadLib"} for an index out
   *     of range; {@code "CT-API DLL index <n> could not be unloaded"} when the loader refused
   *     (the slot is freed all the same)
   */
  public static native void unloadLib(int libParamIndex);

  /**
   * Opens a terminal through {@code CT_init(ctn, pn)} of the library in slot {@code
   * libParamIndex}.
   *
   * @param libParamIndex the slot's index from {@link #initLib(String)}
   * @param ctn terminal number, chosen by the caller to name the terminal in later calls; the
   *     low 16 bits are used
   * @param pn port number, the library's name for the terminal's port; the low 16 bits are used
   * @return {@code CT_init}'s result, widened with its sign: 0 ({@code OK}) or a negative error
   * @throws UnsatisfiedLinkError {@code "libParamIndex too large in CT_init"} for an index out
   *     of range; {@code "reference to CT_init is NULL"} for a free slot
   */
  public static native int init(int libParamIndex, int ctn, int pn);

  /**
   * Closes a terminal through {@code CT_close(ctn)} of the library in slot {@code
   * libParamIndex}.
   *
   * @param libParamIndex the slot's index from {@link #initLib(String)}
   * @param ctn terminal number given to {@link #init(int, int, int)}; the low 16 bits are used
   * @return {@code CT_close}'s result, widened with its sign: 0 ({@code OK}) or a negative error
   * @throws UnsatisfiedLinkError {@code "libParamIndex too large in CT_close"} for an index out
   *     of range; {@code "reference to CT_close is NULL"} for a free slot
   */
  public static native int close(int libParamIndex, int ctn);

  /**
   * Sends {@code command} through {@code CT_data} of the library in slot {@code
   * libParamIndex} and copies the response into {@code response}.
   *
   * <p>The library gets the first {@code lenc} bytes of {@code command} in place and a 65000-
   * byte response buffer; what it writes into the command bytes is copied back into {@code
   * command}, what it writes into its copies of {@code dad} and {@code sad} is not returned.
   * Of the response, min(reported length, {@code maxLenr}, {@code response.length}, 65000)
   * bytes are copied to the start of {@code response}; the rest of the array is left as it
   * was, and all of it when {@code CT_data} fails.
   *
   * @param libParamIndex the slot's index from {@link #initLib(String)}
   * @param ctn terminal number given to {@link #init(int, int, int)}; the low 16 bits are used
   * @param dad destination address (0 the card in slot 1, 1 the terminal, ...); the low 8 bits
   *     are used
   * @param sad source address (2 the host); the low 8 bits are used
   * @param lenc command length; the low 16 bits are used, and they must not exceed {@code
   *     command.length} (so a negative value is refused for any array shorter than 65535)
   * @param command the command; its first {@code lenc} bytes are sent
   * @param maxLenr the most response bytes to copy; 0 or less copies none
   * @param response receives the response
   * @return the response length the library reported (0 to 65535), even when fewer bytes were
   *     copied; or {@code CT_data}'s negative result, widened with its sign
   * @throws NullPointerException when {@code command} or {@code response} is null (no call is
   *     made)
   * @throws IllegalArgumentException when {@code lenc}'s low 16 bits exceed {@code
   *     command.length} (no call is made)
   * @throws UnsatisfiedLinkError {@code "libParamIndex too large in CT_data"} for an index out
   *     of range; {@code "reference to CT_data is NULL"} for a free slot
   */
  public static native int data(
      int libParamIndex,
      int ctn,
      int dad,
      int sad,
      int lenc,
      byte[] command,
      int maxLenr,
      byte[] response);
}
