package talvoric.smartcard.provider;

import static talvoric.smartcard.provider.FakeService.hex;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.InvalidAlgorithmParameterException;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import javax.smartcardio.Card;
import javax.smartcardio.CardException;
import javax.smartcardio.CardNotPresentException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.test.ChildJvm;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/** The cases of {@link CtApiTypeTest}, in a JVM of their own; each reports "ok" or why not. */
public final class CtApiTypeCases {
  interface Body {
    void run() throws Exception;
  }

  static final class Mismatch extends Exception {
    Mismatch(String message) {
      super(message);
    }
  }

  private static final Map<String, Body> CASES = new LinkedHashMap<>();
  private static final String ATR_T1 = "3B951381018073FF01000B";
  private static final String ACTIVE = "80 01 05 9000";

  static FakeLibrary fake;
  static String path;

  static List<String> names() {
    if (CASES.isEmpty()) plan();
    return new ArrayList<>(CASES.keySet());
  }

  public static void main(String[] args) {
    fake = FakeLibrary.ctapi(TestPaths.fakeCtapi(""));
    path = fake.path;
    for (Map.Entry<String, Body> c : CASES.entrySet().isEmpty() ? planned() : CASES.entrySet()) {
      String failure = null;
      try {
        fake.reset().setBytes("out.response", hex(ACTIVE));
        c.getValue().run();
      } catch (Throwable t) {
        failure = t instanceof Mismatch ? t.getMessage() : t.toString();
      }
      ChildJvm.report(c.getKey(), failure);
    }
    ChildJvm.done();
  }

  private static Iterable<Map.Entry<String, Body>> planned() {
    plan();
    return CASES.entrySet();
  }

  // --- helpers

  static TerminalFactory factory(String params) throws Exception {
    return TerminalFactory.getInstance("CT-API", params, new TalvoricProvider());
  }

  static CardTerminal terminal(String params) throws Exception {
    return factory(params).terminals().list().get(0);
  }

  /** The next CT_data answers, each a CT-API result and the response bytes. */
  static void answers(Object... resultsAndBytes) {
    ByteArrayOutputStream queue = new ByteArrayOutputStream();
    for (int i = 0; i < resultsAndBytes.length; i += 2) {
      FakeService.frame(queue, (Integer) resultsAndBytes[i], hex((String) resultsAndBytes[i + 1]));
    }
    fake.setBytes("out.dataQueue", queue.toByteArray());
  }

  /** Every CT_data since the reset: "ctn dad command". */
  static List<String> sent() {
    byte[] log = fake.getBytes("in.dataLog");
    List<String> out = new ArrayList<>();
    for (int i = 0; i + 2 <= log.length; ) {
      int n = (log[i] & 0xFF) << 8 | (log[i + 1] & 0xFF);
      byte[] f = Arrays.copyOfRange(log, i + 2, i + 2 + n);
      out.add(((f[0] & 0xFF) << 8 | (f[1] & 0xFF)) + " " + f[2] + " " + FakeService.hex(Arrays.copyOfRange(f, 3, f.length)));
      i += 2 + n;
    }
    return out;
  }

  /** The commands sent to {@code dad}, hex. */
  static List<String> sentTo(int dad) {
    List<String> out = new ArrayList<>();
    for (String s : sent()) {
      String[] p = s.split(" ");
      if (Integer.parseInt(p[1]) == dad) out.add(p.length > 2 ? p[2] : "");
    }
    return out;
  }

  static void expect(boolean ok, String what) throws Mismatch {
    if (!ok) throw new Mismatch(what);
  }

  static void expectEquals(String what, Object want, Object got) throws Mismatch {
    if (want == null ? got != null : !want.equals(got)) throw new Mismatch(what + ": got " + got + ", want " + want);
  }

  static <T extends Throwable> T expectThrows(Class<T> type, Body body) throws Exception {
    try {
      body.run();
    } catch (Throwable t) {
      if (type.isInstance(t)) return type.cast(t);
      throw new Mismatch("got " + t + ", want " + type.getName());
    }
    throw new Mismatch("nothing thrown, want " + type.getName());
  }

  static String sw(byte[] r) {
    return FakeService.hex(r);
  }

  static void add(String name, Body body) {
    CASES.put(name, body);
  }

  /** Every CT_init since the reset: {ctn, pn}. */
  static List<int[]> inits() {
    byte[] log = fake.getBytes("in.initLog");
    List<int[]> out = new ArrayList<>();
    for (int i = 0; i + 6 <= log.length; i += 6) {
      out.add(new int[] {(log[i + 2] & 0xFF) << 8 | (log[i + 3] & 0xFF), (log[i + 4] & 0xFF) << 8 | (log[i + 5] & 0xFF)});
    }
    return out;
  }

  /** Collects until the factories of the cases before have closed their terminals: the count of CT_close then. */
  static long settle() throws Exception {
    long closes = -1;
    for (int stable = 0; stable < 5; ) {
      System.gc();
      Thread.sleep(20);
      long now = fake.get("calls.CT_close");
      stable = now == closes ? stable + 1 : 0;
      closes = now;
    }
    return closes;
  }

  /** Collects until {@code ref} is cleared. */
  static void collect(WeakReference<?> ref) throws Exception {
    for (int i = 0; i < 500 && ref.get() != null; i++) {
      System.gc();
      Thread.sleep(20);
    }
    expect(ref.get() == null, "never collected");
  }

  /** Collects until the fake's count {@code key} reaches {@code want}: the closer runs on a thread of its own. */
  static void awaitCount(String key, long want) throws Exception {
    for (int i = 0; i < 500 && fake.get(key) < want; i++) {
      System.gc();
      Thread.sleep(20);
    }
    expectEquals(key, want, fake.get(key));
  }

  /** The tool in this JVM, its properties left as they were: exit status, standard output, standard error. */
  static String[] tool(String... args) throws Exception {
    String[] properties = {TalvoricProvider.T0_GET_RESPONSE_PROPERTY, TalvoricProvider.T1_GET_RESPONSE_PROPERTY};
    String[] before = {System.getProperty(properties[0]), System.getProperty(properties[1])};
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    ByteArrayOutputStream err = new ByteArrayOutputStream();
    try (PrintStream e = new PrintStream(err, true, "UTF-8")) {
      int status = talvoric.smartcard.tool.Main.run(args, new ByteArrayInputStream(new byte[0]), out, e);
      return new String[] {String.valueOf(status), out.toString("UTF-8"), err.toString("UTF-8")};
    } finally {
      for (int i = 0; i < properties.length; i++) {
        if (before[i] == null) System.clearProperty(properties[i]);
        else System.setProperty(properties[i], before[i]);
      }
    }
  }

  // --- the cases

  static void plan() {
    add("factory.namesInOrder", () -> {
      TerminalFactory f = factory(path + "#2;" + path);
      List<String> names = new ArrayList<>();
      for (CardTerminal t : f.terminals().list()) names.add(t.getName());
      String file = new File(path).getCanonicalPath();
      expectEquals("names", Arrays.asList(file + "#2", file + "#1"), names);
      expectEquals("toString", "CT-API terminal " + file + "#2", f.terminals().list().get(0).toString());
    });
    add("factory.namesTheCanonicalFile", () -> {
      File library = new File(path);
      String file = library.getCanonicalPath();
      String roundabout = library.getParent() + "/./../" + library.getParentFile().getName() + "/" + library.getName();
      Path link = Paths.get(TestPaths.require("talvoric.test.work"), "ctapi-link-" + library.getName());
      Files.deleteIfExists(link);
      Files.createSymbolicLink(link, library.toPath());
      List<String> names = new ArrayList<>();
      for (CardTerminal t : factory(roundabout + "#3;" + link + "#4").terminals().list()) names.add(t.getName());
      expectEquals("names", Arrays.asList(file + "#3", file + "#4"), names);
      NoSuchAlgorithmException e = expectThrows(NoSuchAlgorithmException.class, () -> factory(path + "#3;" + link + "#3"));
      expect(e.getCause().getMessage().contains("the terminal " + file + "#3 twice"), e.getCause().getMessage());
    });
    add("factory.fromTheProperty", () -> {
      System.setProperty(TalvoricProvider.CTAPI_TERMINALS_PROPERTY, path + "#7");
      try {
        expectEquals("name", path + "#7", factory(null).terminals().list().get(0).getName());
      } finally {
        System.clearProperty(TalvoricProvider.CTAPI_TERMINALS_PROPERTY);
      }
    });
    add("factory.refusesWhatItCannotUse", () -> {
      String[][] bad = {
        {path + "#x", "no number"}, {path + "#65536", "no number"}, {path + ";", "an empty terminal"},
        {"#1", "no library path"}, {path + ";" + path + "#1", "twice"},
        {TestPaths.fakeCtapi("no_CT_data"), "CT_data"}, {"/nonexistent/libctapi.so", "/nonexistent/libctapi.so"},
      };
      for (String[] b : bad) {
        NoSuchAlgorithmException e = expectThrows(NoSuchAlgorithmException.class, () -> factory(b[0]));
        expect(e.getCause() instanceof InvalidAlgorithmParameterException, b[0] + ": cause " + e.getCause());
        expect(e.getCause().getMessage().contains(b[1]), b[0] + ": " + e.getCause().getMessage());
      }
      expectThrows(NoSuchAlgorithmException.class, () -> factory(null));
      expectThrows(NoSuchAlgorithmException.class, () -> TerminalFactory.getInstance("CT-API", 1, new TalvoricProvider()));
    });
    add("factory.saysWhyInLibraryWords", () -> {
      String[][] bad = {
        {"/nonexistent/libctapi.so", "no such file", "CT-API DLL not found"},
        {TestPaths.fakeCtapi("no_CT_data"), "not a CT-API library (CT_data missing)", "CT_data missing in DLL"},
      };
      for (String[] b : bad) {
        NoSuchAlgorithmException e = expectThrows(NoSuchAlgorithmException.class, () -> factory(b[0]));
        String message = e.getCause().getMessage();
        expect(message.endsWith(": " + b[1]), b[0] + ": " + message);
        expect(!message.contains("DLL"), b[0] + ": " + message);
        expectEquals(b[0] + ": the bridge's own message, kept", b[2], e.getCause().getCause().getMessage());
      }
    });
    add("ctInit.oncePerPortAndDistinctTerminalNumbers", () -> {
      String other = TestPaths.fakeCtapi("other");
      FakeLibrary.ctapi(other).reset().setBytes("out.response", hex(ACTIVE));
      TerminalFactory first = factory(path + "#11;" + path + "#12;" + other + "#11");
      TerminalFactory second = factory(path + "#11");
      for (CardTerminals ts : new CardTerminals[] {first.terminals(), second.terminals()}) {
        for (CardTerminal t : ts.list()) t.isCardPresent();
      }
      byte[] log = fake.getBytes("in.initLog");
      List<String> inits = new ArrayList<>();
      for (int i = 0; i + 6 <= log.length; i += 6) {
        inits.add(((log[i + 2] & 0xFF) << 8 | (log[i + 3] & 0xFF)) + "@" + ((log[i + 4] & 0xFF) << 8 | (log[i + 5] & 0xFF)));
      }
      expectEquals("CT_init calls of this file (ctn@pn)", 2, inits.size());
      expect(!inits.get(0).split("@")[0].equals(inits.get(1).split("@")[0]), "one ctn for two ports: " + inits);
      expectEquals("ports", Arrays.asList("11", "12"), Arrays.asList(inits.get(0).split("@")[1], inits.get(1).split("@")[1]));
      expect(first.terminals().list().get(0) == second.terminals().list().get(0), "two terminal objects for one terminal");
    });
    add("presence.getStatusWithAndWithoutHeader", () -> {
      CardTerminal t = terminal(path + "#21");
      String[][] table = {{"80 01 05 9000", "true"}, {"80 01 01 9000", "true"}, {"80 01 00 9000", "false"},
        {"05 9000", "true"}, {"00 9000", "false"}, {"80 02 00 05 9000", "false"}};
      for (String[] row : table) {
        answers(0, row[0]);
        expectEquals(row[0], Boolean.valueOf(row[1]), t.isCardPresent());
      }
      expectEquals("GET STATUS to the terminal", "201300800" + "0", sentTo(1).get(sentTo(1).size() - 1));
      answers(0, "6A00");
      CardException e = expectThrows(CardException.class, t::isCardPresent);
      expect(e.getMessage().contains("SW 6A00"), e.getMessage());
      answers(-8, "");
      e = expectThrows(CardException.class, t::isCardPresent);
      expect(e.getMessage().contains("cannot be used: ERR_CT (-8)"), e.getMessage());
      answers(-128, "");
      e = expectThrows(CardException.class, t::isCardPresent);
      expect(e.getMessage().contains("ERR_HTSI (-128)"), e.getMessage());
    });
    add("connect.requestIccAndTheProtocolFromTheAtr", () -> {
      CardTerminal t = terminal(path + "#22");
      answers(0, ATR_T1 + "9001");
      Card card = t.connect("*");
      expectEquals("ATR", ATR_T1, FakeService.hex(card.getATR().getBytes()));
      expectEquals("protocol", "T=1", card.getProtocol());
      expectEquals("REQUEST ICC without waiting, with the ATR", "2012010103800100" + "00", sentTo(1).get(0));
      expect(t.connect("T=1") == card, "connect hands out the card again");
      expectThrows(CardException.class, () -> t.connect("T=0"));
      card.disconnect(false);
      answers(0, ATR_T1 + "9001");
      expectThrows(CardException.class, () -> t.connect("T=0"));
    });
    add("connect.noCardAndFailures", () -> {
      CardTerminal t = terminal(path + "#23");
      answers(0, "6200");
      CardNotPresentException none = expectThrows(CardNotPresentException.class, () -> t.connect("*"));
      expect(none.getMessage().contains("SW 6200"), none.getMessage());
      answers(0, "6400");
      CardException e = expectThrows(CardException.class, () -> t.connect("*"));
      expect(e.getMessage().contains("SW 6400"), e.getMessage());
      answers(-10, "");
      e = expectThrows(CardException.class, () -> t.connect("*"));
      expect(e.getMessage().contains("ERR_TRANS (-10)"), e.getMessage());
    });
    add("connect.alreadyActive", () -> {
      CardTerminal t = terminal(path + "#24");
      // 62 01 with no ATR kept: RESET CT of the slot gives it.
      answers(0, "6201", 0, ATR_T1 + "9001");
      Card card = t.connect("*");
      expectEquals("ATR", ATR_T1, FakeService.hex(card.getATR().getBytes()));
      expectEquals("then RESET CT asking for the ATR", "2011010100", sentTo(1).get(1));
      card.disconnect(false);
      // Again: the ATR kept from before, no reset.
      answers(0, "6201");
      Card again = t.connect("*");
      expectEquals("kept ATR", ATR_T1, FakeService.hex(again.getATR().getBytes()));
      expect(!sentTo(1).subList(3, sentTo(1).size()).contains("2011010100"), "a reset for a card already active: " + sentTo(1));
    });
    add("connect.memoryCard", () -> {
      answers(0, "A2131091 9000");
      Card card = terminal(path + "#25").connect("*");
      expectEquals("ATR", "A2131091", FakeService.hex(card.getATR().getBytes()));
      expectEquals("an ATR that names no protocol is T=0", "T=0", card.getProtocol());
    });
    add("connect.directReachesTheTerminal", () -> {
      Card card = terminal(path + "#26").connect("DIRECT");
      expectEquals("nothing sent to connect", 0, sent().size());
      expectEquals("ATR", 0, card.getATR().getBytes().length);
      expectEquals("protocol", "DIRECT", card.getProtocol());
      answers(0, "80 01 00 9000");
      expectEquals("GET STATUS through control code 0", "80010090" + "00",
          FakeService.hex(card.transmitControlCommand(0, hex("2013008000"))));
      expectEquals("to the terminal", Arrays.asList("2013008000"), sentTo(1));
      expectThrows(IllegalArgumentException.class, () -> card.transmitControlCommand(1, hex("2013008000")));
    });
    add("transmit.toTheCardWithTheSharedRules", () -> {
      answers(0, ATR_T1 + "9001");
      Card card = terminal(path + "#27").connect("*");
      answers(0, "6108", 0, "0102030405060708 9000");
      byte[] r = card.getBasicChannel().transmit(new CommandAPDU(hex("0084000000"))).getBytes();
      expectEquals("joined", "0102030405060708" + "9000", FakeService.hex(r));
      expectEquals("to the card", Arrays.asList("0084000000", "00C0000008"), sentTo(0));
      answers(0, "06 9000");
      expectEquals("channel", 6, card.openLogicalChannel().getChannelNumber());
      answers(-10, "");
      CardException e = expectThrows(CardException.class,
          () -> card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000004"))));
      expectEquals("message", "transmit() failed: ERR_TRANS (-10)", e.getMessage());
      expectEquals("addresses: host to card", "2", String.valueOf(fake.get("in.sad")));
    });
    add("disconnect.resetIsResetCt", () -> {
      CardTerminal t = terminal(path + "#28");
      answers(0, ATR_T1 + "9001");
      Card card = t.connect("*");
      int before = sent().size();
      answers(0, "9000");
      card.disconnect(true);
      expectEquals("RESET CT of the slot", Arrays.asList("2011010000"), sentTo(1).subList(2, sentTo(1).size()));
      expectEquals("one call", before + 1, sent().size());
      answers(0, ATR_T1 + "9001");
      Card next = t.connect("*");
      next.disconnect(false);
      expectEquals("disconnect(false) sends nothing", before + 3, sent().size());
    });
    add("removedAndPutBack.connectsANewCard", () -> {
      CardTerminal t = terminal(path + "#29");
      answers(0, ATR_T1 + "9001", 0, "80 01 05 9000");
      Card card = t.connect("*");
      // In, not activated: another card, or this one put back.
      answers(0, "80 01 01 9000", 0, ATR_T1 + "9001", 0, "80 01 05 9000");
      Card fresh = t.connect("*");
      expect(fresh != card, "the card from before was handed out");
      expectThrows(IllegalStateException.class, card::getBasicChannel);
    });
    add("removedAndPutBack.seenByALook", () -> {
      // A terminal that never shows the activated bit: a look that found the slot empty tells.
      CardTerminal t = terminal(path + "#32");
      answers(0, ATR_T1 + "9001", 0, "01 9000");
      Card card = t.connect("*");
      answers(0, "01 9000");
      expect(t.connect("*") == card, "a card still in is handed out again");
      answers(0, "00 9000");
      expect(!t.isCardPresent(), "the card is out");
      answers(0, "01 9000", 0, ATR_T1 + "9001", 0, "01 9000");
      expect(t.connect("*") != card, "the card from before the removal was handed out");
    });
    add("connect.aTerminalWithoutTheWaitObject", () -> {
      answers(0, "6700", 0, ATR_T1 + "9001");
      Card card = terminal(path + "#33").connect("*");
      expectEquals("ATR", ATR_T1, FakeService.hex(card.getATR().getBytes()));
      expectEquals("asked again without the wait object", Arrays.asList("201201010380010000", "2012010100"),
          sentTo(1).subList(0, 2));
    });
    add("exclusive.withinTheJvm", () -> {
      answers(0, ATR_T1 + "9001");
      Card card = terminal(path + "#30").connect("*");
      card.beginExclusive();
      AtomicReference<Throwable> other = new AtomicReference<>();
      Thread thread = new Thread(() -> {
        try {
          card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000004")));
        } catch (Throwable e) {
          other.set(e);
        }
      });
      thread.start();
      thread.join();
      expect(other.get() instanceof CardException, "other thread: " + other.get());
      card.endExclusive();
    });
    add("waits.pollGetStatus", () -> {
      CardTerminal t = terminal(path + "#31");
      try (FakeClock clock = FakeClock.install(n -> {
        if (n == 2) answers(0, "80 01 00 9000");
      })) {
        answers(0, "80 01 05 9000", 0, "80 01 05 9000");
        expect(t.waitForCardAbsent(0), "the wait returned false");
        expectEquals("sleeps", 2, clock.sleeps());
      }
    });
    add("ctClose.whenTheLastFactoryIsCollected", () -> {
      String terminalPath = path + "#40";
      long closes = settle();
      TerminalFactory f = factory(terminalPath);
      f.terminals().list().get(0).isCardPresent();
      long inits = fake.get("calls.CT_init");
      f = null;
      for (int i = 0; i < 200 && fake.get("calls.CT_close") == closes; i++) {
        System.gc();
        Thread.sleep(20);
      }
      expectEquals("CT_close calls", closes + 1, fake.get("calls.CT_close"));
      // Used again through a new factory: opened again.
      factory(terminalPath).terminals().list().get(0).isCardPresent();
      expectEquals("CT_init calls", inits + 1, fake.get("calls.CT_init"));
    });
    add("trouble.aTerminalThatCannotBeOpenedLeavesTheOthersAlone", () -> {
      CardTerminals ts = factory(path + "#51;" + path + "#52;" + path + "#53").terminals();
      List<CardTerminal> all = ts.list();
      all.get(0).isCardPresent();
      all.get(1).isCardPresent();
      // Port 53 does not exist.
      fake.set("rv.CT_init", -8);
      answers(0, "80 01 05 9000", 0, "80 01 00 9000");
      expectEquals("present", Arrays.asList(all.get(0)), ts.list(CardTerminals.State.CARD_PRESENT));
      answers(0, "80 01 05 9000", 0, "80 01 00 9000");
      expectEquals("absent", Arrays.asList(all.get(1)), ts.list(CardTerminals.State.CARD_ABSENT));
      expectEquals("all", 3, ts.list(CardTerminals.State.ALL).size());
      CardException e = expectThrows(CardException.class, all.get(2)::isCardPresent);
      expectEquals("why", "isCardPresent() failed: CT-API terminal " + all.get(2).getName()
          + " cannot be used: CT_init of port 53: ERR_CT (-8)", e.getMessage());
      e = expectThrows(CardException.class, () -> all.get(2).connect("*"));
      expectEquals("connect", "connect() failed: CT_init of port 53: ERR_CT (-8)", e.getMessage());
    });
    add("trouble.theWaitsSeeATerminalComeBack", () -> {
      fake.set("rv.CT_init", -8);
      CardTerminal t = terminal(path + "#54");
      try (FakeClock clock = FakeClock.install(n -> {
        if (n == 3) fake.set("rv.CT_init", 0);
      })) {
        expect(t.waitForCardPresent(0), "waitForCardPresent gave false");
        expectEquals("sleeps", 3, clock.sleeps());
      }
      // All of a factory's terminals in trouble: waitForChange waits for them, as the list still has them.
      CardTerminals ts = factory(path + "#55").terminals();
      fake.set("rv.CT_init", -8);
      try (FakeClock clock = FakeClock.install(n -> {
        if (n == 2) fake.set("rv.CT_init", 0);
      })) {
        expect(ts.waitForChange(0), "waitForChange gave false");
        expectEquals("sleeps", 2, clock.sleeps());
      }
      expectEquals("back holding a card", ts.list(), ts.list(CardTerminals.State.CARD_INSERTION));
    });
    add("trouble.aTerminalFailureClosesItAndTheNextUseOpensItAgain", () -> {
      fake.set("mode.ctnInUse", 1);
      CardTerminal t = terminal(path + "#56");
      answers(0, ATR_T1 + "9001");
      Card card = t.connect("*");
      int ctn = inits().get(0)[0];
      answers(-8, "");
      CardException e = expectThrows(CardException.class, t::isCardPresent);
      expect(e.getMessage().endsWith("cannot be used: ERR_CT (-8)"), e.getMessage());
      expectEquals("CT_close after ERR_CT", 1L, fake.get("calls.CT_close"));
      expectEquals("of the terminal's number", (long) ctn, fake.get("in.ctn"));
      expect(t.isCardPresent(), "no card after the terminal was opened again");
      expectEquals("CT_init again", 2, inits().size());
      long sent = fake.get("calls.CT_data");
      e = expectThrows(CardException.class, () -> card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000004"))));
      expectEquals("the card of before", "transmit() failed: the terminal was closed since the card was connected",
          e.getMessage());
      expectEquals("nothing sent for it", sent, fake.get("calls.CT_data"));
      answers(0, ATR_T1 + "9001", 0, "80 01 05 9000");
      expect(t.connect("*") != card, "the card of before was handed out again");
    });
    add("ctInit.takesANumberThatIsFree", () -> {
      fake.set("mode.ctnInUse", 1);
      terminal(path + "#57").isCardPresent();
      int next = inits().get(0)[0] + 1;
      // Something else in the process holds the next two numbers on the same library.
      int raw = CtApi.initLib(path);
      try {
        expectEquals("raw CT_init", 0, CtApi.init(raw, next, 99));
        expectEquals("raw CT_init", 0, CtApi.init(raw, next + 1, 99));
        expect(terminal(path + "#58").isCardPresent(), "no card");
        List<String> tried = new ArrayList<>();
        for (int[] init : inits().subList(3, inits().size())) tried.add(init[0] + "@" + init[1]);
        expectEquals("CT_init (ctn@pn)", Arrays.asList(next + "@58", (next + 1) + "@58", (next + 2) + "@58"), tried);
        expectEquals("GET STATUS on the number it got", (long) next + 2, fake.get("in.ctn"));
        expectEquals("raw CT_close", 0, CtApi.close(raw, next));
        expectEquals("raw CT_close", 0, CtApi.close(raw, next + 1));
      } finally {
        CtApi.unloadLib(raw);
      }
      // A library that refuses every number: a bounded number of tries, and why.
      fake.reset().set("rv.CT_init", -1);
      CardException e = expectThrows(CardException.class, terminal(path + "#59")::isCardPresent);
      expect(e.getMessage().endsWith("CT_init of port 59: ERR_INVALID (-1) with " + 16
          + " terminal numbers"), e.getMessage());
      java.util.Set<Integer> numbers = new java.util.HashSet<>();
      for (int[] init : inits()) numbers.add(init[0]);
      expectEquals("distinct numbers tried", 16, numbers.size());
    });
    add("ctInit.takesANumberThatIsFreeBesideAnotherClassLoader", () -> {
      fake.set("mode.ctnInUse", 1);
      // Two class loaders holding the provider, as two applications of a server: each its
      // own CT-API type, terminal numbers starting from 1 in both, and its own copy of the bridge.
      String[] classpath = TestPaths.require("talvoric.test.classpath").split(File.pathSeparator);
      java.net.URL[] urls = {new File(classpath[0]).toURI().toURL(), new File(classpath[1]).toURI().toURL()};
      String bridge = System.getProperty(talvoric.smartcard.ctapi.CtApi.BRIDGE_PROPERTY);
      List<TerminalFactory> kept = new ArrayList<>();
      try {
        for (int i = 0; i < 2; i++) {
          Path copy = Paths.get(TestPaths.require("talvoric.test.work"), "ctapi-loader-" + i + "-" + new File(bridge).getName());
          Files.copy(Paths.get(bridge), copy, java.nio.file.StandardCopyOption.REPLACE_EXISTING);
          System.setProperty(talvoric.smartcard.ctapi.CtApi.BRIDGE_PROPERTY, copy.toString());
          ClassLoader loader = new java.net.URLClassLoader(urls, ClassLoader.getSystemClassLoader().getParent());
          java.security.Provider provider = (java.security.Provider)
              loader.loadClass(TalvoricProvider.class.getName()).getConstructor().newInstance();
          expect(provider.getClass() != TalvoricProvider.class, "the provider of this class loader");
          TerminalFactory f = TerminalFactory.getInstance("CT-API", path + "#" + (80 + i), provider);
          kept.add(f);
          expect(f.terminals().list().get(0).isCardPresent(), "no card through class loader " + i);
        }
      } finally {
        System.setProperty(talvoric.smartcard.ctapi.CtApi.BRIDGE_PROPERTY, bridge);
      }
      List<String> tried = new ArrayList<>();
      for (int[] init : inits()) tried.add(init[0] + "@" + init[1]);
      expectEquals("CT_init (ctn@pn)", Arrays.asList("1@80", "1@81", "2@81"), tried);
      expectEquals("GET STATUS on the number it got", 2L, fake.get("in.ctn"));
      expectEquals("factories", 2, kept.size());
    });
    add("ctClose.notUnderALiveCard", () -> {
      long closes = settle();
      fake.set("mode.ctnInUse", 1);
      TerminalFactory f = factory(path + "#42");
      answers(0, ATR_T1 + "9001");
      Card card = f.terminals().list().get(0).connect("*");
      WeakReference<TerminalFactory> dropped = new WeakReference<>(f);
      f = null;
      collect(dropped);
      // A factory dropped after it: once its terminal is closed, the closer has been past.
      TerminalFactory marker = factory(path + "#43");
      marker.terminals().list().get(0).isCardPresent();
      WeakReference<TerminalFactory> markerDropped = new WeakReference<>(marker);
      marker = null;
      collect(markerDropped);
      awaitCount("calls.CT_close", closes + 1);
      answers(0, "9000");
      expectEquals("the card's terminal is open", 0x9000,
          card.getBasicChannel().transmit(new CommandAPDU(hex("00A4000C023F00"))).getSW());
      card.disconnect(false);
      awaitCount("calls.CT_close", closes + 2);
    });
    add("transmit.refusesACommandLongerThanCtDataTakes", () -> {
      answers(0, ATR_T1 + "9001");
      Card card = terminal(path + "#60").connect("*");
      long sent = fake.get("calls.CT_data");
      // Case 4E with 65 535 data bytes: 65 544 bytes, which a 16-bit lenc would cut to 8.
      CommandAPDU longest = new CommandAPDU(0x00, 0xD6, 0, 0, new byte[65535], 65536);
      CardException e = expectThrows(CardException.class, () -> card.getBasicChannel().transmit(longest));
      expectEquals("message", "transmit() failed: the command has 65544 bytes; a CT-API terminal takes at most 65535",
          e.getMessage());
      expectThrows(CardException.class,
          () -> card.getBasicChannel().transmit(ByteBuffer.wrap(longest.getBytes()), ByteBuffer.allocate(300)));
      expectThrows(CardException.class, () -> card.transmitControlCommand(0, new byte[65536]));
      expectEquals("nothing sent", sent, fake.get("calls.CT_data"));
      answers(0, "9000");
      card.getBasicChannel().transmit(new CommandAPDU(0x00, 0xD6, 0, 0, new byte[65535 - 7]));
      expectEquals("the longest command, whole", 65535L, fake.get("in.lenc"));
    });
    add("removedAndPutBack.theOldCardKnowsAtItsFirstTransmit", () -> {
      CardTerminal t = terminal(path + "#61");
      answers(0, ATR_T1 + "9001", 0, "80 01 05 9000");
      Card card = t.connect("*");
      // Out and in again: the exchange fails, and the terminal shows a card it has not activated.
      answers(-10, "", 0, "80 01 01 9000");
      CardException e = expectThrows(CardException.class,
          () -> card.getBasicChannel().transmit(new CommandAPDU(hex("00B0000004"))));
      expectEquals("message", "transmit() failed: the card was taken out (ERR_TRANS (-10))", e.getMessage());
      expect(card.toString().endsWith("state REMOVED"), card.toString());
      expectThrows(IllegalStateException.class, card::getBasicChannel);
      // A card still in and active that fails an exchange stays connected.
      answers(0, ATR_T1 + "9001", 0, "80 01 05 9000");
      Card next = t.connect("*");
      answers(-10, "", 0, "80 01 05 9000");
      e = expectThrows(CardException.class, () -> next.getBasicChannel().transmit(new CommandAPDU(hex("00B0000004"))));
      expectEquals("message", "transmit() failed: ERR_TRANS (-10)", e.getMessage());
      expect(next.toString().endsWith("state OK"), next.toString());
    });
    add("tool.watchNamesATerminalInTroubleAndSeesItComeBack", () -> {
      String file = new File(path).getCanonicalPath();
      // Port 70 is open already; port 71 cannot be opened until the third poll.
      TerminalFactory open = factory(path + "#70");
      open.terminals().list().get(0).isCardPresent();
      fake.set("rv.CT_init", -8);
      String[] r;
      try (FakeClock clock = FakeClock.install(n -> {
        if (n == 3) fake.set("rv.CT_init", 0);
      })) {
        r = tool("watch", "--ctapi", path + "#70;" + path + "#71", "--timeout", "5");
      }
      String nl = System.lineSeparator();
      expectEquals("exit status", "0", r[0]);
      expectEquals("standard output", "present " + file + "#70" + nl + "added " + file + "#71" + nl + "inserted " + file
          + "#71" + nl, r[1]);
      expectEquals("standard error", "watch: CT-API terminal " + file + "#71 cannot be used: CT_init of port 71: ERR_CT (-8)"
          + nl, r[2]);
      expect(open.terminals().list().get(0).isCardPresent(), "port 70 lost its card");
    });
    add("tool.refusesACommandLongerThanCtDataTakes", () -> {
      StringBuilder longest = new StringBuilder("00D6000000FFFF");
      for (int i = 0; i < 65535; i++) longest.append("CD");
      longest.append("0000");
      Path script = Paths.get(TestPaths.require("talvoric.test.work"), "ctapi-longest.apdu");
      Files.write(script, Arrays.asList("00A4000C023F00", longest.toString()));
      String why = "the APDU has 65544 bytes, more than the 65535 a CT-API terminal takes (--ctapi)";
      String[][] runs = {
        {"error: " + why, "send", "--ctapi", path + "#62", "00A4000C023F00", longest.toString()},
        {"error: " + script + ":2: " + why, "script", "--ctapi", path + "#62", script.toString()},
      };
      for (String[] run : runs) {
        String[] r = tool(Arrays.copyOfRange(run, 1, run.length));
        expectEquals(run[1] + ": exit status", "2", r[0]);
        expectEquals(run[1] + ": standard output", "", r[1]);
        expectEquals(run[1] + ": standard error", run[0] + System.lineSeparator(), r[2]);
      }
      // CT_close may come from the closer, for the factories of the cases before.
      expectEquals("CT_init calls", 0L, fake.get("calls.CT_init"));
      expectEquals("CT_data calls", 0L, fake.get("calls.CT_data"));
    });
  }
}
