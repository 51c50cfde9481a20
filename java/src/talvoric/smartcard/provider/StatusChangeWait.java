package talvoric.smartcard.provider;

import java.text.ParseException;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Future;
import javax.smartcardio.CardException;
import talvoric.smartcard.pcsc.PcscCalls;

/**
 * One wait of the PC/SC source in {@code SCardGetStatusChange}: a single call covering every
 * reader of the wait and the plug-and-play name, so that it returns when the daemon reports a
 * change, on a context of the wait's own, so that it holds up no other call (pcsc-lite runs one
 * call per context at a time).
 *
 * <p>The blocking call runs on a thread of a pool while the waiting thread waits for it, so that
 * an interrupt ends the wait at once: the call is then cancelled ({@code SCardCancel}), or,
 * where the library has no {@code SCardCancel}, the call blocks one poll interval at a time and
 * ends at the next. When the service goes away under the call (the daemon stopped or
 * restarted), the wait establishes a new context and goes on once; if that fails too, the wait
 * fails as any call does while the service is gone.
 */
final class StatusChangeWait implements Callable<Map<String, TerminalSource.Seen>> {
  private final PcscSource source;
  private final TerminalSource.Names names;
  private final Map<String, TerminalSource.Seen> known;
  private final Polling budget;
  // The wait's context, 0 while there is none; it is cancelled and released under this lock.
  private long context;
  private boolean cancelled;

  private StatusChangeWait(PcscSource source, TerminalSource.Names names, Map<String, TerminalSource.Seen> known,
      long timeoutMillis) {
    this.source = source;
    this.names = names;
    this.known = known;
    this.budget = new Polling(timeoutMillis);
  }

  /** {@link TerminalSource#awaitChange} through SCardGetStatusChange. */
  static Map<String, TerminalSource.Seen> await(PcscSource source, TerminalSource.Names names,
      Map<String, TerminalSource.Seen> known, long timeoutMillis) throws CardException {
    if (known == null) return source.look(names.names());
    StatusChangeWait wait = new StatusChangeWait(source, names, known, timeoutMillis);
    if (Thread.currentThread().isInterrupted()) throw interrupted(null);
    Future<Map<String, TerminalSource.Seen>> result = PcscSource.WORKERS.submit(wait);
    try {
      return result.get();
    } catch (InterruptedException e) {
      wait.cancel();
      Thread.currentThread().interrupt();
      throw interrupted(e);
    } catch (ExecutionException e) {
      Throwable cause = e.getCause();
      if (cause instanceof CardException) throw (CardException) cause;
      if (cause instanceof RuntimeException) throw (RuntimeException) cause;
      if (cause instanceof Error) throw (Error) cause;
      throw new CardException("wait failed", cause);
    }
  }

  private static CardException interrupted(InterruptedException e) {
    return new CardException("interrupted while waiting", e);
  }

  @Override
  public Map<String, TerminalSource.Seen> call() throws CardException {
    if (!establish()) return null;
    try {
      return waitForChange();
    } finally {
      release();
    }
  }

  private Map<String, TerminalSource.Seen> waitForChange() throws CardException {
    List<String> list = names.names();
    if (!list.containsAll(known.keySet())) {
      // A terminal left while nobody waited.
      return source.look(list);
    }
    int n = list.size();
    String[] readers = list.toArray(new String[n + 1]);
    readers[n] = PcscCalls.PNP_NOTIFICATION;
    int[] current = new int[n + 1];
    int[] events = new int[n + 1];
    for (int i = 0; i < n; i++) {
      TerminalSource.Seen seen = known.get(list.get(i));
      // A terminal the caller does not know as there is unknown to it: the call waits until it comes.
      current[i] = seen == null ? PcscSource.STATE_UNKNOWN : seen.state;
    }
    // The plug-and-play name's upper 16 bits count the readers (pcsc-lite).
    current[n] = n << 16;
    long slice = source.cancel ? 0 : Polling.interval();
    boolean renewed = false;
    // The wait looks once even when its time ran out before this thread got to the call (a short
    // timeout and a busy machine): a change that is there already is reported.
    boolean looked = false;
    while (true) {
      long left = budget.millisLeft();
      if (left < 0 && looked) return null;
      looked = true;
      long timeout = slice == 0 ? left : left == 0 ? slice : Math.min(left, slice);
      int libraryTimeout = left < 0 ? 0 : timeout == 0 ? PcscCalls.INFINITE : (int) Math.min(timeout, Integer.MAX_VALUE);
      boolean reported;
      try {
        reported = PcscCalls.getStatusChange(context(), libraryTimeout, readers, current, events, null);
      } catch (ParseException e) {
        int code = e.getErrorOffset();
        if (isCancelled()) return null;
        if (code == PcscSource.SCARD_E_CANCELLED) continue;
        if (!renewed && PcscSource.serviceLost(code)) {
          renewed = true;
          release();
          if (!establish()) return null;
          continue;
        }
        throw PcscSource.failure(e).toCardException("wait");
      }
      if (isCancelled()) return null;
      if (!reported) continue;
      if ((events[n] & PcscSource.STATE_CHANGED) != 0 && !sameNames(list, names.names())) {
        // Readers came or went: what the terminals are now, by the names there are now.
        return source.look(names.names());
      }
      Map<String, TerminalSource.Seen> now = PcscSource.seen(list, events);
      if (!now.equals(known)) return now;
      for (int i = 0; i <= n; i++) current[i] = events[i] & ~PcscSource.STATE_CHANGED;
    }
  }

  private static boolean sameNames(List<String> before, List<String> after) {
    return new HashSet<String>(before).equals(new HashSet<String>(after));
  }

  /** Establishes the wait's context; false when the wait was cancelled first. */
  private boolean establish() throws CardException {
    long established;
    try {
      established = PcscCalls.establishContext();
    } catch (ParseException e) {
      throw PcscSource.failure(e).toCardException("wait");
    }
    synchronized (this) {
      if (!cancelled) {
        context = established;
        return true;
      }
    }
    PcscSource.releaseQuietly(established);
    return false;
  }

  private synchronized long context() {
    return context;
  }

  private synchronized boolean isCancelled() {
    return cancelled;
  }

  private synchronized void release() {
    if (context == 0) return;
    PcscSource.releaseQuietly(context);
    context = 0;
  }

  /** Ends the wait: its call returns at once where the library can cancel it, else at the end of its slice. */
  private synchronized void cancel() {
    cancelled = true;
    if (context == 0 || !source.cancel) return;
    try {
      PcscCalls.cancel(context);
    } catch (ParseException e) {
      // The call has returned already, or its service is gone: either way it ends.
    }
  }
}
