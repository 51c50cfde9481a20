package talvoric.smartcard.provider;

import java.lang.ref.PhantomReference;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.security.PrivilegedAction;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.Set;

/**
 * Runs an action once its object can no longer be reached, as {@code java.lang.ref.Cleaner}
 * does from Java 9 on: a phantom reference per object and one daemon thread, started on first
 * use, that runs the actions of collected objects. An action must not refer to its object, or
 * the object never becomes unreachable.
 */
final class Cleanup {
  private static final ReferenceQueue<Object> collected = new ReferenceQueue<Object>();
  // Keeps the references reachable until their objects are collected.
  private static final Set<Entry> pending = Collections.synchronizedSet(
      Collections.newSetFromMap(new IdentityHashMap<Entry, Boolean>()));
  private static boolean started;

  private Cleanup() {}

  private static final class Entry extends PhantomReference<Object> {
    final Runnable action;

    Entry(Object owner, Runnable action) {
      super(owner, collected);
      this.action = action;
    }
  }

  /** Runs {@code action} on the cleanup thread once {@code owner} has been garbage-collected. */
  static void register(Object owner, Runnable action) {
    start();
    pending.add(new Entry(owner, action));
  }

  private static synchronized void start() {
    if (started) return;
    // Made with the provider's permissions, which the thread keeps, whoever connected first.
    Privileged.run((PrivilegedAction<Void>) () -> {
      Thread thread = new Thread(Cleanup::runActions, "talvoric-smartcard cleanup");
      thread.setDaemon(true);
      // No class loader of a caller is kept alive by the thread.
      thread.setContextClassLoader(null);
      thread.start();
      return null;
    });
    started = true;
  }

  private static void runActions() {
    while (true) {
      Reference<?> ref;
      try {
        ref = collected.remove();
      } catch (InterruptedException e) {
        // The thread is the provider's own: it goes on until the JVM exits.
        continue;
      }
      pending.remove(ref);
      try {
        ((Entry) ref).action.run();
      } catch (RuntimeException e) {
        // One action that fails leaves the others to run.
      }
    }
  }
}
