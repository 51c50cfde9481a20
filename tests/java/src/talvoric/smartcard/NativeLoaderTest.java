package talvoric.smartcard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.TreeSet;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.TestPaths;

/**
 * The loader taking the natives from its class path, as it does from the jar: in class loaders
 * of their own (the loader's state is per class loader, as in an application server with two
 * applications holding the jar), in child JVMs, under a security manager; and the owner-only
 * ACL it gives its directory on Windows, against a stand-in for the ACL view.
 */
class NativeLoaderTest {
  /** A property that names no bridge file, so that the natives come from the class path. */
  static final String NO_PROPERTY = "talvoric.test.no.bridge";

  private static Path classes;
  private static Path natives;
  private static String platform;

  @TempDir Path tmp;

  @BeforeAll
  static void packNatives() throws IOException {
    Path work = Paths.get(TestPaths.require("talvoric.test.work"));
    classes = work.resolve("classes");
    natives = work.resolve(ChildJvm.checkJni() ? "loader-natives-checkjni" : "loader-natives");
    platform = NativeLoader.platform();
    Path directory = natives.resolve("natives").resolve(platform);
    Files.createDirectories(directory);
    Files.copy(Paths.get(TestPaths.require(Pcsc.BRIDGE_PROPERTY)), directory.resolve(NativeLoader.fileName(platform, "pcsc")),
        StandardCopyOption.REPLACE_EXISTING);
  }

  @BeforeEach
  void useTmp() {
    System.setProperty(NativeLoader.TMPDIR_PROPERTY, tmp.toString());
  }

  @AfterEach
  void forgetTmp() {
    System.clearProperty(NativeLoader.TMPDIR_PROPERTY);
  }

  /** The loader class of a class loader of its own, holding the product's classes and the natives. */
  private static Class<?> freshLoader() throws Exception {
    URL[] path = {classes.toUri().toURL(), natives.toUri().toURL()};
    return new URLClassLoader(path, ClassLoader.getSystemClassLoader().getParent()).loadClass(NativeLoader.class.getName());
  }

  /** Loads the PC/SC natives through {@code loader}; the directory they went to. */
  private static Path load(Class<?> loader) throws Exception {
    try {
      loader.getMethod("load", String.class, String.class).invoke(null, NO_PROPERTY, "pcsc");
    } catch (InvocationTargetException e) {
      throw new AssertionError("loading failed: " + e.getCause(), e.getCause());
    }
    String from = (String) loader.getMethod("loadedFrom", String.class).invoke(null, "pcsc");
    assertTrue(from.endsWith(" (extracted from natives/" + platform + "/" + NativeLoader.fileName(platform, "pcsc") + " in the jar)"), from);
    return Paths.get(from.substring(0, from.indexOf(" (extracted"))).getParent();
  }

  private List<String> entries() throws IOException {
    try (Stream<Path> list = Files.list(tmp)) {
      return list.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
    }
  }

  /** A directory as the loader leaves it when its JVM is killed: its marker there, not locked. */
  private Path stale(String name) throws IOException {
    Path directory = Files.createDirectory(tmp.resolve(name), PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    Files.createFile(directory.resolve(NativeLoader.MARKER));
    Files.createFile(directory.resolve("libpcscjni.so"));
    return directory;
  }

  private static ChildJvm child(String name, String... args) throws Exception {
    return child(name, Collections.<String>emptyList(), args);
  }

  /** A child JVM running {@link LoaderChildMain} with the natives on its class path. */
  private static ChildJvm child(String name, List<String> options, String... args) throws Exception {
    List<String> command = ChildJvm.command(LoaderChildMain.class, args);
    int classPath = command.indexOf("-cp") + 1;
    command.set(classPath, command.get(classPath) + File.pathSeparator + natives);
    command.addAll(1, options);
    ChildJvm child = ChildJvm.run(name, command, Collections.<String, String>emptyMap());
    assertNull(child.problems(), child.problems());
    return child;
  }

  @Test
  void twoClassLoadersAndALaterJvmLeaveEachOthersDirectoriesAlone() throws Exception {
    Path first = load(freshLoader());
    Path second = load(freshLoader());
    assertNotEquals(first, second);

    // The later JVM clears up stale directories; both are in use, and its own goes at its exit.
    assertNull(child("loader-later", "load").failure("load"));
    for (Path directory : Arrays.asList(first, second)) {
      for (String file : Arrays.asList("libpcscjni.so", NativeLoader.MARKER)) {
        assertTrue(Files.isRegularFile(directory.resolve(file)), directory.resolve(file) + " is gone");
      }
    }
    assertEquals(new TreeSet<>(Arrays.asList(first.getFileName().toString(), second.getFileName().toString())), new TreeSet<>(entries()));
  }

  @Test
  void aCleanUpLooksAtNoMoreEntriesThanItsLimit() throws Exception {
    for (int i = 0; i < 100; i++) Files.createFile(tmp.resolve("planted-" + i));
    for (int i = 0; i < 30; i++) stale("talvoric-smartcard-1-" + i);
    Class<?> limited = freshLoader();
    Field limit = limited.getDeclaredField("scanLimit");
    limit.setAccessible(true);
    limit.setInt(null, 10);
    Path own = load(limited);
    long left = entries().stream().filter(n -> n.startsWith("talvoric-smartcard-1-")).count();
    assertTrue(30 - left <= 10, (30 - left) + " stale directories removed by a clean-up that may look at 10 entries");

    // The same clean-up without the limit takes them all, and leaves the first loader's own.
    load(freshLoader());
    List<String> after = entries();
    assertEquals(0, after.stream().filter(n -> n.startsWith("talvoric-smartcard-1-")).count(), after.toString());
    assertTrue(after.contains(own.getFileName().toString()), after.toString());
  }

  @Test
  void underASecurityManagerTheLoaderNeedsNoPermissionOfItsCaller() throws Exception {
    assumeTrue(ChildJvm.securityManagerAllowed(), "Java " + System.getProperty("java.version") + " has no security manager");
    Path policy = tmp.resolve("loader.policy");
    String codeBase = classes.toUri().toURL().toString();
    Files.write(policy, Arrays.asList(
        "grant codeBase \"" + codeBase + "-\" {", "  permission java.security.AllPermission;", "};"), StandardCharsets.UTF_8);
    Path secured = Files.createDirectory(tmp.resolve("secured"));
    List<String> options = Arrays.asList(
        "-Djava.security.manager", "-Djava.security.policy==" + policy, "-D" + NativeLoader.TMPDIR_PROPERTY + "=" + secured);
    boolean ctapi = !System.getProperty(CtApi.BRIDGE_PROPERTY, "").isEmpty();
    ChildJvm child = child("loader-secured", options, "secured", platform, String.valueOf(ctapi));
    List<String> cases = new ArrayList<>(Arrays.asList("platform", "staticInitializer", "jar", "callerUnprivileged"));
    if (ctapi) cases.add("explicit");
    for (String name : cases) assertNull(child.failure(name), name + ": " + child.failure(name));
  }

  /** An ACL view that keeps what it is given, and shows it back with {@code extra} after it. */
  private static final class AclView implements AclFileAttributeView {
    final UserPrincipal owner = () -> "alice";
    final List<AclEntry> extra;
    List<AclEntry> set;

    AclView(List<AclEntry> extra) {
      this.extra = extra;
    }

    @Override public String name() {
      return "acl";
    }

    @Override public UserPrincipal getOwner() {
      return owner;
    }

    @Override public void setOwner(UserPrincipal owner) {
      throw new UnsupportedOperationException();
    }

    @Override public List<AclEntry> getAcl() {
      List<AclEntry> acl = new ArrayList<>(set);
      acl.addAll(extra);
      return acl;
    }

    @Override public void setAcl(List<AclEntry> acl) {
      set = new ArrayList<>(acl);
    }
  }

  @Test
  void onWindowsTheDirectoryGetsItsOwnersFullControlAndNothingElse() throws Exception {
    AclView view = new AclView(Collections.<AclEntry>emptyList());
    NativeLoader.restrictToOwner(tmp, view);
    assertEquals(1, view.set.size(), view.set.toString());
    AclEntry entry = view.set.get(0);
    assertEquals(AclEntryType.ALLOW, entry.type());
    assertEquals(view.owner, entry.principal());
    assertEquals(EnumSet.allOf(AclEntryPermission.class), entry.permissions());
    // Passed on to the files made inside, which then are the owner's alone too.
    assertEquals(EnumSet.of(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT), entry.flags());

    AclEntry everyone = AclEntry.newBuilder().setType(AclEntryType.ALLOW).setPrincipal(() -> "Everyone")
        .setPermissions(AclEntryPermission.WRITE_DATA).build();
    IOException e = assertThrows(IOException.class, () -> NativeLoader.restrictToOwner(tmp, new AclView(Collections.singletonList(everyone))));
    assertEquals("the file system did not keep the owner-only ACL of " + tmp, e.getMessage());
  }
}
