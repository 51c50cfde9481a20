package talvoric.smartcard.provider;

import javax.smartcardio.ATR;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardException;

/**
 * A card connected through a {@link Connection}. Every library call on the card runs under
 * the card's lock, one at a time; calls on other cards run beside them. While one thread holds
 * exclusive access, the calls of other threads on this card are refused.
 *
 * <p>A card that no one can reach any more is disconnected, leaving the card as {@code
 * disconnect(false)} does, once the garbage collector has found it so.
 */
final class ConnectedCard extends Card {
  private enum State {
    OK,
    REMOVED,
    // The connection no longer reaches the card for another reason: its service went away.
    LOST,
    DISCONNECTED
  }

  private static final byte[] OPEN_CHANNEL = {0x00, 0x70, 0x00, 0x00, 0x01};
  private static final int HIGHEST_CHANNEL = 19;

  private final Terminal terminal;
  private final String kind;
  private final Connection connection;
  private final ATR atr;
  private final boolean t0;
  private final boolean chains;
  private final Channel basicChannel;
  // Serialises the library calls on this card; state is written under it, read anywhere.
  private final CardLock lock;
  private volatile State state = State.OK;
  private volatile TerminalFailure lostBy;
  private volatile Thread exclusiveThread;

  /**
   * The card's lock, and whether its connection has been closed: shared with the cleanup,
   * which must not refer to the card. Taking the lock there also waits for a call that still
   * runs on the connection.
   */
  private static final class CardLock implements Runnable {
    final Connection connection;
    boolean released;

    CardLock(Connection connection) {
      this.connection = connection;
    }

    /** The cleanup of a card collected while connected. */
    @Override
    public synchronized void run() {
      if (released) return;
      released = true;
      try {
        connection.disconnect(false);
      } catch (TerminalFailure e) {
        // The card or its service is gone already.
      }
    }
  }

  ConnectedCard(Terminal terminal, String kind, Connection connection) {
    this.terminal = terminal;
    this.kind = kind;
    this.connection = connection;
    this.atr = new ATR(connection.atr());
    this.t0 = connection.protocol().equals("T=0");
    this.chains = connection.chainsResponses();
    this.basicChannel = new Channel(this, 0);
    this.lock = new CardLock(connection);
    Cleanup.register(this, lock);
  }

  /** {@code "PC/SC"} or {@code "CT-API"}. */
  String kind() {
    return kind;
  }

  @Override
  public ATR getATR() {
    return atr;
  }

  @Override
  public String getProtocol() {
    return connection.protocol();
  }

  @Override
  public CardChannel getBasicChannel() {
    terminal.checkPermission("getBasicChannel");
    checkState();
    return basicChannel;
  }

  @Override
  public CardChannel openLogicalChannel() throws CardException {
    terminal.checkPermission("openLogicalChannel");
    synchronized (lock) {
      checkConnected("openLogicalChannel()");
      checkExclusive();
      byte[] response;
      try {
        response = connection.transmit(OPEN_CHANNEL.clone());
      } catch (TerminalFailure e) {
        throw failed("openLogicalChannel()", e);
      }
      if (response.length != 3 || (response[1] & 0xFF) != 0x90 || response[2] != 0) {
        throw new CardException("openLogicalChannel() failed, card response: " + Apdus.hex(response));
      }
      int number = response[0] & 0xFF;
      if (number < 1 || number > HIGHEST_CHANNEL) {
        throw new CardException("openLogicalChannel() failed: the card opened channel " + number
            + ", outside 1 to " + HIGHEST_CHANNEL);
      }
      return new Channel(this, number);
    }
  }

  @Override
  public void beginExclusive() throws CardException {
    terminal.checkPermission("exclusive");
    synchronized (lock) {
      checkConnected("beginExclusive()");
      Thread holder = exclusiveThread;
      if (holder != null) {
        throw new CardException("Exclusive access has already been assigned to Thread " + holder.getName());
      }
      try {
        connection.beginExclusive();
      } catch (TerminalFailure e) {
        throw failed("beginExclusive()", e);
      }
      exclusiveThread = Thread.currentThread();
    }
  }

  @Override
  public void endExclusive() throws CardException {
    synchronized (lock) {
      checkState();
      if (exclusiveThread != Thread.currentThread()) {
        throw new IllegalStateException("Exclusive access not assigned to current Thread");
      }
      try {
        connection.endExclusive();
      } catch (TerminalFailure e) {
        throw failed("endExclusive()", e);
      } finally {
        exclusiveThread = null;
      }
    }
  }

  @Override
  public byte[] transmitControlCommand(int controlCode, byte[] command) throws CardException {
    terminal.checkPermission("transmitControl");
    if (command == null) throw new NullPointerException("command is null");
    synchronized (lock) {
      checkConnected("transmitControlCommand()");
      checkExclusive();
      try {
        return connection.control(controlCode, command.clone());
      } catch (TerminalFailure e) {
        throw failed("transmitControlCommand()", e);
      }
    }
  }

  /** Disconnects; {@code reset} resets the card first. A card no longer valid is only let go. */
  @Override
  public void disconnect(boolean reset) throws CardException {
    if (reset) terminal.checkPermission("reset");
    synchronized (lock) {
      if (state != State.OK) {
        releaseQuietly();
        return;
      }
      checkExclusive();
      lock.released = true;
      try {
        connection.disconnect(reset);
      } catch (TerminalFailure e) {
        throw failed("disconnect()", e);
      } finally {
        state = State.DISCONNECTED;
        exclusiveThread = null;
      }
    }
  }

  /**
   * Whether the card can still be used: connected, and its connection still reaches the card
   * (not removed since, nor lost with its service). A card found invalid is let go: removed,
   * its calls are refused as on a removed card; lost, they fail with why.
   */
  boolean isValid() {
    synchronized (lock) {
      if (state != State.OK) return false;
      TerminalFailure failure = connection.ping();
      if (failure == null) return true;
      lostBy = failure;
      state = failure.cardRemoved ? State.REMOVED : State.LOST;
      releaseQuietly();
      return false;
    }
  }

  /** One command on {@code channel}: the class byte set for it, then the status-word rules. */
  byte[] transmit(Channel channel, byte[] command) throws CardException {
    synchronized (lock) {
      // The usual case in one test; the checks that tell why not are out of line.
      if (state != State.OK || exclusiveThread != null || channel.isClosed()) checkUsable(channel);
      Apdus.checkCommand(command);
      command[0] = Apdus.classByte(command[0], channel.number);
      byte[] sent = t0 ? Apdus.forT0(command) : command;
      byte[] response;
      try {
        response = Apdus.exchange(connection, sent, channel.number, chains);
      } catch (TerminalFailure e) {
        throw failed("transmit()", e);
      }
      // A library that reports success with less than a status word (a card that died during
      // the exchange) fails the transmit, rather than the response's construction.
      if (response.length < 2) throw noStatusWord(response);
      return response;
    }
  }

  private void checkUsable(Channel channel) throws CardException {
    checkConnected("transmit()");
    checkExclusive();
    channel.checkOpen();
  }

  private static CardException noStatusWord(byte[] response) {
    return new CardException("transmit() failed: the answer has " + response.length + " bytes, no status word");
  }

  /** Sends MANAGE CHANNEL close for {@code channel} on that channel; it is closed whatever the answer. */
  void close(Channel channel) throws CardException {
    synchronized (lock) {
      checkConnected("close()");
      checkExclusive();
      byte[] command = {Apdus.plainClass(channel.number), 0x70, (byte) 0x80, (byte) channel.number};
      byte[] response;
      try {
        response = connection.transmit(command);
      } catch (TerminalFailure e) {
        throw failed("close()", e);
      } finally {
        channel.markClosed();
      }
      if (response.length != 2 || (response[0] & 0xFF) != 0x90 || response[1] != 0) {
        throw new CardException("close() failed, card response: " + Apdus.hex(response));
      }
    }
  }

  void checkState() {
    State s = state;
    if (s == State.DISCONNECTED) throw new IllegalStateException("Card has been disconnected");
    if (s == State.REMOVED) throw new IllegalStateException("Card has been removed");
  }

  /** As {@link #checkState()}, and a card lost with its service fails with why. */
  private void checkConnected(String operation) throws CardException {
    checkState();
    if (state == State.LOST) throw lostBy.toCardException(operation + " on a lost connection");
  }

  private void checkExclusive() throws CardException {
    Thread holder = exclusiveThread;
    if (holder != null && holder != Thread.currentThread()) {
      throw new CardException("Exclusive access established by another Thread");
    }
  }

  private CardException failed(String operation, TerminalFailure e) {
    if (e.cardRemoved) {
      state = State.REMOVED;
      releaseQuietly();
    }
    return e.toCardException(operation);
  }

  /** Closes the connection of a card no longer valid, once; its library's complaints are moot. */
  private void releaseQuietly() {
    if (lock.released) return;
    lock.released = true;
    exclusiveThread = null;
    try {
      connection.disconnect(false);
    } catch (TerminalFailure e) {
      // The card is gone or its service with it.
    }
  }

  @Override
  public String toString() {
    return kind + " card in " + terminal.getName() + ", protocol " + getProtocol() + ", state " + state;
  }
}
