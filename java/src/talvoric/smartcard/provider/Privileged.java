package talvoric.smartcard.provider;

import java.security.AccessController;
import java.security.PrivilegedAction;
import java.security.PrivilegedActionException;
import java.security.PrivilegedExceptionAction;

/**
 * The provider's own reads of system properties and files, its native loads and its threads,
 * run with the provider's permissions: under a security manager the caller's stack holds the
 * JDK's {@code TerminalFactory} code, whose permissions are narrow, and a program that grants
 * the provider's jar what it needs still fails without this. On a JVM without a security
 * manager it only runs the action.
 */
final class Privileged {
  /** An action that may fail with a checked exception of one type. */
  interface Action<T, E extends Exception> {
    T run() throws E;
  }

  private Privileged() {}

  static <T> T run(PrivilegedAction<T> action) {
    return AccessController.doPrivileged(action);
  }

  /** {@code action}, its checked exception {@code type} passed on as it is. */
  static <T, E extends Exception> T run(Action<T, E> action, Class<E> type) throws E {
    try {
      return AccessController.doPrivileged((PrivilegedExceptionAction<T>) action::run);
    } catch (PrivilegedActionException e) {
      // Only checked exceptions are wrapped, and the action throws no other than E.
      throw type.cast(e.getException());
    }
  }

  /** The system property {@code name}, or null when it is not set. */
  static String property(String name) {
    return run((PrivilegedAction<String>) () -> System.getProperty(name));
  }
}
