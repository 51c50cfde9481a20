package talvoric.smartcard.provider;

import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.smartcardio.CardException;
import javax.smartcardio.CardNotPresentException;

/**
 * CT-API terminals for the card API: each named {@code <path>#<port>}, driven through the
 * terminal commands of CT-BCS (class 0x20, sent to the terminal itself) for presence and
 * activation, and through CT_data to the card for commands.
 *
 * <ul>
 *   <li>presence: GET STATUS ({@code 20 13 00 80 00}), bit 0 of the first slot's status byte,
 *       with or without the {@code 80 n} header; a terminal that cannot be opened or answers
 *       {@code ERR_CT} is in trouble, {@link Presence#GONE} until a later look opens it again;
 *   <li>connect: REQUEST ICC without waiting, asking for the ATR ({@code 20 12 01 01 03 80 01
 *       00 00}); {@code 62 00} is no card; {@code 62 01} (a card active already) takes the ATR
 *       this JVM kept from activating it, else RESET CT of the slot; the protocol is the first
 *       the ATR names, T=0 when it names none; {@code DIRECT} sends nothing and reaches the
 *       terminal without a card;
 *   <li>a card connected earlier is still valid while the slot's status byte says a card is in
 *       (and activated, on a terminal that reports activation), and no look at the terminal
 *       since its connect found the slot empty.
 *   <li>a terminal that refuses REQUEST ICC's wait object ({@code 67 00}, {@code 6A 00}) is asked
 *       again without it ({@code 20 12 01 01 00}).
 * </ul>
 */
final class CtApiSource implements TerminalSource {
  private static final byte[] GET_STATUS = {0x20, 0x13, 0x00, (byte) 0x80, 0x00};
  private static final byte[] REQUEST_ICC = {0x20, 0x12, 0x01, 0x01, 0x03, (byte) 0x80, 0x01, 0x00, 0x00};
  // Without the wait object, for terminals that take none: they do not wait either.
  private static final byte[] REQUEST_ICC_PLAIN = {0x20, 0x12, 0x01, 0x01, 0x00};
  static final byte[] RESET_SLOT_WITH_ATR = {0x20, 0x11, 0x01, 0x01, 0x00};
  static final byte[] RESET_SLOT = {0x20, 0x11, 0x01, 0x00, 0x00};

  /** Card-status byte: a card is in / it is activated. */
  static final int CARD_IN = 0x01;
  static final int CARD_ACTIVE = 0x04;

  static final CtApiSource INSTANCE = new CtApiSource();
  static final TerminalRegistry REGISTRY = new TerminalRegistry(INSTANCE);

  // Terminal name -> its port, for every name a factory of this JVM was given.
  private final Map<String, CtApiPorts.Port> named = Collections.synchronizedMap(new HashMap<String, CtApiPorts.Port>());

  private CtApiSource() {}

  void name(String name, CtApiPorts.Port port) {
    named.put(name, port);
  }

  @Override
  public String kind() {
    return "CT-API";
  }

  /** Every terminal a factory named; each factory lists its own. */
  @Override
  public List<String> names() {
    synchronized (named) {
      return new java.util.ArrayList<String>(named.keySet());
    }
  }

  private CtApiPorts.Port port(String name) throws CardException {
    CtApiPorts.Port port = named.get(name);
    if (port == null) throw new CardException("no CT-API terminal " + name);
    return port;
  }

  /**
   * A terminal in trouble (it cannot be opened, or it answered {@code ERR_CT}) is {@link
   * Presence#GONE} until a later look opens it again: absent for the lists and the waits,
   * {@link #goneReason} telling why.
   */
  @Override
  public Presence presence(String name) throws CardException {
    int status;
    try {
      status = slotStatus(port(name));
    } catch (TerminalFailure e) {
      if (e.terminalGone) return Presence.GONE;
      throw e.toCardException("isCardPresent()");
    }
    return (status & CARD_IN) != 0 ? Presence.PRESENT : Presence.ABSENT;
  }

  @Override
  public String goneReason(String name) {
    CtApiPorts.Port port = named.get(name);
    String trouble = port == null ? null : port.trouble;
    return trouble == null ? "is gone" : "cannot be used: " + trouble;
  }

  /** The first slot's card-status byte. */
  static int slotStatus(CtApiPorts.Port port) throws TerminalFailure {
    byte[] r = port.data(CtApiPorts.DAD_TERMINAL, GET_STATUS.clone());
    int sw = statusWord(r);
    if (sw != 0x9000 || r.length < 3) throw new TerminalFailure("GET STATUS: " + sw(r), null, false);
    // With its header the answer reads 80 n s1 .. sn 90 00; some terminals send s1 .. sn alone.
    int status = r.length >= 5 && (r[0] & 0xFF) == 0x80 && (r[1] & 0xFF) == r.length - 4 ? r[2] & 0xFF : r[0] & 0xFF;
    if ((status & CARD_ACTIVE) != 0) port.reportsActivation = true;
    if ((status & CARD_IN) == 0) port.absences++;
    return status;
  }

  @Override
  public Connection connect(String name, String protocol) throws CardException {
    CtApiPorts.Port port = port(name);
    // Counted from before the first command: the terminal is not closed under the card to be.
    List<CtApiPorts.Port> held = Collections.singletonList(port);
    CtApiPorts.retain(held);
    boolean connected = false;
    try {
      Connection connection = connect(port, protocol);
      connected = true;
      return connection;
    } finally {
      if (!connected) CtApiPorts.letGo(held);
    }
  }

  private Connection connect(CtApiPorts.Port port, String protocol) throws CardException {
    if (protocol.equals("DIRECT")) return new CtApiConnection(port, new byte[0], "DIRECT", false, port.opening);
    byte[] atr;
    long opened;
    try {
      byte[] r = port.data(CtApiPorts.DAD_TERMINAL, REQUEST_ICC.clone());
      int sw = statusWord(r);
      if (sw == 0x6700 || sw == 0x6A00) {
        r = port.data(CtApiPorts.DAD_TERMINAL, REQUEST_ICC_PLAIN.clone());
        sw = statusWord(r);
      }
      if (sw == 0x6200) throw new CardNotPresentException("No card present: REQUEST ICC: SW 6200");
      if (sw == 0x6201) {
        atr = keptAtr(port);
        if (atr == null) atr = resetSlot(port, RESET_SLOT_WITH_ATR);
      } else if (sw == 0x9000 || sw == 0x9001) {
        atr = java.util.Arrays.copyOf(r, r.length - 2);
      } else {
        throw new TerminalFailure("REQUEST ICC: " + sw(r), null, false);
      }
      opened = port.opening;
    } catch (TerminalFailure e) {
      throw e.toCardException("connect()");
    }
    port.keptAtr = atr.clone();
    try {
      // Learns whether the terminal reports activation, which tells a card put back from ours.
      slotStatus(port);
    } catch (TerminalFailure e) {
      // Presence is asked again when the card is checked.
    }
    String cardProtocol = protocolFor(atr, protocol);
    if (cardProtocol == null) {
      throw new CardException("connect() failed: the card's ATR " + Apdus.hex(atr) + " names no " + protocol);
    }
    return new CtApiConnection(port, atr, cardProtocol, true, opened);
  }

  private static byte[] keptAtr(CtApiPorts.Port port) {
    byte[] kept = port.keptAtr;
    return kept == null ? null : kept.clone();
  }

  /**
   * RESET CT of the slot, {@link #RESET_SLOT_WITH_ATR} or {@link #RESET_SLOT}: the answer's data
   * (the ATR, when asked for), or a failure unless it answered 90 00 or 90 01.
   */
  static byte[] resetSlot(CtApiPorts.Port port, byte[] command) throws TerminalFailure {
    byte[] r = port.data(CtApiPorts.DAD_TERMINAL, command.clone());
    int sw = statusWord(r);
    if (sw != 0x9000 && sw != 0x9001) throw new TerminalFailure("RESET CT: " + sw(r), null, false);
    return java.util.Arrays.copyOf(r, r.length - 2);
  }

  /**
   * The protocol the card is used with: the one asked for when the ATR names it, the first
   * it names for "*"; T=0 when it names none; null when the one asked for is not named.
   */
  static String protocolFor(byte[] atr, String asked) {
    List<Integer> offered = AtrProtocols.of(atr);
    if (offered.isEmpty()) offered = Collections.singletonList(0);
    if (asked.equals("*")) return "T=" + offered.get(0);
    int t = asked.equals("T=0") ? 0 : 1;
    return offered.contains(t) ? asked : null;
  }

  static int statusWord(byte[] r) {
    return r.length < 2 ? -1 : (r[r.length - 2] & 0xFF) << 8 | (r[r.length - 1] & 0xFF);
  }

  static String sw(byte[] r) {
    return r.length < 2 ? "no status word (" + r.length + " bytes)" : String.format("SW %04X", statusWord(r));
  }
}
