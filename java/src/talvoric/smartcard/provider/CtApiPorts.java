package talvoric.smartcard.provider;

import java.io.File;
import java.io.IOException;
import java.lang.ref.PhantomReference;
import java.lang.ref.Reference;
import java.lang.ref.ReferenceQueue;
import java.security.InvalidAlgorithmParameterException;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;
import talvoric.smartcard.LibraryFile;
import talvoric.smartcard.ctapi.CtApi;

/**
 * The CT-API libraries and terminals of this JVM, shared by every CT-API factory: each library
 * file is loaded into one slot of the bridge once and stays loaded; each terminal (a library
 * and a port number) is opened with {@code CT_init} on first use, under a terminal number
 * ({@code ctn}) unique within its library, and counted by the factories that name it.
 *
 * <p>A terminal is closed with {@code CT_close} when the last factory that names it has been
 * garbage-collected, and when the JVM exits, each time only while no call on its library runs;
 * a later call opens it again. Libraries are never unloaded.
 *
 * <p>Calls of one library run one at a time: a CT-API library need not be thread-safe.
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
  /** How long a closing waits for a running call before it leaves the terminal open. */
  private static final long CLOSE_WAIT_MILLIS = 1000;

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
    /** Factories that name it and are still reachable. */
    int users;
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
     * response (status word included), or a failure naming the CT-API result.
     */
    byte[] data(int dad, byte[] command) throws TerminalFailure {
      library.lock.lock();
      try {
        openLocked();
        int n = CtApi.data(library.slot, ctn, dad, SAD_HOST, command.length, command, RESPONSE_SIZE, response);
        if (n < 0) throw new TerminalFailure(result(n), null, false, n == ERR_CT);
        if (n > RESPONSE_SIZE) throw new TerminalFailure("the answer of " + n + " bytes is longer than " + RESPONSE_SIZE, null, false);
        return java.util.Arrays.copyOf(response, n);
      } finally {
        library.lock.unlock();
      }
    }

    private void openLocked() throws TerminalFailure {
      if (open) return;
      int candidate = library.takeCtn();
      int r = CtApi.init(library.slot, candidate, pn);
      if (r != OK) {
        library.giveBack(candidate);
        throw new TerminalFailure("CT_init of port " + pn + ": " + result(r), null, false);
      }
      ctn = candidate;
      open = true;
    }

    /** CT_close, unless a call of the library runs that long; true when it is closed. */
    boolean close() {
      try {
        if (!library.lock.tryLock(CLOSE_WAIT_MILLIS, TimeUnit.MILLISECONDS)) return false;
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return false;
      }
      try {
        if (!open) return true;
        CtApi.close(library.slot, ctn);
        library.giveBack(ctn);
        open = false;
        keptAtr = null;
        return true;
      } finally {
        library.lock.unlock();
      }
    }
  }

  // Library file -> library; library file and port -> terminal. Guarded by CtApiPorts.class.
  private static final Map<String, Library> libraries = new HashMap<String, Library>();
  private static final Map<String, Port> ports = new HashMap<String, Port>();
  private static final ReferenceQueue<Object> collected = new ReferenceQueue<Object>();
  // Keeps the references themselves reachable until their factory is collected.
  private static final Set<Users> watched = new HashSet<Users>();
  private static boolean started;

  private CtApiPorts() {}

  /** The terminals a factory names, counted until the factory is collected. */
  private static final class Users extends PhantomReference<Object> {
    final List<Port> ports;

    Users(Object factory, List<Port> ports) {
      super(factory, collected);
      this.ports = ports;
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

  /** Counts {@code factory} as a user of {@code named} until it is garbage-collected. */
  static synchronized void use(Object factory, List<Port> named) {
    startCloser();
    for (Port p : named) p.library.lock.lock();
    try {
      for (Port p : named) p.users++;
    } finally {
      for (Port p : named) p.library.lock.unlock();
    }
    watched.add(new Users(factory, new ArrayList<Port>(named)));
  }

  /** A daemon thread closes the terminals of collected factories; a shutdown hook, all at exit. */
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
      Reference<?> ref;
      try {
        ref = collected.remove();
      } catch (InterruptedException e) {
        return;
      }
      List<Port> unused = new ArrayList<Port>();
      synchronized (CtApiPorts.class) {
        watched.remove(ref);
        for (Port p : ((Users) ref).ports) {
          p.library.lock.lock();
          try {
            if (--p.users == 0) unused.add(p);
          } finally {
            p.library.lock.unlock();
          }
        }
      }
      for (Port p : unused) {
        p.library.lock.lock();
        try {
          // Named again meanwhile: left open.
          if (p.users == 0) p.close();
        } finally {
          p.library.lock.unlock();
        }
      }
    }
  }

  private static void closeAll() {
    List<Port> all;
    synchronized (CtApiPorts.class) {
      all = new ArrayList<Port>(ports.values());
    }
    for (Port p : all) p.close();
  }

  static String canonical(String path) {
    try {
      return new File(path).getCanonicalPath();
    } catch (IOException e) {
      return new File(path).getAbsolutePath();
    }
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
