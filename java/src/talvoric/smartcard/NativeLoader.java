package talvoric.smartcard;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryIteratorException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileSystemException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.AccessController;
import java.security.PrivilegedAction;
import java.security.PrivilegedActionException;
import java.security.PrivilegedExceptionAction;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Finds and loads a bridge's native library ({@code "pcsc"} or {@code "ctapi"}), in this order:
 *
 * <ol>
 *   <li>the file named by the bridge's system property ({@code talvoric.smartcard.pcsc.bridge},
 *       {@code talvoric.smartcard.ctapi.bridge}); a name that is no file is an error;
 *   <li>the natives the jar carries for the running JVM under {@code natives/<os>-<arch>/},
 *       with {@code <os>} from {@code os.name} ({@code linux}, {@code windows}) and {@code
 *       <arch>} from {@code os.arch} ({@code x86_64}, {@code x86}, {@code aarch64}); they are
 *       copied into a fresh directory of this JVM's own, compared with the jar's bytes and
 *       loaded from there;
 *   <li>only when the jar has none for this platform, or when {@value #NATIVES_PROPERTY} is
 *       {@code library-path}: {@code System.loadLibrary} ({@code java.library.path}) with the
 *       name {@code pcscjni} ({@code pcscjni64} on 64-bit Windows) or {@code ctapijni}.
 * </ol>
 *
 * <p>Failures raise an {@link UnsatisfiedLinkError} saying which platform was looked for and
 * what was tried; when the jar's natives cannot be extracted or loaded, it also names the ways
 * out ({@value #TMPDIR_PROPERTY}, {@value #NATIVES_PROPERTY}{@code =library-path}).
 *
 * <p>The directory for the jar's natives is made in {@value #TMPDIR_PROPERTY}, else {@code
 * java.io.tmpdir}, which must be safe from other users: on POSIX systems it and every directory
 * above it belong to this user or to root, and none that others may write to lacks the sticky
 * bit. The fresh directory is this user's alone (mode {@code rwx------}; on Windows an ACL that
 * gives its owner full control and nobody else anything). The extracted files and their
 * directory are deleted when the JVM exits (on Windows a loaded DLL cannot be, and stays);
 * directories that killed JVMs left behind are removed by the next JVM that extracts, where the
 * platform lets it delete inside a directory without following links (Linux), and only those
 * that this user's JVMs made.
 *
 * <p>This class loads each bridge once per class loader that holds it (the JVM lets a native
 * library into one class loader only, so each extracts its own copy). {@link
 * talvoric.smartcard.pcsc.Pcsc#loadBridge()} and {@link
 * talvoric.smartcard.ctapi.CtApi#loadBridge()} call this class; programs rarely need to. Under a
 * security manager it needs the permissions for what it does (reading its properties, the files
 * of the temporary directory, loading libraries) for its own code only.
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
  // Each JVM's extraction directory is <prefix><process id>-<random> (on Windows
  // <prefix><random>). In it: the marker, locked for as long as the JVM runs, and the natives.
  static final String DIRECTORY_PREFIX = "talvoric-smartcard-";
  static final String MARKER = "lock";
  // A file is written under this suffix and renamed when complete.
  static final String PART_SUFFIX = ".part";
  private static final Pattern DIRECTORY_NAME = Pattern.compile(Pattern.quote(DIRECTORY_PREFIX) + "([0-9]+)-[0-9]+");
  private static final Set<PosixFilePermission> OWNER_ONLY_DIRECTORY = PosixFilePermissions.fromString("rwx------");
  private static final Set<PosixFilePermission> OWNER_ONLY_FILE = PosixFilePermissions.fromString("rw-------");
  private static final Set<PosixFilePermission> OWNER_READ_EXECUTE = PosixFilePermissions.fromString("r-x------");
  // The names an extraction directory may hold; one that holds anything else is not ours.
  private static final Set<String> DIRECTORY_CONTENT = directoryContent();
  private static final int MAX_DIRECTORY_ENTRIES = DIRECTORY_CONTENT.size();
  private static final int STICKY_BIT = 01000;
  private static final int GROUP_OR_OTHERS_WRITE = 022;
  private static final String WAY_OUT =
      "set " + TMPDIR_PROPERTY + " to a directory of your own where programs may run, or load the bridge from "
          + "java.library.path with -D" + NATIVES_PROPERTY + "=library-path";

  /**
   * How many entries of the temporary directory one clean-up looks at: a directory that others
   * filled cannot make every start slow. Not final: the tests lower it.
   */
  static int scanLimit = 10000;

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

    String explicit = property(property);
    if (explicit != null && !explicit.isEmpty()) {
      loadExplicit(bridge, explicit, property);
      return;
    }

    String mode = property(NATIVES_PROPERTY);
    if (mode == null) mode = "jar";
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

    final String name = libraryName(platform, bridge);
    try {
      AccessController.doPrivileged(
          (PrivilegedAction<Void>)
              () -> {
                System.loadLibrary(name);
                return null;
              });
    } catch (UnsatisfiedLinkError e) {
      // The JVM's "no X in java.library.path" repeats the path; anything else is its reason.
      String reason = e.getMessage();
      if (reason == null || reason.startsWith("no " + name + " in java.library.path")) reason = "no " + name;
      String libraryPath = property("java.library.path");
      throw new UnsatisfiedLinkError(tried + "java.library.path=" + (libraryPath == null ? "" : libraryPath) + ": " + reason);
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

  private static void loadExplicit(String bridge, final String path, String namedBy) {
    File file = AccessController.doPrivileged((PrivilegedAction<File>) () -> new File(path).getAbsoluteFile());
    if (!AccessController.doPrivileged((PrivilegedAction<Boolean>) file::isFile)) {
      throw new UnsatisfiedLinkError(namedBy + "=" + path + " names no file (" + file.getPath() + " does not exist)");
    }
    try {
      systemLoad(file.getPath());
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
   * @return the file and how it was found ({@code "/tmp/talvoric-smartcard-4711-123/libpcscjni.so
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
   *     other systems give their own lower-case names, for which the jar has no natives; {@code
   *     "-"} when a security manager lets this class read neither property
   */
  public static String platform() {
    return platform(propertyOrEmpty("os.name"), propertyOrEmpty("os.arch"));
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

  private static Set<String> directoryContent() {
    Set<String> names = new HashSet<String>();
    for (String platform : new String[] {"linux-x86_64", "windows-x86_64", "windows-x86"}) {
      for (String bridge : new String[] {"pcsc", "ctapi"}) names.add(fileName(platform, bridge));
    }
    names.add(MARKER);
    for (String name : new ArrayList<String>(names)) names.add(name + PART_SUFFIX);
    return Collections.unmodifiableSet(names);
  }

  // Privileged: the code calling in (a JDK provider lookup, say) need not hold our permissions.

  private static String property(final String name) {
    return AccessController.doPrivileged((PrivilegedAction<String>) () -> System.getProperty(name));
  }

  private static String propertyOrEmpty(String name) {
    try {
      String value = property(name);
      return value == null ? "" : value;
    } catch (SecurityException e) {
      // Called from static initializers, which must not fail.
      return "";
    }
  }

  private static void systemLoad(final String path) {
    AccessController.doPrivileged(
        (PrivilegedAction<Void>)
            () -> {
              System.load(path);
              return null;
            });
  }

  private static <T> T privileged(PrivilegedExceptionAction<T> action) throws IOException {
    try {
      return AccessController.doPrivileged(action);
    } catch (PrivilegedActionException e) {
      Throwable cause = e.getCause();
      if (cause instanceof IOException) throw (IOException) cause;
      throw new IOException(cause);
    }
  }

  private static URL findResource(final String resource) {
    return AccessController.doPrivileged(
        (PrivilegedAction<URL>)
            () -> {
              ClassLoader loader = NativeLoader.class.getClassLoader();
              return loader != null ? loader.getResource(resource) : ClassLoader.getSystemResource(resource);
            });
  }

  private static void loadFromJar(String bridge, String platform, String resource, final URL url) {
    final String name = resource.substring(resource.lastIndexOf('/') + 1);
    Path file;
    try {
      file = privileged(() -> extract(name, readAll(url)));
    } catch (IOException | SecurityException e) {
      throw new UnsatisfiedLinkError(
          "cannot extract the " + bridge + " natives for " + platform + " (" + resource + ") from the jar: "
              + describe(e) + "; " + WAY_OUT);
    }
    try {
      systemLoad(file.toString());
    } catch (UnsatisfiedLinkError e) {
      throw new UnsatisfiedLinkError(
          "cannot load the " + bridge + " natives for " + platform + " from the jar (" + resource + ", extracted to "
              + file + "): " + e.getMessage() + "; a temporary directory mounted noexec cannot hold them: " + WAY_OUT);
    }
    loaded.put(bridge, file + " (extracted from " + resource + " in the jar)");
  }

  private static String describe(Exception e) {
    if (e instanceof NoSuchFileException) return ((NoSuchFileException) e).getFile() + " does not exist";
    if (e instanceof AccessDeniedException) return ((AccessDeniedException) e).getFile() + ": permission denied";
    if (e instanceof FileSystemException && ((FileSystemException) e).getReason() == null) {
      return e.getClass().getSimpleName() + ": " + ((FileSystemException) e).getFile();
    }
    return e.getMessage() != null ? e.getMessage() : e.toString();
  }

  private static byte[] readAll(URL url) throws IOException {
    try (InputStream in = url.openStream()) {
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      byte[] buffer = new byte[65536];
      for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
      return out.toByteArray();
    }
  }

  /**
   * Writes {@code bytes} as {@code name} into this JVM's extraction directory: under a part name
   * first, renamed when complete, so that a failed write (a full disk) leaves nothing that looks
   * like a library; then reads the file back and compares it with {@code bytes}.
   */
  private static Path extract(String name, byte[] bytes) throws IOException {
    Path directory = extractionDirectory();
    Path file = directory.resolve(name);
    Path part = directory.resolve(name + PART_SUFFIX);
    // Deleted at exit in the reverse order: the files, the marker, the directory.
    part.toFile().deleteOnExit();
    file.toFile().deleteOnExit();
    try {
      try (FileChannel out = createNew(part)) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) out.write(buffer);
      }
      if (isPosix()) Files.setPosixFilePermissions(part, OWNER_READ_EXECUTE);
      Files.move(part, file, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException e) {
      Files.deleteIfExists(part);
      // A failed write says only why ("No space left on device"), not where.
      throw e instanceof FileSystemException ? e : new IOException("cannot write " + part + ": " + e.getMessage(), e);
    }
    if (!Arrays.equals(Files.readAllBytes(file), bytes)) {
      Files.deleteIfExists(file);
      throw new IOException(file + " differs from the jar's after extraction");
    }
    return file;
  }

  private static FileChannel createNew(Path file) throws IOException {
    Set<OpenOption> options =
        new HashSet<OpenOption>(Arrays.asList(StandardOpenOption.CREATE_NEW, StandardOpenOption.READ, StandardOpenOption.WRITE));
    FileAttribute<?>[] attributes =
        isPosix() ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_ONLY_FILE)} : new FileAttribute<?>[0];
    return FileChannel.open(file, options, attributes);
  }

  private static boolean isPosix() {
    return FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
  }

  /**
   * This JVM's own extraction directory, made on first use in a temporary directory that is
   * safe from other users, after a clean-up of the stale ones. Its marker is locked before it
   * gets its name: a directory whose marker exists and is not locked belongs to no running JVM.
   */
  private static Path extractionDirectory() throws IOException {
    if (extractionDirectory != null) return extractionDirectory;
    String namedBy = TMPDIR_PROPERTY;
    String named = property(TMPDIR_PROPERTY);
    if (named == null || named.isEmpty()) {
      namedBy = "java.io.tmpdir";
      named = property(namedBy);
    }
    Path parent = temporaryDirectory(named, namedBy);
    Path directory;
    if (isPosix()) {
      UserPrincipal me;
      String pid;
      try {
        Path self = Paths.get("/proc/self");
        me = Files.getOwner(self);
        pid = Files.readSymbolicLink(self).toString();
      } catch (IOException e) {
        throw new IOException("cannot tell which user this JVM runs as: " + describe(e));
      }
      checkSafe(parent, namedBy, me);
      removeStaleDirectories(parent, me, pid);
      directory = Files.createTempDirectory(
          parent, DIRECTORY_PREFIX + pid + "-", PosixFilePermissions.asFileAttribute(OWNER_ONLY_DIRECTORY));
      directory.toFile().deleteOnExit();
      // The umask may have taken more than asked.
      Files.setPosixFilePermissions(directory, OWNER_ONLY_DIRECTORY);
    } else {
      directory = Files.createTempDirectory(parent, DIRECTORY_PREFIX);
      directory.toFile().deleteOnExit();
      AclFileAttributeView view =
          Files.getFileAttributeView(directory, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
      if (view == null) {
        throw new IOException(
            "cannot make " + directory + " its owner's alone: the file system has neither POSIX permissions nor ACLs");
      }
      restrictToOwner(directory, view);
      // Until its ACL was set, the directory had what the parent passes on.
      try (DirectoryStream<Path> entries = Files.newDirectoryStream(directory)) {
        if (entries.iterator().hasNext()) throw new IOException("another program wrote into " + directory + " while it was made");
      }
    }

    Path part = directory.resolve(MARKER + PART_SUFFIX);
    Path marker = directory.resolve(MARKER);
    marker.toFile().deleteOnExit();
    FileChannel channel = createNew(part);
    boolean locked = false;
    try {
      // The file is new in a directory of this JVM's own: no one else can hold a lock on it.
      if (channel.tryLock() == null) throw new IOException("cannot lock " + part);
      Files.move(part, marker, StandardCopyOption.ATOMIC_MOVE);
      locked = true;
    } finally {
      if (!locked) channel.close();
    }
    markerChannel = channel;
    extractionDirectory = directory;
    return directory;
  }

  /**
   * The directory {@code named} by the property {@code namedBy}, as its real path: the one
   * that {@link #checkSafe} looks at is the one that the natives are loaded through.
   */
  private static Path temporaryDirectory(String named, String namedBy) throws IOException {
    if (named == null || named.isEmpty()) throw new IOException("java.io.tmpdir is not set");
    String described = "the temporary directory " + named + " (" + namedBy + ")";
    Path path;
    try {
      path = Paths.get(named).toRealPath();
    } catch (InvalidPathException e) {
      throw new IOException(
          described + " cannot be named in this JVM's encoding of file names, " + property("sun.jnu.encoding")
              + " (a UTF-8 locale, LANG=C.UTF-8, can name it)");
    } catch (NoSuchFileException e) {
      throw new IOException(described + " does not exist");
    }
    if (!Files.isDirectory(path)) throw new IOException(described + " is not a directory");
    return path;
  }

  /**
   * Refuses a directory in which another user could replace what this JVM makes: one that
   * belongs, or has a directory above it that belongs, to a user other than {@code me} or
   * root, or that others than its owner may write to without the sticky bit (which keeps them
   * from renaming or deleting this user's entries).
   *
   * @param directory a real path (no symbolic links in it)
   * @param namedBy the property that named it, for messages
   */
  static void checkSafe(Path directory, String namedBy, UserPrincipal me) throws IOException {
    for (Path p = directory; p != null; p = p.getParent()) {
      Map<String, Object> attributes = Files.readAttributes(p, "unix:owner,uid,mode", LinkOption.NOFOLLOW_LINKS);
      UserPrincipal owner = (UserPrincipal) attributes.get("owner");
      int uid = (Integer) attributes.get("uid");
      int mode = (Integer) attributes.get("mode");
      String which = "the temporary directory " + directory + " (" + namedBy + ")";
      if (!p.equals(directory)) which = p + ", above " + which + ",";
      if (!owner.equals(me) && uid != 0) throw new IOException(which + " belongs to another user, " + owner.getName());
      if ((mode & GROUP_OR_OTHERS_WRITE) != 0 && (mode & STICKY_BIT) == 0) {
        throw new IOException(which + " may be written to by others than its owner and has no sticky bit");
      }
    }
  }

  /** Gives the directory an ACL of one entry, its owner's full control, and checks it took. */
  static void restrictToOwner(Path directory, AclFileAttributeView view) throws IOException {
    List<AclEntry> acl = ownerOnlyAcl(view.getOwner());
    view.setAcl(acl);
    if (!view.getAcl().equals(acl)) throw new IOException("the file system did not keep the owner-only ACL of " + directory);
  }

  /** The owner's full control, passed on to the files and directories made inside. */
  static List<AclEntry> ownerOnlyAcl(UserPrincipal owner) {
    return Collections.singletonList(
        AclEntry.newBuilder()
            .setType(AclEntryType.ALLOW)
            .setPrincipal(owner)
            .setPermissions(EnumSet.allOf(AclEntryPermission.class))
            .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)
            .build());
  }

  /**
   * Removes the extraction directories of this user's JVMs that no longer run, looking at no
   * more than {@link #scanLimit} entries. A directory is one of them when its name, owner, mode
   * and content are what this class makes, and its marker is there and not locked; a directory
   * without its marker is being made, or was left by a JVM killed in that moment, and stays.
   * Everything is opened and deleted relative to a directory opened without following links;
   * nothing another user owns is opened. Where the platform cannot do that (Windows), nothing
   * is removed. Directories named with this process's id are skipped unopened: closing a file
   * that another class loader of this JVM holds locked would release that lock.
   */
  private static void removeStaleDirectories(Path parent, UserPrincipal me, String pid) {
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(parent)) {
      if (!(entries instanceof SecureDirectoryStream)) return;
      SecureDirectoryStream<Path> directory = (SecureDirectoryStream<Path>) entries;
      int seen = 0;
      for (Path entry : entries) {
        if (++seen > scanLimit) break;
        Matcher m = DIRECTORY_NAME.matcher(entry.getFileName().toString());
        if (!m.matches() || m.group(1).equals(pid)) continue;
        try {
          removeIfStale(directory, entry.getFileName(), me);
        } catch (IOException | OverlappingFileLockException e) {
          // Gone meanwhile, or not ours after all.
        }
      }
    } catch (IOException | DirectoryIteratorException | SecurityException e) {
      // Clearing up is a courtesy; loading does not depend on it.
    }
  }

  private static void removeIfStale(SecureDirectoryStream<Path> parent, Path name, UserPrincipal me) throws IOException {
    PosixFileAttributes attributes =
        parent.getFileAttributeView(name, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).readAttributes();
    if (!attributes.isDirectory() || !attributes.owner().equals(me) || !attributes.permissions().equals(OWNER_ONLY_DIRECTORY)) {
      return;
    }
    try (SecureDirectoryStream<Path> directory = parent.newDirectoryStream(name, LinkOption.NOFOLLOW_LINKS)) {
      // The directory opened is the one looked at, not one put in its place.
      Object opened = directory.getFileAttributeView(PosixFileAttributeView.class).readAttributes().fileKey();
      if (opened == null || !opened.equals(attributes.fileKey())) return;
      List<Path> files = new ArrayList<Path>();
      for (Path file : directory) {
        if (files.size() == MAX_DIRECTORY_ENTRIES || !DIRECTORY_CONTENT.contains(file.getFileName().toString())) return;
        files.add(file.getFileName());
      }
      Path marker = name.getFileSystem().getPath(MARKER);
      if (!files.remove(marker)) return;
      PosixFileAttributes markerAttributes =
          directory.getFileAttributeView(marker, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).readAttributes();
      if (!markerAttributes.isRegularFile() || !markerAttributes.owner().equals(me)) return;
      Set<OpenOption> options =
          new HashSet<OpenOption>(Arrays.asList(StandardOpenOption.READ, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS));
      try (SeekableByteChannel channel = directory.newByteChannel(marker, options)) {
        if (!(channel instanceof FileChannel)) return;
        FileLock lock = ((FileChannel) channel).tryLock();
        if (lock == null) return;
        for (Path file : files) directory.deleteFile(file);
        directory.deleteFile(marker);
        parent.deleteDirectory(name);
      }
    }
  }
}
