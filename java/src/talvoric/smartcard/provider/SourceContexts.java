package talvoric.smartcard.provider;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * The PC/SC contexts a source keeps open from one call to the next (its lists' context, each
 * reader's context for the looks that connect), so that they can be released together once
 * nothing reaches the source any more. It refers to no source, so that it can be the source's
 * {@link Cleanup} action.
 */
final class SourceContexts implements Runnable {
  private final Set<Long> open = new HashSet<Long>();

  synchronized void add(long context) {
    open.add(context);
  }

  /** The context is released by the caller, or gone with its service. */
  synchronized void remove(long context) {
    open.remove(context);
  }

  /** Releases every context still open; the source they belonged to can no longer be reached. */
  @Override
  public void run() {
    List<Long> contexts;
    synchronized (this) {
      contexts = new ArrayList<Long>(open);
      open.clear();
    }
    for (long context : contexts) PcscSource.releaseQuietly(context);
  }
}
