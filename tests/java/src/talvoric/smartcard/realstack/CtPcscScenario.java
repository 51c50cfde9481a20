package talvoric.smartcard.realstack;

import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.test.TestPaths;

/**
 * The CT-API bridge driving the CT-API terminal library (ctpcsc) in front of pcsc-lite, vpcd and
 * vicc: the terminal's commands answered from the real reader's state, card commands giving
 * what the PC/SC bridge gets from the same card at the same time (both connected in shared
 * mode), and the card taken out and put back. Runs in the child JVM started by {@link
 * RealStackCtPcscTest}; ctpcsc finds pcsc-lite under its usual name.
 */
final class CtPcscScenario extends Scenario {
  static final int OK = 0;
  static final int ERR_INVALID = -1;
  static final int ERR_CT = -8;
  static final int ERR_TRANS = -10;
  static final int ICC1 = 0;
  static final int CT = 1;
  static final int HOST = 2;
  /** Terminal numbers: the reader with the card, and the empty one. */
  static final int CARD = 1;
  static final int EMPTY = 2;

  static final String GET_STATUS = "20130080";
  static final String REQUEST_ICC_NO_WAIT = "201201010380010000";
  static final String CARD_IN = "8001019000";
  static final String CARD_ACTIVE = "8001059000";
  static final String NO_CARD = "8001009000";
  /** vstack.sh card-start waits until the reader has the card, so this is only a bound. */
  static final int WAIT_SECONDS = 30;

  private int slot = -1;
  private long context;
  private long card;
  private long protocol;

  public static void main(String[] args) {
    new CtPcscScenario().runAll();
  }

  @Override
  void plan() {
    add("initLib", () -> {
      CtApi.loadBridge();
      slot = CtApi.initLib(TestPaths.require("talvoric.test.ctpcsc"));
      expect(slot >= 0, "initLib gave " + slot);
    });
    add("init.readersInListOrder", () -> {
      expectEquals("CT_init of port 1", OK, CtApi.init(slot, CARD, 1));
      expectEquals("CT_init of port 2", OK, CtApi.init(slot, EMPTY, 2));
      expectEquals("the maker's object names reader 1", hex(CardScenario.CARD_READER.getBytes("ISO-8859-1")),
          readerIn(terminal(CARD, "20130046")));
      expectEquals("the maker's object names reader 2", hex(CardScenario.EMPTY_READER.getBytes("ISO-8859-1")),
          readerIn(terminal(EMPTY, "20130046")));
    });
    add("init.noThirdReader", () -> expectEquals("CT_init of port 3", ERR_CT, CtApi.init(slot, 3, 3)));
    add("init.ctnInUse", () -> expectEquals("CT_init of ctn 1 again", ERR_INVALID, CtApi.init(slot, CARD, 2)));

    add("getStatus.cardIn", () -> expectEquals("card status", CARD_IN, terminal(CARD, GET_STATUS)));
    add("getStatus.emptyReader", () -> expectEquals("card status", NO_CARD, terminal(EMPTY, GET_STATUS)));
    add("card.beforeRequestIcc", () -> expectEquals("CT_data", ERR_INVALID, cardResult(CARD, CardScenario.SELECT_MF)));
    add("requestIcc.emptyReader", () -> {
      expectEquals("without waiting", "6200", terminal(EMPTY, REQUEST_ICC_NO_WAIT));
      expectEquals("waiting a second", "6200", terminal(EMPTY, "201201010380010100"));
    });
    add("requestIcc.givesTheAtr", () -> expectEquals("REQUEST ICC", CardScenario.ATR + "9001",
        terminal(CARD, REQUEST_ICC_NO_WAIT)));
    add("requestIcc.alreadyActive", () -> expectEquals("REQUEST ICC", "6201", terminal(CARD, "20120101")));
    add("getStatus.active", () -> expectEquals("card status", CARD_ACTIVE, terminal(CARD, GET_STATUS)));

    add("pcsc.connectBeside", () -> {
      Pcsc.loadBridge();
      Pcsc.initLib(clientLibrary());
      context = Pcsc.SCardEstablishContext();
      long[] active = new long[1];
      card = Pcsc.SCardConnect(context, CardScenario.CARD_READER, SCARD_SHARE_SHARED, CardScenario.ANY_PROTOCOL,
          active);
      protocol = active[0];
    });
    for (final CardScenario.Apdu apdu : CardScenario.APDUS) {
      add("card." + apdu.name, () -> {
        String theirs = hex(Pcsc.SCardTransmit(card, protocol, bytes(apdu.command)));
        String ours = card(CARD, apdu.command);
        if (apdu.random) {
          expectEquals("response length", theirs.length(), ours.length());
          expectEquals("status word", theirs.substring(theirs.length() - 4), ours.substring(ours.length() - 4));
        } else {
          expectEquals("response as through the PC/SC bridge", theirs, ours);
        }
        expectEquals("status word", String.format("%04X", apdu.statusWord), ours.substring(ours.length() - 4));
      });
    }
    add("resetCt.slot", () -> {
      expectEquals("RESET CT", CardScenario.ATR + "9001", terminal(CARD, "20110101"));
      expectEquals("SELECT MF after the reset", "9000", card(CARD, CardScenario.SELECT_MF));
    });

    add("removed.cardStop", () -> vstack("card-stop"));
    add("removed.getStatus", () -> expectEquals("card status", NO_CARD, terminal(CARD, GET_STATUS)));
    add("removed.card", () -> expectEquals("CT_data", ERR_TRANS, cardResult(CARD, CardScenario.SELECT_MF)));
    add("removed.requestIcc", () -> expectEquals("REQUEST ICC", "6200", terminal(CARD, REQUEST_ICC_NO_WAIT)));
    add("reinserted.cardStart", () -> vstack("card-start"));
    add("reinserted.getStatus", () -> expectEquals("card status", CARD_IN, terminal(CARD, GET_STATUS)));
    add("reinserted.cardLostUntilRequest", () -> expectEquals("CT_data", ERR_TRANS,
        cardResult(CARD, CardScenario.SELECT_MF)));
    add("reinserted.requestIcc", () -> {
      expectEquals("REQUEST ICC", CardScenario.ATR + "9001", terminal(CARD, REQUEST_ICC_NO_WAIT));
      expectEquals("SELECT MF", "9000", card(CARD, CardScenario.SELECT_MF));
      expectEquals("card status", CARD_ACTIVE, terminal(CARD, GET_STATUS));
    });

    add("eject", () -> {
      expectEquals("EJECT ICC", "9000", terminal(CARD, "20150100"));
      expectEquals("card status", CARD_IN, terminal(CARD, GET_STATUS));
      expectEquals("CT_data", ERR_INVALID, cardResult(CARD, CardScenario.SELECT_MF));
    });
    add("requestIcc.waitsForTheCard", () -> {
      vstack("card-stop");
      Thread inserter = new Thread(() -> {
        try {
          vstack("card-start");
        } catch (Exception e) {
          // The REQUEST ICC below then answers 62 00.
        }
      });
      inserter.start();
      String answer = terminal(CARD, String.format("20120101038001%02X00", WAIT_SECONDS));
      inserter.join();
      expectEquals("REQUEST ICC waiting for the card", CardScenario.ATR + "9001", answer);
      expectEquals("SELECT MF", "9000", card(CARD, CardScenario.SELECT_MF));
    });
    add("pcsc.stillWorksBeside", () -> {
      long[] active = new long[1];
      long fresh = Pcsc.SCardConnect(context, CardScenario.CARD_READER, SCARD_SHARE_SHARED,
          CardScenario.ANY_PROTOCOL, active);
      expectEquals("SW through the PC/SC bridge", 0x9000,
          statusWord(Pcsc.SCardTransmit(fresh, active[0], bytes(CardScenario.SELECT_MF))));
      Pcsc.SCardDisconnect(fresh, SCARD_LEAVE_CARD);
      expectEquals("SW through the terminal", "9000", card(CARD, CardScenario.SELECT_MF));
      Pcsc.SCardReleaseContext(context);
    });

    add("close", () -> {
      expectEquals("CT_close", OK, CtApi.close(slot, CARD));
      expectEquals("CT_close", OK, CtApi.close(slot, EMPTY));
      expectEquals("CT_close again", ERR_INVALID, CtApi.close(slot, CARD));
      expectEquals("CT_data after CT_close", ERR_INVALID, CtApi.data(slot, CARD, CT, HOST, 4, bytes(GET_STATUS), 0,
          new byte[0]));
      CtApi.unloadLib(slot);
    });
  }

  /** A terminal command's answer (data and status word); a CT-API failure is a mismatch. */
  private String terminal(int ctn, String command) throws Mismatch {
    return exchange(ctn, CT, command);
  }

  private String card(int ctn, String command) throws Mismatch {
    return exchange(ctn, ICC1, command);
  }

  /** CT_data's result for a card command that is expected to fail. */
  private int cardResult(int ctn, String command) {
    byte[] bytes = bytes(command);
    return CtApi.data(slot, ctn, ICC1, HOST, bytes.length, bytes, 0, new byte[0]);
  }

  private String exchange(int ctn, int dad, String command) throws Mismatch {
    byte[] bytes = bytes(command);
    byte[] response = new byte[512];
    int n = CtApi.data(slot, ctn, dad, HOST, bytes.length, bytes, response.length, response);
    if (n < 0) throw new Mismatch("CT_data of " + command + " gave " + n);
    expect(n <= response.length, "CT_data of " + command + " reported " + n + " bytes");
    byte[] answer = new byte[n];
    System.arraycopy(response, 0, answer, 0, n);
    return hex(answer);
  }

  /** The discretionary data of the maker's object (46 L, 15 bytes of fields, the reader's name). */
  private static String readerIn(String answer) throws Mismatch {
    expect(answer.startsWith("46") && answer.endsWith("9000") && answer.length() >= 4 + 30 + 4,
        "no maker's object: " + answer);
    return answer.substring(4 + 30, answer.length() - 4);
  }
}
