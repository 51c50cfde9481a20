package talvoric.smartcard;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.nio.channels.FileChannel;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.HashMap;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Finds and loads a bridge's native library ({@code "pcsc"} or {@code "ctapi"}), in this order:
 *
 * <ol>
 *   <li>the file named by the bridge's system property ({@code talvoric.smartcard.pcsc.bridge},
 *       {@code talvoric.smartcard.ctapi.bridge}); a name that is no file is an error;
 *   <li>the natives the jar carries for the running JVM under {@code natives/<os>-<arch>/},
 *       with {@code <os>} from {@code os.name} ({@code linux}, {@code windows}) and {@code
 *       <arch>} from {@code os.arch} ({@code x86_64}, {@code x86}, {@code aarch64}); they are
 *       copied into a fresh directory of this JVM's own and loaded from there;
 *   <li>only when the jar has none for this platform, or when {@value #NATIVES_PROPERTY} is
 *       {@code library-path}: {@code System.loadLibrary} ({@code java.library.path}) with the
 *       name {@code pcscjni} ({@code pcscjni64} on 64-bit Windows) or {@code ctapijni}.
 * </ol>
 *
 * <p>Failures raise an {@link UnsatisfiedLinkError} saying which platform was looked for and
 * what was tried.
 *
 * <p>This class loads each bridge once per JVM (the JVM lets a native library into one class
 * loader only). The extracted files and their directory are deleted when the JVM exits; directories
 * that killed JVMs left behind are removed by the next JVM that extracts. {@link
 * talvoric.smartcard.pcsc.Pcsc#loadBridge()} and {@link
 * talvoric.smartcard.ctapi.CtApi#loadBridge()} call this class; programs rarely need to.
 *
 * <p>Thread-safe.
 */
public final class NativeLoader {
  /**
   * System property choosing where natives come from: {@code jar} (the default: the jar's
   * natives, else {@code java.library.path}) or {@code library-path} ({@code java.library.path}
   * only).
   */
  public static final String NATIVES_PROPERTY = "talvoric.smartcard.natives";
  /**
   * System property naming the directory in which the extraction directories are made; default
   * {@code java.io.tmpdir}.
   */
  public static final String TMPDIR_PROPERTY = "talvoric.smartcard.tmpdir";

  static final String RESOURCE_ROOT = "natives/";
  // Each JVM's extraction directory is <prefix><random>, beside its marker <prefix><random>.lock.
  static final String DIRECTORY_PREFIX = "talvoric-smartcard-";
  static final String MARKER_SUFFIX = ".lock";
  private static final int MAX_DIRECTORY_ATTEMPTS = 10;

  // Bridge name -> where it was loaded from, for diagnostics.
  private static final Map<String, String> loaded = new HashMap<String, String>();
  private static Path extractionDirectory;
  // Open, and so locked, for as long as the JVM runs.
  private static FileChannel markerChannel;

  private NativeLoader() {}

  /**
   * Loads the bridge once per JVM, in the order above; later calls for the same bridge return
   * at once.
   *
   * @param property the system property that may name the bridge's file ({@link
   *     talvoric.smartcard.pcsc.Pcsc#BRIDGE_PROPERTY}, {@link
   *     talvoric.smartcard.ctapi.CtApi#BRIDGE_PROPERTY})
   * @param bridge {@code "pcsc"} or {@code "ctapi"}
   * @throws IllegalArgumentException when {@code bridge} is neither
   * @throws UnsatisfiedLinkError when the file the property names does not exist or cannot be
   *     loaded; when the jar's natives cannot be extracted or loaded; when {@value
   *     #NATIVES_PROPERTY} has another value; when {@code java.library.path} has no bridge
   */
  public static synchronized void load(String property, String bridge) {
    checkBridge(bridge);
    if (loaded.containsKey(bridge)) return;

    String explicit = System.getProperty(property);
    if (explicit != null && !explicit.isEmpty()) {
      loadExplicit(bridge, explicit, property);
      return;
    }

    String mode = System.getProperty(NATIVES_PROPERTY, "jar");
    String platform = platform();
    String tried;
    if (mode.equals("jar")) {
      String resource = resourceName(platform, bridge);
      URL url = findResource(resource);
      if (url != null) {
        loadFromJar(bridge, platform, resource, url);
        return;
      }
      tried = "no " + bridge + " natives for " + platform + " in the jar (looked for " + resource + "); ";
    } else if (mode.equals("library-path")) {
      tried = NATIVES_PROPERTY + "=library-path; ";
    } else {
      throw new UnsatisfiedLinkError(
          NATIVES_PROPERTY + " is '" + mode + "'; it must be 'jar' or 'library-path'");
    }

    String name = libraryName(platform, bridge);
    try {
      System.loadLibrary(name);
    } catch (UnsatisfiedLinkError e) {
      // The JVM's "no X in java.library.path" repeats the path; anything else is its reason.
      String reason = e.getMessage();
      if (reason == null || reason.startsWith("no " + name + " in java.library.path")) reason = "no " + name;
      throw new UnsatisfiedLinkError(
          tried + "java.library.path=" + System.getProperty("java.library.path", "") + ": " + reason);
    }
    loaded.put(bridge, name + " (from java.library.path)");
  }

  /**
   * Loads the bridge from the file {@code path} unless it is loaded already.
   *
   * @param bridge {@code "pcsc"} or {@code "ctapi"}
   * @param path the bridge's file
   * @param namedBy who named the file (a command-line option), for messages and {@link #loadedFrom}
   * @throws UnsatisfiedLinkError when {@code path} names no file or the JVM cannot load it
   * @throws IllegalArgumentException for another {@code bridge}
   */
  public static synchronized void loadFile(String bridge, String path, String namedBy) {
    checkBridge(bridge);
    if (loaded.containsKey(bridge)) return;
    loadExplicit(bridge, path, namedBy);
  }

  private static void loadExplicit(String bridge, String path, String namedBy) {
    File file = new File(path).getAbsoluteFile();
    if (!file.isFile()) {
      throw new UnsatisfiedLinkError(namedBy + "=" + path + " names no file (" + file.getPath() + " does not exist)");
    }
    try {
      System.load(file.getPath());
    } catch (UnsatisfiedLinkError e) {
      throw new UnsatisfiedLinkError(
          "cannot load the " + bridge + " bridge " + file.getPath() + " named by " + namedBy + ": " + e.getMessage());
    }
    loaded.put(bridge, file.getPath() + " (named by " + namedBy + ")");
  }

  /**
   * Where a bridge was loaded from, for diagnostics.
   *
   * @param bridge {@code "pcsc"} or {@code "ctapi"}
   * @return the file and how it was found ({@code "/tmp/talvoric-smartcard-123/libpcscjni.so
   *     (extracted from natives/linux-x86_64/libpcscjni.so in the jar)"}), or {@code null} when
   *     this class has not loaded that bridge
   */
  public static synchronized String loadedFrom(String bridge) {
    return loaded.get(bridge);
  }

  /**
   * The running JVM's platform as the jar names its natives' directories.
   *
   * @return {@code <os>-<arch>} from {@code os.name} and {@code os.arch}: {@code linux-x86_64},
   *     {@code linux-x86}, {@code linux-aarch64}, {@code windows-x86_64}, {@code windows-x86};
   *     other systems give their own lower-case names, for which the jar has no natives
   */
  public static String platform() {
    return platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
  }

  static String platform(String osName, String osArch) {
    return osKey(osName) + "-" + archKey(osArch);
  }

  static String osKey(String osName) {
    String lower = osName.toLowerCase(Locale.ROOT);
    if (lower.startsWith("windows")) return "windows";
    if (lower.startsWith("linux")) return "linux";
    return lower.replaceAll("[^a-z0-9]", "");
  }

  static String archKey(String osArch) {
    String lower = osArch.toLowerCase(Locale.ROOT);
    if (lower.equals("amd64") || lower.equals("x86_64")) return "x86_64";
    if (lower.equals("x86") || lower.matches("i[3-6]86")) return "x86";
    if (lower.equals("aarch64") || lower.equals("arm64")) return "aarch64";
    return lower.replaceAll("[^a-z0-9_]", "");
  }

  /** The name {@code System.loadLibrary} takes for the bridge on {@code platform}. */
  static String libraryName(String platform, String bridge) {
    checkBridge(bridge);
    if (bridge.equals("ctapi")) return "ctapijni";
    return platform.equals("windows-x86_64") ? "pcscjni64" : "pcscjni";
  }

  /** The bridge's file name on {@code platform}, as it is installed and packed. */
  static String fileName(String platform, String bridge) {
    String name = libraryName(platform, bridge);
    return platform.startsWith("windows-") ? name + ".dll" : "lib" + name + ".so";
  }

  static String resourceName(String platform, String bridge) {
    return RESOURCE_ROOT + platform + "/" + fileName(platform, bridge);
  }

  private static void checkBridge(String bridge) {
    if (!"pcsc".equals(bridge) && !"ctapi".equals(bridge)) {
      throw new IllegalArgumentException("bridge must be \"pcsc\" or \"ctapi\", not " + bridge);
    }
  }

  private static URL findResource(String resource) {
    ClassLoader loader = NativeLoader.class.getClassLoader();
    return loader != null ? loader.getResource(resource) : ClassLoader.getSystemResource(resource);
  }

  private static void loadFromJar(String bridge, String platform, String resource, URL url) {
    Path file;
    try {
      Path directory = extractionDirectory();
      file = directory.resolve(resource.substring(resource.lastIndexOf('/') + 1));
      InputStream in = url.openStream();
      try {
        // A fresh directory that only this JVM writes: the name cannot be taken already.
        Files.copy(in, file);
      } finally {
        in.close();
      }
      file.toFile().deleteOnExit();
      if (isPosix()) Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("r-x------"));
    } catch (IOException e) {
      throw new UnsatisfiedLinkError(
          "cannot extract the " + bridge + " natives for " + platform + " (" + resource + ") from the jar: " + e);
    }
    try {
      System.load(file.toAbsolutePath().toString());
    } catch (UnsatisfiedLinkError e) {
      throw new UnsatisfiedLinkError(
          "cannot load the " + bridge + " natives for " + platform + " from the jar (" + resource + ", extracted to "
              + file + "): " + e.getMessage());
    }
    loaded.put(bridge, file + " (extracted from " + resource + " in the jar)");
  }

  private static boolean isPosix() {
    return FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
  }

  /**
   * This JVM's own extraction directory, made on first use with owner-only permissions under a
   * random name, so that JVMs started at once never share one. Its marker file is made first,
   * locked for as long as this JVM runs, and deleted last: a directory whose marker is gone or
   * unlocked belongs to no running JVM.
   */
  private static Path extractionDirectory() throws IOException {
    if (extractionDirectory != null) return extractionDirectory;
    String base = System.getProperty(TMPDIR_PROPERTY);
    if (base == null || base.isEmpty()) base = System.getProperty("java.io.tmpdir");
    Path parent = Paths.get(base);
    removeStaleDirectories(parent);

    FileAttribute<?>[] fileAttributes = new FileAttribute<?>[0];
    FileAttribute<?>[] directoryAttributes = new FileAttribute<?>[0];
    if (isPosix()) {
      fileAttributes = new FileAttribute<?>[] {ownerOnly("rw-------")};
      directoryAttributes = new FileAttribute<?>[] {ownerOnly("rwx------")};
    }
    for (int attempt = 1; ; attempt++) {
      Path marker = Files.createTempFile(parent, DIRECTORY_PREFIX, MARKER_SUFFIX, fileAttributes);
      FileChannel channel = FileChannel.open(marker, StandardOpenOption.WRITE);
      String markerName = marker.getFileName().toString();
      Path directory = parent.resolve(markerName.substring(0, markerName.length() - MARKER_SUFFIX.length()));
      boolean made = false;
      try {
        // Another JVM clearing up may take the marker between its creation and the lock.
        if (tryLock(channel) && Files.exists(marker)) {
          Files.createDirectory(directory, directoryAttributes);
          made = true;
        }
      } catch (FileAlreadyExistsException e) {
        // A leftover of the same name that could not be removed: take another name.
        Files.deleteIfExists(marker);
      } finally {
        if (!made) channel.close();
      }
      if (!made) {
        if (attempt >= MAX_DIRECTORY_ATTEMPTS) throw new IOException("cannot make a directory of its own in " + parent);
        continue;
      }
      // Deleted in the reverse order: the files, then the directory, then the marker. The
      // lock goes with the process, however it ends.
      marker.toFile().deleteOnExit();
      directory.toFile().deleteOnExit();
      markerChannel = channel;
      extractionDirectory = directory;
      return directory;
    }
  }

  /** Locks the whole file for this JVM; false when another JVM, or this one, holds a lock on it. */
  private static boolean tryLock(FileChannel channel) throws IOException {
    try {
      return channel.tryLock() != null;
    } catch (OverlappingFileLockException e) {
      return false;
    }
  }

  private static FileAttribute<Set<PosixFilePermission>> ownerOnly(String permissions) {
    return PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(permissions));
  }

  /**
   * Removes extraction directories that no running JVM owns: those whose marker is gone (on
   * Windows every earlier one, whose loaded DLL could not be deleted at exit), and those whose
   * marker no JVM holds locked (of JVMs that were killed). A marker is deleted only while this
   * JVM holds its lock, so a JVM that is making its directory never loses it. Whatever cannot
   * be opened or deleted (another user's, still in use) stays.
   */
  private static void removeStaleDirectories(Path parent) {
    try {
      DirectoryStream<Path> entries = Files.newDirectoryStream(parent, DIRECTORY_PREFIX + "*");
      try {
        for (Path entry : entries) {
          String name = entry.getFileName().toString();
          if (name.endsWith(MARKER_SUFFIX)) {
            if (Files.isRegularFile(entry, LinkOption.NOFOLLOW_LINKS)) removeIfUnlocked(entry);
            continue;
          }
          if (!Files.isDirectory(entry, LinkOption.NOFOLLOW_LINKS)) continue;
          if (Files.exists(parent.resolve(name + MARKER_SUFFIX), LinkOption.NOFOLLOW_LINKS)) continue;
          deleteQuietly(entry);
        }
      } finally {
        entries.close();
      }
    } catch (IOException | SecurityException e) {
      // Clearing up is a courtesy; loading does not depend on it.
    }
  }

  private static void removeIfUnlocked(Path marker) {
    String name = marker.getFileName().toString();
    Path directory = marker.resolveSibling(name.substring(0, name.length() - MARKER_SUFFIX.length()));
    try {
      FileChannel channel = FileChannel.open(marker, StandardOpenOption.WRITE);
      try {
        if (!tryLock(channel)) return;
        if (Files.isDirectory(directory, LinkOption.NOFOLLOW_LINKS)) deleteQuietly(directory);
        if (!Files.exists(directory, LinkOption.NOFOLLOW_LINKS)) Files.deleteIfExists(marker);
      } finally {
        channel.close();
      }
    } catch (IOException | SecurityException e) {
      // Another user's, or gone already.
    }
  }

  private static void deleteQuietly(Path directory) {
    try {
      DirectoryStream<Path> files = Files.newDirectoryStream(directory);
      try {
        for (Path file : files) Files.deleteIfExists(file);
      } finally {
        files.close();
      }
      Files.deleteIfExists(directory);
    } catch (IOException | SecurityException e) {
      // Still in use or not ours.
    }
  }
}
