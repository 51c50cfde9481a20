package talvoric.smartcard;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.security.AccessController;
import java.security.PrivilegedAction;

/**
 * The version of these classes, as the build that packed them recorded it.
 *
 * <p>The version lives in one place, the file {@code VERSION} at the root of the source tree.
 * The jar build copies it into the resource {@value #RESOURCE} beside this class, and the
 * Maven coordinates, the jar's manifest ({@code Implementation-Version}) and {@link #get()}
 * all take it from there.
 */
public final class Version {
  /** The resource, relative to this class, that holds the version on its first line. */
  public static final String RESOURCE = "version";

  /** What {@link #get()} returns for classes that were not packed by the jar build. */
  public static final String UNKNOWN = "unknown";

  private static final String VERSION = read();

  private Version() {}

  /**
   * The version, such as {@code "0.1.0"}.
   *
   * @return the version the jar build recorded, or {@value #UNKNOWN} when the resource is
   *     missing (classes compiled straight from the sources) or cannot be read
   */
  public static String get() {
    return VERSION;
  }

  /**
   * Read with this class's own permissions; a failure of any kind is {@value #UNKNOWN}, since a
   * class initializer that threw would break every later use of the class.
   */
  private static String read() {
    try {
      return AccessController.doPrivileged((PrivilegedAction<String>) Version::readResource);
    } catch (RuntimeException e) {
      return UNKNOWN;
    }
  }

  private static String readResource() {
    InputStream in = Version.class.getResourceAsStream(RESOURCE);
    if (in == null) return UNKNOWN;
    try {
      BufferedReader reader = new BufferedReader(new InputStreamReader(in, "UTF-8"));
      try {
        String line = reader.readLine();
        return line == null || line.trim().isEmpty() ? UNKNOWN : line.trim();
      } finally {
        reader.close();
      }
    } catch (IOException e) {
      return UNKNOWN;
    }
  }
}
