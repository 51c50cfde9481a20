package talvoric.smartcard.provider;

import java.io.File;
import java.io.IOException;
import java.lang.ref.PhantomReference;
import java.lang.ref.ReferenceQueue;
import java.security.InvalidAlgorithmParameterException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.ReentrantLock;
import talvoric.smartcard.LibraryFile;
import talvoric.smartcard.ctapi.CtApi;

/**
 * The CT-API libraries and terminals of this JVM, shared by every CT-API factory: each library
 * file is loaded into one slot of the bridge once and stays loaded; each terminal (a library
 * and a port number) is opened with {@code CT_init} on first use, under a terminal number
 * ({@code ctn}) unique within its library, and counted by the factories that name it and the
 * cards connected through it.
 *
 * <p>A terminal number that the library refuses with {@code ERR_INVALID} is taken to be held by
 * something else in the process (a raw {@link CtApi#init}, this jar in another class loader):
 * the next free one is tried, up to {@value #CTN_TRIES} numbers.
 *
 * <p>A terminal that answers {@code ERR_CT} is closed with {@code CT_close} at once, and a
 * terminal that cannot be opened stays closed: either is a terminal in trouble, and its next
 * use opens it again, so that a terminal that comes back is used again. A card connected
 * before the terminal was closed is not the card of the terminal opened again: its calls fail.
 *
 * <p>A terminal is also closed when the last factory that names it and the last card connected
 * through it have been garbage-collected or disconnected, and when the JVM exits. Closing
 * waits for no call: while a call of the library runs, the thread of that call closes the
 * terminal when it ends. The exit gives up on a library that does not answer. A later call
 * opens the terminal again. Libraries are never unloaded.
 *
 * <p>Calls of one library run one at a time: a CT-API library need not be thread-safe. No
 * lock of this class is held while a library's lock is waited for, so a library whose call
 * hangs holds up its own calls only.
 */
final class CtApiPorts {
  static final int OK = 0;
  static final int ERR_INVALID = -1;
  static final int ERR_CT = -8;
  static final int ERR_TRANS = -10;
  static final int ERR_MEMORY = -11;
  static final int ERR_HOST = -127;
  static final int ERR_HTSI = -128;

  static final int DAD_CARD = 0;
  static final int DAD_TERMINAL = 1;
  static final int SAD_HOST = 2;
  /** The bridge's response buffer: the most a CT_data answer can have. */
  static final int RESPONSE_SIZE = 65000;
  /** The longest command CT_data takes: its length is a 16-bit number. */
  static final int MAX_COMMAND = 0xFFFF;
  /** How many terminal numbers an open tries when the library refuses them as taken. */
  static final int CTN_TRIES = 16;
  /** How long the exit waits for each terminal's library, and for all of them, before it gives up. */
  private static final long EXIT_WAIT_MILLIS = 1000;
  private static final long EXIT_WAIT_TOTAL_MILLIS = 3000;
  /** {@link Port#data}'s {@code opened} for a call that takes the terminal as it is. */
  static final long ANY_OPENING = -1;

  /** One loaded library. */
  static final class Library {
    final String file;
    final int slot;
    final ReentrantLock lock = new ReentrantLock();
    private final Set<Integer> ctnsInUse = new HashSet<Integer>();
    private int nextCtn = 1;

    Library(String file, int slot) {
      this.file = file;
      this.slot = slot;
    }

    /** A terminal number no other open terminal of this library has; under the lock. */
    int takeCtn() {
      while (ctnsInUse.contains(nextCtn)) nextCtn = nextCtn % 0xFFFF + 1;
      int ctn = nextCtn;
      nextCtn = nextCtn % 0xFFFF + 1;
      ctnsInUse.add(ctn);
      return ctn;
    }

    void giveBack(int ctn) {
      ctnsInUse.remove(ctn);
    }
  }

  /** One terminal: a library's port. Its state changes under the library's lock. */
  static final class Port {
    final Library library;
    final int pn;
    int ctn;
    boolean open;
    /** Counts the opens; a card remembers the one it was connected under. */
    volatile long opening;
    /** Factories that name it and cards connected through it, still reachable and not let go. */
    final AtomicInteger users = new AtomicInteger();
    /** Set when the terminal lost its last user while a call ran: that call closes it. */
    volatile boolean closeWanted;
    /** Why the terminal cannot be used, since its last failed open or ERR_CT; null while it can. */
    volatile String trouble;
    /** The ATR of the card this JVM activated last, for a REQUEST ICC that answers 62 01. */
    volatile byte[] keptAtr;
    /** Whether the card-status byte of this terminal has shown the "activated" bit. */
    volatile boolean reportsActivation;
    /** How often a look at the terminal found no card: a card connected before such a look is gone. */
    volatile int absences;
    private final byte[] response = new byte[RESPONSE_SIZE];

    Port(Library library, int pn) {
      this.library = library;
      this.pn = pn;
    }

    /**
     * One CT_data to {@code dad} from the host, the terminal opened first if it is not: the
     * response (status word included), or a failure naming the CT-API result. A command longer
     * than {@value #MAX_COMMAND} bytes is refused before anything is sent.
     *
     * @param opened the open a card was connected under, {@link #ANY_OPENING} for calls that
     *     are not a card's: a card's call fails once the terminal was closed since
     */
    byte[] data(int dad, byte[] command, long opened) throws TerminalFailure {
      if (command.length > MAX_COMMAND) {
        throw new TerminalFailure("the command has " + command.length + " bytes; a CT-API terminal takes at most "
            + MAX_COMMAND, null, false);
      }
      library.lock.lock();
      try {
        if (opened != ANY_OPENING && (!open || opening != opened)) {
          throw new TerminalFailure("the terminal was closed since the card was connected", null, false);
        }
        openLocked();
        int n = CtApi.data(library.slot, ctn, dad, SAD_HOST, command.length, command, RESPONSE_SIZE, response);
        if (n == ERR_CT) {
          // The terminal itself failed: closed now, opened again by the next call.
          closeLocked();
          trouble = result(n);
          throw new TerminalFailure(trouble, null, false, true);
        }
        if (n < 0) throw new TerminalFailure(result(n), null, false);
        if (n > RESPONSE_SIZE) throw new TerminalFailure("the answer of " + n + " bytes is longer than " + RESPONSE_SIZE, null, false);
        return java.util.Arrays.copyOf(response, n);
      } finally {
        if (closeWanted) {
          closeWanted = false;
          if (users.get() == 0) closeLocked();
        }
        library.lock.unlock();
      }
    }

    /** {@link #data} for a call that is not a card's. */
    byte[] data(int dad, byte[] command) throws TerminalFailure {
      return data(dad, command, ANY_OPENING);
    }

    /** CT_init under a free terminal number; a terminal that cannot be opened is in trouble. */
    private void openLocked() throws TerminalFailure {
      if (open) return;
      int r = ERR_INVALID;
      int tried = 0;
      while (tried < CTN_TRIES) {
        int candidate = library.takeCtn();
        tried++;
        r = CtApi.init(library.slot, candidate, pn);
        if (r == OK) {
          ctn = candidate;
          open = true;
          opening++;
          trouble = null;
          return;
        }
        library.giveBack(candidate);
        // ERR_INVALID: the number is taken by something this JVM does not know of.
        if (r != ERR_INVALID) break;
      }
      trouble = "CT_init of port " + pn + ": " + result(r) + (tried > 1 ? " with " + tried + " terminal numbers" : "");
      throw new TerminalFailure(trouble, null, false, true);
    }

    /** CT_close, under the library's lock; its result is moot, the number is free again. */
    private void closeLocked() {
      if (!open) return;
      open = false;
      keptAtr = null;
      CtApi.close(library.slot, ctn);
      library.giveBack(ctn);
    }

    /** Closes the terminal if no one uses it: now, or when the call that runs ends. */
    void closeIfUnused() {
      if (!library.lock.tryLock()) {
        closeWanted = true;
        // The call may have ended before the flag was seen.
        if (!library.lock.tryLock()) return;
      }
      try {
        closeWanted = false;
        if (users.get() == 0) closeLocked();
      } finally {
        library.lock.unlock();
      }
    }

    /** At exit: CT_close unless a call of the library runs that long. */
    void closeAtExit() {
      try {
        if (!library.lock.tryLock(EXIT_WAIT_MILLIS, TimeUnit.MILLISECONDS)) return;
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return;
      }
      try {
        closeLocked();
      } finally {
        library.lock.unlock();
      }
    }
  }

  // Library file -> library; library file and port -> terminal. Guarded by CtApiPorts.class.
  private static final Map<String, Library> libraries = new HashMap<String, Library>();
  private static final Map<String, Port> ports = new HashMap<String, Port>();
  private static final ReferenceQueue<Object> collected = new ReferenceQueue<Object>();
  // Keeps the references themselves reachable until their holder is collected or lets go.
  private static final Set<Users> watched = new HashSet<Users>();
  private static boolean started;

  private CtApiPorts() {}

  /**
   * The terminals a factory names, or the one a card is connected through, counted until the
   * holder is garbage-collected or {@link #release}d, whichever comes first.
   */
  static final class Users extends PhantomReference<Object> {
    private final List<Port> ports;
    private boolean released;

    private Users(Object holder, List<Port> ports) {
      super(holder, collected);
      this.ports = ports;
    }

    /** No longer counts its terminals; the ones no one else uses are closed. Once only. */
    void release() {
      synchronized (CtApiPorts.class) {
        if (released) return;
        released = true;
        watched.remove(this);
      }
      letGo(ports);
    }
  }

  /**
   * The terminal of the library at {@code path} and port {@code pn}, the library loaded into a
   * slot of the bridge on first use.
   *
   * @throws InvalidAlgorithmParameterException when the bridge or the library cannot be loaded,
   *     or the library lacks an entry point
   */
  static synchronized Port port(String path, int pn) throws InvalidAlgorithmParameterException {
    String file = canonical(path);
    Library library = libraries.get(file);
    if (library == null) {
      int slot;
      try {
        CtApi.loadBridge();
        slot = CtApi.initLib(path);
      } catch (UnsatisfiedLinkError e) {
        // The bridge says only "CT-API DLL not found" for every file its loader refuses.
        throw new InvalidAlgorithmParameterException(
            "cannot use the CT-API library " + path + ": " + LibraryFile.initLibFailure(path, e.getMessage()), e);
      }
      library = new Library(file, slot);
      libraries.put(file, library);
    }
    String key = file + "#" + pn;
    Port port = ports.get(key);
    if (port == null) {
      port = new Port(library, pn);
      ports.put(key, port);
    }
    return port;
  }

  /** Counts a user of each of {@code named}, before its holder exists: {@link #watch} follows. */
  static void retain(List<Port> named) {
    for (Port p : named) p.users.incrementAndGet();
  }

  /** Undoes {@link #retain}: the terminals no one else uses are closed. */
  static void letGo(List<Port> named) {
    for (Port p : named) {
      if (p.users.decrementAndGet() == 0) p.closeIfUnused();
    }
  }

  /**
   * Counts {@code holder} as the user {@link #retain} counted of {@code named}, until it is
   * garbage-collected or the returned reference is released.
   */
  static Users watch(Object holder, List<Port> named) {
    Users users = new Users(holder, new ArrayList<Port>(named));
    synchronized (CtApiPorts.class) {
      startCloser();
      watched.add(users);
    }
    return users;
  }

  /** Counts {@code factory} as a user of {@code named} until it is garbage-collected. */
  static void use(Object factory, List<Port> named) {
    retain(named);
    watch(factory, named);
  }

  /** A daemon thread closes the terminals of collected holders; a shutdown hook, all at exit. */
  private static void startCloser() {
    if (started) return;
    started = true;
    Thread closer = new Thread(CtApiPorts::closeCollected, "talvoric-smartcard CT-API closer");
    closer.setDaemon(true);
    closer.start();
    Runtime.getRuntime().addShutdownHook(new Thread(CtApiPorts::closeAll, "talvoric-smartcard CT-API close"));
  }

  private static void closeCollected() {
    while (true) {
      try {
        ((Users) collected.remove()).release();
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  /**
   * Closes every open terminal, on a daemon thread of its own: a library whose CT_close does
   * not return is given up on, and the JVM exits all the same.
   */
  private static void closeAll() {
    final List<Port> all;
    synchronized (CtApiPorts.class) {
      all = new ArrayList<Port>(ports.values());
    }
    Thread closing = new Thread(() -> {
      for (Port p : all) p.closeAtExit();
    }, "talvoric-smartcard CT-API close at exit");
    closing.setDaemon(true);
    closing.start();
    try {
      closing.join(EXIT_WAIT_TOTAL_MILLIS);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  static String canonical(String path) {
    try {
      return new File(path).getCanonicalPath();
    } catch (IOException e) {
      return new File(path).getAbsolutePath();
    }
  }

  /** Whether {@link Port#data} failed with ERR_TRANS. */
  static boolean isTransmissionError(TerminalFailure e) {
    return !e.terminalGone && result(ERR_TRANS).equals(e.getMessage());
  }

  /** A CT-API result named: {@code "ERR_TRANS (-10)"}. */
  static String result(int r) {
    String name;
    switch (r) {
      case ERR_INVALID:
        name = "ERR_INVALID";
        break;
      case ERR_CT:
        name = "ERR_CT";
        break;
      case ERR_TRANS:
        name = "ERR_TRANS";
        break;
      case ERR_MEMORY:
        name = "ERR_MEMORY";
        break;
      case ERR_HOST:
        name = "ERR_HOST";
        break;
      case ERR_HTSI:
        name = "ERR_HTSI";
        break;
      default:
        name = "CT-API result";
        break;
    }
    return name + " (" + r + ")";
  }
}
