package talvoric.smartcard.realstack;

import java.io.File;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import talvoric.smartcard.pcsc.Pcsc;

/**
 * The bridge on pcsc-lite with the vpcd readers and the vicc card: contexts and the reader list,
 * connections, status and commands (each cross-checked against pyscard on the same card),
 * transactions, reconnect, control, stale handles, and the card taken out and put back.
 * Runs in the child JVM started by {@link RealStackCardTest}.
 */
final class CardScenario extends Scenario {
  static final String CARD_READER = "Virtual PCD 00 00";
  static final String EMPTY_READER = "Virtual PCD 00 01";
  static final String READER_LIST = CARD_READER + "\0" + EMPTY_READER + "\0\0";
  static final String ATR = "3B951381018073FF01000B";
  static final long ANY_PROTOCOL = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
  /** SCARD_CTL_CODE(3400) as pcsc-lite builds it: no reader driver here knows it. */
  static final long UNKNOWN_CONTROL_CODE = 0x42000000L + 3400;
  static final String SELECT_MF = "00A4000C023F00";

  /**
   * A command, the length of its response data and its status word; a random response (GET
   * CHALLENGE) is compared with pyscard's by length and status word only.
   */
  static final class Apdu {
    final String name;
    final String command;
    final int dataLength;
    final int statusWord;
    final boolean random;

    Apdu(String name, String command, int dataLength, int statusWord, boolean random) {
      this.name = name;
      this.command = command;
      this.dataLength = dataLength;
      this.statusWord = statusWord;
      this.random = random;
    }
  }

  // A SELECT asking for the FCI of an existing file makes vicc drop the card: the MF is
  // selected with P2=0C (no response data).
  static final Apdu[] APDUS = {
    new Apdu("selectMasterFile", SELECT_MF, 0, 0x9000, false),
    new Apdu("selectUnknownAid", "00A4040007A0000000031010", 0, 0x6A82, false),
    new Apdu("readBinaryWithoutCurrentFile", "00B0000004", 0, 0x6986, false),
    new Apdu("unknownInstruction", "00000000", 0, 0x6D00, false),
    new Apdu("getChallenge", "0084000008", 8, 0x9000, true),
  };

  private long context;
  private long otherContext;
  private long card;
  private long protocol;
  /** What pyscard read: "readers", "protocol", "state", "atr", and "resp COMMAND". */
  private final Map<String, String> peer = new HashMap<>();

  public static void main(String[] args) {
    new CardScenario().runAll();
  }

  @Override
  void plan() {
    add("initLib", () -> {
      Pcsc.loadBridge();
      Pcsc.initLib(clientLibrary());
    });
    add("context.establish", () -> {
      context = Pcsc.SCardEstablishContext();
      otherContext = Pcsc.SCardEstablishContext();
      expect(context != otherContext, "two contexts got the same handle " + context);
    });
    add("readers.list", () -> expectEquals("reader list", printable(READER_LIST),
        printable(Pcsc.SCardListReaders(context))));
    add("context.releaseTwice", () -> {
      long released = Pcsc.SCardEstablishContext();
      Pcsc.SCardReleaseContext(released);
      expectPcscFailure("SCardReleaseContext+ ", SCARD_E_INVALID_HANDLE,
          () -> Pcsc.SCardReleaseContext(released));
    });

    add("connect.exclusive", () -> {
      long[] active = sentinel();
      card = Pcsc.SCardConnect(context, CARD_READER, SCARD_SHARE_EXCLUSIVE, ANY_PROTOCOL, active);
      expectEquals("active protocol", SCARD_PROTOCOL_T1, active[0]);
    });
    for (final long mode : new long[] {SCARD_SHARE_EXCLUSIVE, SCARD_SHARE_SHARED}) {
      add("connect.whileExclusive." + shareMode(mode), () -> {
        long[] active = sentinel();
        expectPcscFailure("SCardConnect+ ", SCARD_E_SHARING_VIOLATION,
            () -> Pcsc.SCardConnect(otherContext, CARD_READER, mode, ANY_PROTOCOL, active));
        expectEquals("active protocol array", SENTINEL, active[0]);
      });
    }
    add("connect.afterExclusiveDisconnected", () -> {
      Pcsc.SCardDisconnect(card, SCARD_LEAVE_CARD);
      long other = Pcsc.SCardConnect(otherContext, CARD_READER, SCARD_SHARE_EXCLUSIVE, ANY_PROTOCOL, new long[1]);
      Pcsc.SCardDisconnect(other, SCARD_LEAVE_CARD);
    });
    add("connect.shared", () -> {
      long[] active = sentinel();
      card = Pcsc.SCardConnect(context, CARD_READER, SCARD_SHARE_SHARED, ANY_PROTOCOL, active);
      protocol = active[0];
      expectEquals("active protocol", SCARD_PROTOCOL_T1, protocol);
      // Shared means another context connects too.
      long other = Pcsc.SCardConnect(otherContext, CARD_READER, SCARD_SHARE_SHARED, ANY_PROTOCOL, new long[1]);
      Pcsc.SCardDisconnect(other, SCARD_LEAVE_CARD);
    });
    addConnectFailure("connect.t0OnlyOnT1Card", CARD_READER, SCARD_PROTOCOL_T0, SCARD_E_PROTO_MISMATCH);
    addConnectFailure("connect.unknownReader", "No Such Reader 00 00", ANY_PROTOCOL, SCARD_E_UNKNOWN_READER);
    addConnectFailure("connect.emptyReader", EMPTY_READER, ANY_PROTOCOL, SCARD_E_NO_SMARTCARD);

    add("pyscard.readsTheSameCard", this::readWithPyscard);
    add("pyscard.sameReaderList", () -> expectEquals("reader list bytes", peer("readers"),
        hex(Pcsc.SCardListReaders(context).getBytes("ISO-8859-1"))));
    add("status.atr", () -> {
      byte[] atr = Pcsc.SCardStatus(card, new long[1], new long[1]);
      expectEquals("ATR", ATR, hex(atr));
      expectEquals("ATR as pyscard reads it", peer("atr"), hex(atr));
    });
    add("status.state", () -> {
      long[] state = sentinel();
      Pcsc.SCardStatus(card, state, new long[1]);
      expect(state[0] >= 0 && state[0] <= 0xFFFFFFFFL, "state " + state[0] + " is no zero-extended 32-bit value");
      expectEquals("state flags", SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE, state[0] & STATE_FLAGS_MASK);
      // No card event happened since pyscard read it, so the event counter agrees too.
      expectEquals("state word as pyscard reads it", Long.parseLong(peer("state")), state[0]);
    });
    add("status.protocol", () -> {
      long[] active = sentinel();
      Pcsc.SCardStatus(card, new long[1], active);
      expectEquals("protocol", SCARD_PROTOCOL_T1, active[0]);
      expectEquals("protocol as pyscard reads it", Long.parseLong(peer("protocol")), active[0]);
    });
    for (final Apdu apdu : APDUS) {
      add("transmit." + apdu.name, () -> {
        byte[] response = Pcsc.SCardTransmit(card, protocol, bytes(apdu.command));
        expectResponse(apdu, response);
        String theirs = peer("resp " + apdu.command);
        expectResponse(apdu, bytes(theirs));
        if (!apdu.random) expectEquals("response as pyscard gets it", theirs, hex(response));
      });
    }

    add("transaction.beginAndEnd", () -> {
      Pcsc.SCardBeginTransaction(card);
      expectEquals("SW inside the transaction", 0x9000, statusWord(Pcsc.SCardTransmit(card, protocol, bytes(SELECT_MF))));
      Pcsc.SCardEndTransaction(card, SCARD_LEAVE_CARD);
    });
    add("transaction.endWithoutBegin", () -> expectPcscFailure("SCardEndTransaction+ ", SCARD_E_NOT_TRANSACTED,
        () -> Pcsc.SCardEndTransaction(card, SCARD_LEAVE_CARD)));
    add("control.unknownCodeRejected", () -> expectPcscFailure("SCardControl+ ", SCARD_E_UNSUPPORTED_FEATURE,
        () -> Pcsc.SCardControl(card, UNKNOWN_CONTROL_CODE, new byte[0])));
    add("reconnect.reset", () -> {
      long[] active = sentinel();
      Pcsc.SCardReconnect(card, SCARD_SHARE_SHARED, ANY_PROTOCOL, SCARD_RESET_CARD, active);
      expectEquals("active protocol after the reset", SCARD_PROTOCOL_T1, active[0]);
      expectEquals("ATR after the reset", ATR, hex(Pcsc.SCardStatus(card, new long[1], new long[1])));
      expectEquals("SW after the reset", 0x9000, statusWord(Pcsc.SCardTransmit(card, protocol, bytes(SELECT_MF))));
    });
    add("reconnect.t0OnlyOnT1Card", () -> {
      long[] active = sentinel();
      expectPcscFailure("SCardReconnect+ ", SCARD_E_PROTO_MISMATCH,
          () -> Pcsc.SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_LEAVE_CARD, active));
      expectEquals("active protocol array", SENTINEL, active[0]);
    });

    add("disconnect", () -> Pcsc.SCardDisconnect(card, SCARD_LEAVE_CARD));
    add("staleHandle.transmit", () -> expectPcscFailure("SCardTransmit+ ", SCARD_E_INVALID_HANDLE,
        () -> Pcsc.SCardTransmit(card, protocol, bytes(SELECT_MF))));
    add("staleHandle.status", () -> {
      long[] state = sentinel();
      long[] active = sentinel();
      expectPcscFailure("SCardStatus+ ", SCARD_E_INVALID_HANDLE, () -> Pcsc.SCardStatus(card, state, active));
      expectEquals("state and protocol arrays", SENTINEL + "," + SENTINEL, state[0] + "," + active[0]);
    });
    add("staleHandle.disconnect", () -> expectPcscFailure("SCardDisconnect+ ", SCARD_E_INVALID_HANDLE,
        () -> Pcsc.SCardDisconnect(card, SCARD_LEAVE_CARD)));

    add("removed.cardStop", () -> {
      card = Pcsc.SCardConnect(context, CARD_READER, SCARD_SHARE_SHARED, ANY_PROTOCOL, new long[1]);
      vstack("card-stop");
    });
    add("removed.transmit", () -> expectPcscFailure("SCardTransmit+ ", SCARD_W_REMOVED_CARD,
        () -> Pcsc.SCardTransmit(card, protocol, bytes(SELECT_MF))));
    add("removed.status", () -> expectPcscFailure("SCardStatus+ ", SCARD_W_REMOVED_CARD,
        () -> Pcsc.SCardStatus(card, new long[1], new long[1])));
    addConnectFailure("removed.connect", CARD_READER, ANY_PROTOCOL, SCARD_E_NO_SMARTCARD);
    add("reinserted.connect", () -> {
      vstack("card-start");
      long[] active = sentinel();
      long fresh = Pcsc.SCardConnect(context, CARD_READER, SCARD_SHARE_SHARED, ANY_PROTOCOL, active);
      expectEquals("active protocol", SCARD_PROTOCOL_T1, active[0]);
      expectEquals("ATR", ATR, hex(Pcsc.SCardStatus(fresh, new long[1], new long[1])));
      expectEquals("SW", 0x9000, statusWord(Pcsc.SCardTransmit(fresh, active[0], bytes(SELECT_MF))));
      Pcsc.SCardDisconnect(fresh, SCARD_LEAVE_CARD);
    });

    add("context.release", () -> {
      Pcsc.SCardReleaseContext(context);
      Pcsc.SCardReleaseContext(otherContext);
    });
  }

  private void addConnectFailure(String name, final String reader, final long protocols, final int code) {
    add(name, () -> {
      long[] active = sentinel();
      expectPcscFailure("SCardConnect+ ", code,
          () -> Pcsc.SCardConnect(context, reader, SCARD_SHARE_SHARED, protocols, active));
      expectEquals("active protocol array", SENTINEL, active[0]);
    });
  }

  private void readWithPyscard() throws Exception {
    List<String> command = new ArrayList<>();
    command.add("/usr/bin/python3");  // Debian's, with pyscard; not the first python on PATH
    command.add("-I");
    command.add("-B");
    command.add(new File(root(), "tests/java/src/talvoric/smartcard/realstack/pyscard_peer.py").getPath());
    command.add(CARD_READER);
    for (Apdu apdu : APDUS) command.add(apdu.command);
    for (String line : runProgram(command).split("\n")) {
      String[] words = line.trim().split(" ");
      if (words.length == 2) peer.put(words[0], words[1]);
      if (words.length == 3 && words[0].equals("resp")) peer.put("resp " + words[1], words[2]);
    }
  }

  private String peer(String key) throws Mismatch {
    String value = peer.get(key);
    if (value == null) throw new Mismatch("pyscard gave no \"" + key + "\"");
    return value;
  }

  private static void expectResponse(Apdu apdu, byte[] response) throws Mismatch {
    expectEquals("response length", apdu.dataLength + 2, response.length);
    expectEquals("status word", String.format("%04X", apdu.statusWord), String.format("%04X", statusWord(response)));
  }

  private static String shareMode(long mode) {
    return mode == SCARD_SHARE_EXCLUSIVE ? "exclusive" : "shared";
  }

  /** NULs made visible, so that a mismatch shows where the names end. */
  private static String printable(String multiString) {
    return multiString == null ? null : "\"" + multiString.replace("\0", "\\0") + "\"";
  }
}
