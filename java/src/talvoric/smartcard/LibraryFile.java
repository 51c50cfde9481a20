package talvoric.smartcard;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;

/**
 * What can be told about a library file that a bridge's {@code initLib} could not load, whose
 * own report is no more than "not found": the provider's factories and the command-line tool
 * give the same reasons.
 */
public final class LibraryFile {
  // ELF e_machine values of the platforms the jar knows.
  private static final int EM_386 = 3;
  private static final int EM_X86_64 = 62;
  private static final int EM_AARCH64 = 183;

  private LibraryFile() {}

  /**
   * Whether {@code name} holds no path separator: the platform's loader looks such a name up
   * in its own directories, not in the current directory.
   *
   * @param name a library's path or bare file name
   * @return {@code true} for a bare file name
   */
  public static boolean isBareName(String name) {
    return name.indexOf('/') < 0 && name.indexOf('\\') < 0 && name.indexOf(File.separatorChar) < 0;
  }

  /**
   * Why the file at {@code path} cannot be a shared library for this JVM, as far as its kind
   * and first bytes show: {@code "no such file"}, {@code "a directory, not a library"}, {@code
   * "not a shared library (no ELF header)"}, {@code "a 32-bit library, and this JVM is
   * 64-bit"}, ...
   *
   * @param path the file's path
   * @return the reason, or {@code null} when nothing is seen wrong
   */
  public static String problem(String path) {
    File file = new File(path);
    if (!file.exists()) return "no such file";
    if (file.isDirectory()) return "a directory, not a library";
    if (!file.isFile()) return "not a regular file";
    byte[] head = new byte[5];
    int length;
    try (InputStream in = new FileInputStream(file)) {
      length = in.read(head);
    } catch (IOException e) {
      return "cannot be read (" + e.getMessage() + ")";
    }
    if (NativeLoader.platform().startsWith("windows-")) {
      return length >= 2 && head[0] == 'M' && head[1] == 'Z' ? null : "not a DLL (no MZ header)";
    }
    if (length < 5 || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') {
      return "not a shared library (no ELF header)";
    }
    String jvmBits = System.getProperty("sun.arch.data.model", "");
    String fileBits = head[4] == 1 ? "32" : head[4] == 2 ? "64" : "";
    if (!fileBits.isEmpty() && !jvmBits.isEmpty() && !fileBits.equals(jvmBits)) {
      return "a " + fileBits + "-bit library, and this JVM is " + jvmBits + "-bit";
    }
    return null;
  }

  /**
   * The processor an ELF file is for, when it is not the one {@code os.arch} names: asked only
   * after the loader refused the file, since {@code os.arch} is a property anyone may set.
   */
  private static String machineProblem(String path) {
    byte[] head = new byte[20];
    int length = 0;
    try (InputStream in = new FileInputStream(path)) {
      for (int n; length < head.length && (n = in.read(head, length, head.length - length)) > 0; ) length += n;
    } catch (IOException e) {
      return null;
    }
    if (length < head.length || head[0] != 0x7F || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return null;
    // e_machine, in the byte order EI_DATA names.
    int machine = head[5] == 2 ? (head[18] & 0xFF) << 8 | head[19] & 0xFF : (head[19] & 0xFF) << 8 | head[18] & 0xFF;
    String fileArch = machine == EM_386 ? "x86" : machine == EM_X86_64 ? "x86_64" : machine == EM_AARCH64 ? "aarch64" : null;
    String platform = NativeLoader.platform();
    String jvmArch = platform.substring(platform.indexOf('-') + 1);
    if (fileArch == null || fileArch.equals(jvmArch)) return null;
    return "a library for " + fileArch + ", and this JVM runs on " + jvmArch;
  }

  /**
   * Why a bridge could not take the library {@code name}, from the bridge's message: where it
   * says only that the platform's loader failed ({@code "PC/SC lib+ not found"}, {@code "CT-API
   * DLL not found"}, {@code "cannot load the PC/SC library <name>: <loader's reason>"}), what the
   * file shows, and for a bare name where the loader looks; where it names an entry point the
   * library lacks, that it is no library of that kind; any other message as it is.
   *
   * @param name the library's path or bare file name, as the bridge was given it
   * @param bridgeMessage the message of the bridge's {@link UnsatisfiedLinkError}
   * @return the reason, for a message that names the library before it
   */
  public static String initLibFailure(String name, String bridgeMessage) {
    String message = String.valueOf(bridgeMessage);
    if (message.equals("PC/SC lib+ not found") || message.equals("CT-API DLL not found")) return whyNotLoaded(name, null);
    String loadFailure = "cannot load the PC/SC library " + name + ": ";
    if (message.startsWith(loadFailure)) return whyNotLoaded(name, message.substring(loadFailure.length()));
    int missing = message.indexOf(" missing in the PC/SC library ");
    if (missing > 0) return "not a PC/SC library (" + message.substring(0, missing) + " missing)";
    if (message.endsWith(" missing in lib")) return "not a PC/SC library (" + message + ")";
    if (message.endsWith(" missing in DLL")) {
      return "not a CT-API library (" + message.substring(0, message.length() - " in DLL".length()) + ")";
    }
    if (message.startsWith("Cannot load more CT-API libraries.")) {
      return "every slot of the CT-API bridge holds a library already";
    }
    return message;
  }

  /**
   * What the file shows, for a bare name where the loader looks; else that the loader refused
   * it, for {@code loaderReason} where the bridge passed the loader's own on.
   */
  private static String whyNotLoaded(String name, String loaderReason) {
    if (isBareName(name)) {
      boolean windows = NativeLoader.platform().startsWith("windows-");
      return "the platform's loader finds no library of this name (a name without a path is looked up in "
          + (windows ? "the system's directories and PATH" : "LD_LIBRARY_PATH and the system's library directories")
          + ", not in the current directory; give a path such as ./" + name + ")";
    }
    String problem = problem(name);
    if (problem == null) problem = machineProblem(name);
    if (problem != null) return problem;
    return "the platform's loader cannot load it ("
        + (loaderReason != null ? loaderReason : "a library it depends on may be missing, or it cannot be read") + ")";
  }
}
