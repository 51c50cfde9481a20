package talvoric.smartcard.tool;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;

/**
 * What the tool can tell about a library file before the loader tries it, whose own report is
 * often no more than "not found", and which file a loaded library came from.
 */
final class LibraryFile {
  private static final Path MAPS = Paths.get("/proc/self/maps");

  private LibraryFile() {}

  /** A name without a path separator is found by the platform's loader, not in the current directory. */
  static boolean isBareName(String name) {
    return name.indexOf('/') < 0 && name.indexOf('\\') < 0 && name.indexOf(File.separatorChar) < 0;
  }

  /** Why {@code path} cannot be a shared library for this JVM, or null when nothing is seen wrong. */
  static String problem(String path) {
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
    if (Session.WINDOWS) {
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

  /** The files mapped into this process now (Linux); empty where the platform does not tell. */
  static Set<String> mappedFiles() {
    Set<String> files = new LinkedHashSet<String>();
    if (!Files.isReadable(MAPS)) return files;
    try {
      for (String line : Files.readAllLines(MAPS, StandardCharsets.UTF_8)) {
        // address perms offset device inode path
        String[] fields = line.trim().split("\\s+", 6);
        if (fields.length == 6 && fields[5].startsWith("/")) files.add(fields[5]);
      }
    } catch (IOException | RuntimeException e) {
      files.clear();
    }
    return files;
  }

  /**
   * The file that binding {@code library} loaded: the real file of a path; for a bare name,
   * the one file the binding mapped (from {@code before}, the mapped files before it), else the
   * one mapped file whose name starts with it ({@code libpcsclite.so.1.0.0}). Null when that is
   * not known.
   */
  static String loadedFile(String library, Set<String> before) {
    if (!isBareName(library)) {
      try {
        return Paths.get(library).toRealPath().toString();
      } catch (IOException | RuntimeException e) {
        return null;
      }
    }
    Set<String> after = mappedFiles();
    List<String> added = new ArrayList<String>(after);
    added.removeAll(before);
    if (added.size() == 1) return added.get(0);
    List<String> named = new ArrayList<String>();
    for (String file : added.isEmpty() ? after : added) {
      if (Paths.get(file).getFileName().toString().startsWith(library)) named.add(file);
    }
    return named.size() == 1 ? named.get(0) : null;
  }
}
