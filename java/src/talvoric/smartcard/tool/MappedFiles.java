package talvoric.smartcard.tool;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Set;
import talvoric.smartcard.LibraryFile;

/** Which file a loaded library came from, for {@code info}: the files the process has mapped (Linux). */
final class MappedFiles {
  private static final Path MAPS = Paths.get("/proc/self/maps");

  private MappedFiles() {}

  /** The files mapped into this process now; empty where the platform does not tell. */
  static Set<String> now() {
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
    if (!LibraryFile.isBareName(library)) {
      try {
        return Paths.get(library).toRealPath().toString();
      } catch (IOException | RuntimeException e) {
        return null;
      }
    }
    Set<String> after = now();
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
