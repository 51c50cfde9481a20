package talvoric.smartcard.provider;

import java.text.ParseException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import javax.smartcardio.CardException;
import talvoric.smartcard.pcsc.PcscCalls;

/**
 * The PC/SC source's looks where the library has no {@code SCardGetStatusChange}: a shared
 * connection made and closed at once ({@code SCARD_E_NO_SMARTCARD}, {@code SCARD_W_REMOVED_CARD}:
 * absent; a sharing violation or a mute card: present), which neither resets a powered card nor
 * keeps other applications from it. A card this JVM holds in the reader answers instead (its own
 * {@code SCardStatus}), so that no look waits inside the caller's own transaction.
 *
 * <p>pcsc-lite holds up a new connection while another application holds a transaction on the
 * reader. So each look runs on a thread of its own, on a context of its reader's own, and at most
 * one look per reader is under way: a wait gives up on a look held up past its time, a look at
 * one reader holds up no other, and the next look at a held-up reader waits for the one under way
 * instead of adding another. A look still under way {@link #HELD_UP_NANOS} after it started is
 * held up, and the reader counts as holding a card, as a transaction needs one: so a list by
 * state, a wait on several readers and {@code isCardPresent} answer while another application's
 * transaction lasts, as they do where the library reports states without a connection. Direct
 * connections are not used: on Windows a direct connection takes the reader for itself while it
 * is open.
 */
final class ConnectLooks {
  /** How long past its wait's time a look that started in time is waited for. */
  static final long LOOK_GRACE_NANOS = TimeUnit.MILLISECONDS.toNanos(100);
  /**
   * How long a look may be under way before its reader counts as held up by another
   * application's transaction: well past what a connect takes, a card's power-up included.
   */
  static final long HELD_UP_NANOS = TimeUnit.SECONDS.toNanos(1);

  private final PcscSource source;
  // Reader -> the look at it under way, and the reader's context. Guarded by this.
  private final Map<String, Look> underWay = new HashMap<String, Look>();
  private final Map<String, Long> contexts = new HashMap<String, Long>();

  ConnectLooks(PcscSource source) {
    this.source = source;
  }

  /** One look, until it answers or is held up. */
  TerminalSource.Presence presence(String name) throws CardException {
    return result(lookAt(name), null);
  }

  /**
   * A look at each reader, side by side; null when {@code wait} (null: none) ran out of time
   * before they all answered.
   */
  Map<String, TerminalSource.Seen> look(List<String> names, Polling wait) throws CardException {
    List<Look> looks = new ArrayList<Look>(names.size());
    for (String name : names) looks.add(lookAt(name));
    Map<String, TerminalSource.Seen> seen = new LinkedHashMap<String, TerminalSource.Seen>();
    for (int i = 0; i < names.size(); i++) {
      TerminalSource.Presence p = result(looks.get(i), wait);
      if (p == null) return null;
      if (p != TerminalSource.Presence.GONE) seen.put(names.get(i), new TerminalSource.Seen(p == TerminalSource.Presence.PRESENT, 0, 0));
    }
    return seen;
  }

  /** A look at one reader on a worker thread, and when it started. */
  private final class Look extends FutureTask<TerminalSource.Presence> {
    final String name;
    final long started = System.nanoTime();

    Look(String name) {
      super(() -> lookOnce(name));
      this.name = name;
    }

    @Override
    protected void done() {
      synchronized (ConnectLooks.this) {
        underWay.remove(name, this);
      }
    }
  }

  private synchronized Look lookAt(final String name) {
    Look look = underWay.get(name);
    // A look that is done may still be listed: FutureTask wakes its waiters before done() runs.
    if (look != null && !look.isDone()) return look;
    Look task = new Look(name);
    underWay.put(name, task);
    PcscSource.WORKERS.execute(task);
    return task;
  }

  /**
   * What the look found; {@code PRESENT} once it is held up; null when {@code wait} (null: none)
   * ran out of time first.
   */
  private static TerminalSource.Presence result(Look look, Polling wait) throws CardException {
    long heldUpIn = look.started + HELD_UP_NANOS - System.nanoTime();
    long left = wait == null ? Long.MAX_VALUE : wait.nanosLeft();
    long waitEndsIn = left == Long.MAX_VALUE ? Long.MAX_VALUE : Math.max(left, LOOK_GRACE_NANOS);
    try {
      return look.get(Math.max(0, Math.min(heldUpIn, waitEndsIn)), TimeUnit.NANOSECONDS);
    } catch (TimeoutException e) {
      return waitEndsIn < heldUpIn ? null : TerminalSource.Presence.PRESENT;
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new CardException("interrupted while waiting", e);
    } catch (ExecutionException e) {
      Throwable cause = e.getCause();
      if (cause instanceof CardException) throw (CardException) cause;
      if (cause instanceof RuntimeException) throw (RuntimeException) cause;
      if (cause instanceof Error) throw (Error) cause;
      throw new CardException("isCardPresent() failed", cause);
    }
  }

  private TerminalSource.Presence lookOnce(String name) throws CardException {
    TerminalSource.Presence held = source.heldPresence(name);
    if (held != null) return held;
    for (int attempt = 0; ; attempt++) {
      long context = context(name);
      long card;
      try {
        card = PcscCalls.connect(context, name, PcscSource.SHARE_SHARED, PcscSource.PROTOCOL_T0 | PcscSource.PROTOCOL_T1,
            new int[1]);
      } catch (ParseException e) {
        switch (e.getErrorOffset()) {
          case PcscSource.SCARD_E_NO_SMARTCARD:
          case PcscSource.SCARD_W_REMOVED_CARD:
            return TerminalSource.Presence.ABSENT;
          case PcscSource.SCARD_E_UNKNOWN_READER:
          case PcscSource.SCARD_E_READER_UNAVAILABLE:
            drop(name, context);
            return TerminalSource.Presence.GONE;
          case PcscSource.SCARD_E_SHARING_VIOLATION: // another application has it to itself
          case PcscSource.SCARD_E_PROTO_MISMATCH:
          case PcscSource.SCARD_W_UNSUPPORTED_CARD:
          case PcscSource.SCARD_W_UNRESPONSIVE_CARD:
          case PcscSource.SCARD_W_UNPOWERED_CARD:
            return TerminalSource.Presence.PRESENT;
          default:
            if (attempt == 0 && PcscSource.serviceLost(e.getErrorOffset())) {
              drop(name, context);
              continue;
            }
            throw PcscSource.failure(e).toCardException("isCardPresent()");
        }
      }
      PcscSource.disconnectQuietly(card, PcscSource.LEAVE_CARD);
      return TerminalSource.Presence.PRESENT;
    }
  }

  /** The reader's own context; only its one look under way uses it. */
  private long context(String name) throws CardException {
    synchronized (this) {
      Long context = contexts.get(name);
      if (context != null) return context;
    }
    long context;
    try {
      context = PcscCalls.establishContext();
    } catch (ParseException e) {
      throw PcscSource.failure(e).toCardException("isCardPresent()");
    }
    synchronized (this) {
      contexts.put(name, context);
    }
    source.contexts.add(context);
    return context;
  }

  private void drop(String name, long context) {
    synchronized (this) {
      contexts.remove(name, context);
    }
    source.contexts.remove(context);
    PcscSource.releaseQuietly(context);
  }
}
