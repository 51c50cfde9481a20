package talvoric.smartcard.provider;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.extension.AfterEachCallback;
import org.junit.jupiter.api.extension.ExtensionContext;

/**
 * Lets the cleanup disconnect the cards a test dropped, and release the contexts of the PC/SC
 * factories it dropped, before the next test starts: the suite's tests share one fake library
 * and count its calls, and a card or context of an earlier test that the cleanup closed in the
 * middle of a later one would be counted there.
 */
public final class DroppedCards implements AfterEachCallback {
  /** How many collections a round waits for its marker; it gives up, it does not hang. */
  private static final int COLLECTIONS = 50;

  @Override
  public void afterEach(ExtensionContext context) throws Exception {
    settle();
  }

  /**
   * Collects until a marker dropped after the cards has had its cleanup run, twice: the
   * cleanups of one collection may run in any order, and the second marker is only found by a
   * collection after the first one's cleanups were queued.
   */
  public static void settle() throws InterruptedException {
    for (int round = 0; round < 2; round++) {
      CountDownLatch ran = new CountDownLatch(1);
      Cleanup.register(new Object(), ran::countDown);
      for (int i = 0; i < COLLECTIONS && ran.getCount() > 0; i++) {
        System.gc();
        ran.await(20, TimeUnit.MILLISECONDS);
      }
    }
  }
}
