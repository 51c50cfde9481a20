package talvoric.smartcard.reliability;

import java.lang.ref.WeakReference;
import java.util.concurrent.Callable;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.provider.TalvoricProvider;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * The child JVM of {@link CtApiHangTest}: one CT-API library's CT_data hangs, and a factory of
 * its terminal is dropped, so that its close waits for that library. A factory of another
 * library must still be made and used, and the closer must still close that library's
 * terminals. Then the other library's CT_close is made to hang too, and the JVM is ended:
 * {@code exit} by {@code System.exit(0)}, {@code signal} by the parent's SIGTERM.
 */
public final class CtApiHangChild {
  /** Printed once everything hangs as it should, before the JVM is ended. */
  static final String READY = "both libraries hang";
  /** A bound after which a case fails rather than hangs; no case measures time. */
  static final long GUARD_MILLIS = 30_000;

  private CtApiHangChild() {}

  public static void main(String[] args) throws Exception {
    FakeLibrary hung = FakeLibrary.ctapi(TestPaths.fakeCtapi(""));
    FakeLibrary healthy = FakeLibrary.ctapi(TestPaths.fakeCtapi("other"));
    for (FakeLibrary fake : new FakeLibrary[] {hung, healthy}) {
      fake.reset().setBytes("out.response", new byte[] {(byte) 0x80, 0x01, 0x05, (byte) 0x90, 0x00});
    }
    CardTerminal hungTerminal = terminal(factory(hung.path + "#1"));
    // Open, so that the exit closes it.
    TerminalFactory kept = factory(healthy.path + "#1");
    terminal(kept).isCardPresent();

    hung.set("hang.CT_data", 1);
    Thread caller = new Thread(() -> {
      try {
        hungTerminal.isCardPresent();
      } catch (CardException e) {
        // Answered only once the library is released, which it never is.
      }
    }, "caller of the hung library");
    caller.start();
    await(() -> hung.get("calls.hanging") == 1, "the call to hang");
    TerminalFactory dropped = factory(hung.path + "#1");
    WeakReference<TerminalFactory> droppedRef = new WeakReference<>(dropped);
    dropped = null;
    collect(droppedRef);

    report("anotherLibraryWhileOneHangs", () -> terminal(factory(healthy.path + "#2")).isCardPresent());
    report("theCloserClosesTheOtherLibrarysTerminals", () -> {
      long closes = healthy.get("calls.CT_close");
      TerminalFactory other = factory(healthy.path + "#3");
      terminal(other).isCardPresent();
      WeakReference<TerminalFactory> otherRef = new WeakReference<>(other);
      other = null;
      collect(otherRef);
      await(() -> healthy.get("calls.CT_close") > closes, "CT_close of the collected factory's terminal");
      return true;
    });

    healthy.set("hang.CT_close", 1);
    System.out.println(READY);
    ChildJvm.done();
    if (args[0].equals("exit")) System.exit(0);
    Thread.sleep(Long.MAX_VALUE);
  }

  static TerminalFactory factory(String terminals) throws Exception {
    return TerminalFactory.getInstance("CT-API", terminals, new TalvoricProvider());
  }

  static CardTerminal terminal(TerminalFactory factory) throws CardException {
    return factory.terminals().list().get(0);
  }

  /** Runs the case on a thread of its own, so that one that blocks is reported rather than hanging the child. */
  static void report(String name, Callable<?> body) throws InterruptedException {
    final String[] failure = {"still blocked after " + GUARD_MILLIS + " ms"};
    Thread thread = new Thread(() -> {
      try {
        body.call();
        failure[0] = null;
      } catch (Throwable t) {
        failure[0] = t.toString();
      }
    }, name);
    thread.setDaemon(true);
    thread.start();
    thread.join(GUARD_MILLIS);
    ChildJvm.report(name, thread.isAlive() ? "still blocked after " + GUARD_MILLIS + " ms" : failure[0]);
  }

  interface Condition {
    boolean holds() throws Exception;
  }

  static void await(Condition condition, String what) throws Exception {
    long end = System.currentTimeMillis() + GUARD_MILLIS;
    while (!condition.holds()) {
      if (System.currentTimeMillis() > end) throw new IllegalStateException("still waiting for " + what);
      System.gc();
      Thread.sleep(10);
    }
  }

  static void collect(WeakReference<?> ref) throws Exception {
    await(() -> ref.get() == null, "the factory to be collected");
  }
}
