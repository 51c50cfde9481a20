package talvoric.smartcard.bench;

import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscCalls;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * The rows through the card API on the in-process library: {@code CardChannel.transmit}
 * through the project's provider beside the bridge's bare transmit, the API floor (the bridge
 * plus what the API itself forces: {@code CommandAPDU.getBytes()} and {@code new
 * ResponseAPDU}) and the JDK's provider; the cost of one presence poll; and the allocations per
 * transmit. Its transmit cells join the bridge's transmit rows, so that each round visits them
 * back to back with the bridge's and the JDK provider's cells.
 */
final class ProviderRows {
  static final String OURS = "Talvoric provider";
  static final String API_FLOOR = "API floor";
  /** The JDK's provider: the in-process rows' javax.smartcardio cells. */
  static final String JDK = Bench.JAVAX;
  static final String[] TRANSMIT_SIDES = {Bench.BRIDGE, API_FLOOR, OURS, JDK};
  static final String[] TRANSMIT_HEADS = {"bridge (SCardTransmit)", "API floor", "Talvoric provider", "JDK's provider"};

  static final String POLL_PRESENT = "presence poll, card present";
  static final String POLL_EMPTY = "presence poll, empty reader";
  static final String BRIDGE_POLL = "bridge: SCardConnect + SCardDisconnect";
  static final String OURS_POLL = "Talvoric provider: isCardPresent()";
  static final String JDK_POLL = "JDK's provider: isCardPresent()";
  static final String[] POLL_SIDES = {BRIDGE_POLL, OURS_POLL, JDK_POLL};

  /** The in-process readers: 0 holds the transmitting cards, 1 stays empty, 2 is where wake-ups insert a card. */
  static final int CARD_READER = 0;
  static final int EMPTY_READER = 1;
  static final int WAKE_UP_READER = 2;

  static final long LEAVE_CARD = 0;

  final Bench.InProcess setup;
  final List<String> names;
  final CardTerminals ours;
  final CardTerminals jdk;
  final Card card;
  final CardChannel channel;

  /** The project's provider on the in-process library that the bridge is bound to. */
  ProviderRows(Bench.InProcess setup, Javax.Session jdkSession) throws Exception {
    this.setup = setup;
    names = readerNames(setup.readers);
    Bench.require(Floor.setCardPresent(EMPTY_READER, false), "the in-process library has no presence control");
    TerminalFactory factory = TerminalFactory.getInstance("PC/SC", Bench.pcscLib, new TalvoricProvider());
    ours = factory.terminals();
    jdk = (CardTerminals) jdkSession.terminals;
    Bench.require(!jdk.getClass().getName().startsWith("talvoric."), "the javax.smartcardio cells are not the JDK's provider");
    Bench.require(ours.list().size() == names.size(), "the provider lists " + ours.list());
    card = ours.getTerminal(names.get(CARD_READER)).connect("T=1");
    channel = card.getBasicChannel();
  }

  static List<String> readerNames(String multiString) {
    List<String> names = new ArrayList<String>();
    for (String name : multiString.split("\0")) if (!name.isEmpty()) names.add(name);
    return names;
  }

  /** The answers must agree before the times mean anything. */
  void checkAnswers(Object jdkChannel) throws Throwable {
    for (byte[] command : new byte[][] {Bench.GET_CHALLENGE_8, Bench.READ_BINARY_256}) {
      byte[] bridge = Pcsc.SCardTransmit(setup.card, setup.protocol, command);
      byte[] viaOurs = channel.transmit(new CommandAPDU(command)).getBytes();
      byte[] viaFloor = apiFloor(new CommandAPDU(command)).getBytes();
      Bench.require(Arrays.equals(bridge, viaOurs), "the provider's response differs: " + Bench.hex(viaOurs));
      Bench.require(Arrays.equals(bridge, viaFloor), "the API floor's response differs");
    }
    for (int reader : new int[] {CARD_READER, EMPTY_READER}) {
      boolean expected = reader == CARD_READER;
      String name = names.get(reader);
      Bench.require(ours.getTerminal(name).isCardPresent() == expected, "the provider's presence of " + name);
      Bench.require(jdk.getTerminal(name).isCardPresent() == expected, "the JDK provider's presence of " + name);
      Bench.require(bridgePoll(setup.context, name) == (expected ? 1 : 0), "the bridge's presence of " + name);
    }
  }

  /**
   * The API floor: the provider's own transmit native, and what the card API makes every
   * provider do around it. 8 194 bytes is the receive area the provider gives a command without
   * an extended length.
   */
  ResponseAPDU apiFloor(CommandAPDU command) throws ParseException {
    return new ResponseAPDU(PcscCalls.transmit(setup.card, (int) setup.protocol, command.getBytes(), 8194));
  }

  /** One presence poll as the provider makes it, on the bridge alone: 1 with a card, else 0. */
  static long bridgePoll(long context, String reader) {
    long[] active = new long[1];
    try {
      long handle = Pcsc.SCardConnect(context, reader, Bench.SHARE_SHARED, Bench.PROTOCOLS_T0_T1, active);
      Pcsc.SCardDisconnect(handle, LEAVE_CARD);
      return 1;
    } catch (ParseException e) {
      return 0;
    }
  }

  /** The provider's and the API floor's cells of one transmit row. */
  List<Bench.Cell> transmitCells(String row, byte[] command) {
    final CommandAPDU apdu = new CommandAPDU(command);
    final CardChannel channel = this.channel;
    List<Bench.Cell> cells = new ArrayList<Bench.Cell>();
    cells.add(new Bench.Cell(row, API_FLOOR, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += apiFloor(apdu).getNr();
      return s;
    }));
    cells.add(new Bench.Cell(row, OURS, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += channel.transmit(apdu).getNr();
      return s;
    }));
    return cells;
  }

  /** One presence poll on a reader with a card and on an empty one: the bridge's calls, ours, the JDK's. */
  static List<Bench.Cell> presenceCells(final long context, CardTerminals ours, CardTerminals jdk, String present,
      String empty) {
    List<Bench.Cell> cells = new ArrayList<Bench.Cell>();
    for (String row : new String[] {POLL_PRESENT, POLL_EMPTY}) {
      final String name = row.equals(POLL_PRESENT) ? present : empty;
      final CardTerminal ourTerminal = ours.getTerminal(name);
      final CardTerminal jdkTerminal = jdk.getTerminal(name);
      cells.add(new Bench.Cell(row, BRIDGE_POLL, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += bridgePoll(context, name);
        return s;
      }));
      cells.add(new Bench.Cell(row, OURS_POLL, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += ourTerminal.isCardPresent() ? 1 : 0;
        return s;
      }));
      cells.add(new Bench.Cell(row, JDK_POLL, n -> {
        long s = 0;
        for (int i = 0; i < n; i++) s += jdkTerminal.isCardPresent() ? 1 : 0;
        return s;
      }));
    }
    return cells;
  }

  List<Bench.Cell> presenceCells() {
    return presenceCells(setup.context, ours, jdk, names.get(CARD_READER), names.get(EMPTY_READER));
  }

  /** The presence polls' table, the samples' microseconds times {@code scale}. */
  static String presenceTable(List<Bench.Cell> cells, double scale) {
    StringBuilder md = new StringBuilder("| poll");
    for (String side : POLL_SIDES) md.append(" | ").append(side);
    md.append(" | ours / bridge |\n|---|---|---|---|---|\n");
    for (String row : new String[] {POLL_PRESENT, POLL_EMPTY}) {
      md.append("| ").append(row);
      for (String side : POLL_SIDES) {
        Stats s = Stats.of(Bench.find(cells, row, side).samples);
        Bench.require(s.valid(), row + ", " + side + ": no valid samples");
        md.append(String.format(Locale.ROOT, " | %.3f (%.3f–%.3f)", s.median * scale, s.p5 * scale, s.p95 * scale));
      }
      md.append(" | ").append(Bench.ratio(Bench.find(cells, row, OURS_POLL), Bench.find(cells, row, BRIDGE_POLL)).format())
          .append(" |\n");
    }
    return md.toString();
  }

  void close() throws Exception {
    card.disconnect(false);
  }

  // ------------------------------------------------------------------ report

  /** provider.md and provider.dat: the transmit table, the allocations, the presence polls. */
  void write(List<Bench.Cell> cells, String[] transmitRows, int allocationCalls) throws Throwable {
    StringBuilder md = new StringBuilder();
    md.append("`CardChannel.transmit(CommandAPDU)` on the in-process library, the response read with `getNr()`, "
        + "the same `CommandAPDU` each time; measured in the same rounds as the table above, the four sides of a "
        + "row back to back with the rest of that row. Microseconds per call: median (5th–95th percentile). "
        + "API floor: `new ResponseAPDU(PcscCalls.transmit(card, protocol, command.getBytes(), 8194))`, what every "
        + "provider on the bridge must do. Ratios: of the medians, with the 5th–95th percentile of the same "
        + "ratio round by round; ours − bridge likewise, in nanoseconds.\n\n");
    md.append("| call");
    for (String head : TRANSMIT_HEADS) md.append(" | ").append(head);
    md.append(" | ours / API floor | ours − bridge, ns | ours / JDK's provider |\n|---|---|---|---|---|---|---|---|\n");
    StringBuilder dat = new StringBuilder("# row");
    for (String side : TRANSMIT_SIDES) dat.append('\t').append(side).append(" median\tp5\tp95");
    dat.append('\n');
    StringBuilder goals = new StringBuilder();
    for (String row : transmitRows) {
      String label = row.replace("SCardTransmit", "CardChannel.transmit");
      md.append("| ").append(label);
      dat.append('"').append(label.replace("CardChannel.transmit, ", "").replace("-byte response", " B")).append('"');
      for (String side : TRANSMIT_SIDES) {
        Stats s = Stats.of(Bench.find(cells, row, side).samples);
        Bench.require(s.valid(), row + ", " + side + ": no valid samples");
        md.append(" | ").append(s.format("%.3f"));
        dat.append(String.format(Locale.ROOT, "\t%.5f\t%.5f\t%.5f", s.median, s.p5, s.p95));
      }
      Bench.Cell oursCell = Bench.find(cells, row, OURS);
      Bench.Ratio toFloor = Bench.ratio(oursCell, Bench.find(cells, row, API_FLOOR));
      Bench.Ratio toJdk = Bench.ratio(oursCell, Bench.find(cells, row, JDK));
      md.append(" | ").append(toFloor.format())
          .append(" | ").append(difference(oursCell, Bench.find(cells, row, Bench.BRIDGE)))
          .append(" | ").append(toJdk.format()).append(" |\n");
      dat.append('\n');
      goals.append(String.format(Locale.ROOT, "- %s: Talvoric provider / API floor %.3f, goal ≤ %.2f: %s\n", label,
          toFloor.ofMedians, Bench.TRANSMIT_GOAL, toFloor.ofMedians <= Bench.TRANSMIT_GOAL ? "met" : "NOT met"));
    }
    md.append('\n').append(goals);

    md.append(String.format(Locale.ROOT, "%nAllocated per transmit, after the rounds above, in the same compiled loops: "
        + "bytes from the thread's allocation counter over %d calls; objects from two heap histograms (all objects, "
        + "no collection between them) around the same loop, less those around an empty loop.%n%n", allocationCalls));
    md.append("| call | side | bytes per call | objects per call | objects by class |\n|---|---|---|---|---|\n");
    for (String row : transmitRows) {
      String label = row.replace("SCardTransmit", "CardChannel.transmit");
      for (int i = 0; i < TRANSMIT_SIDES.length; i++) {
        Allocations.PerCall a = Allocations.measure(Bench.find(cells, row, TRANSMIT_SIDES[i]).op, allocationCalls);
        md.append(String.format(Locale.ROOT, "| %s | %s | %.1f | %.2f | %s |%n", label, TRANSMIT_HEADS[i], a.bytes,
            a.objects, a.byClass()));
      }
    }

    md.append("\nOne presence look (`isCardPresent()`): microseconds per look, median (5th–95th percentile), same "
        + "rounds. Both providers ask `SCardGetStatusChange` with timeout 0, which the in-process library answers "
        + "at once; the bridge column is the look a provider makes where the library has no such call, a shared "
        + "`SCardConnect` and `SCardDisconnect` (on an empty reader the connect fails, and the bridge raises a "
        + "`ParseException`).\n\n");
    md.append(presenceTable(cells, 1));
    Bench.write("provider.md", md.toString());
    Bench.write("provider.dat", dat.toString());
    System.out.print(md);
  }

  /** The difference of the medians in nanoseconds, and the 5th–95th percentile of the per-round difference. */
  static String difference(Bench.Cell a, Bench.Cell b) {
    int n = Math.min(a.roundMedians.size(), b.roundMedians.size());
    double[] perRound = new double[n];
    for (int i = 0; i < n; i++) perRound[i] = 1000 * (a.roundMedians.get(i) - b.roundMedians.get(i));
    Stats s = Stats.of(perRound);
    double ofMedians = 1000 * (Stats.of(a.samples).median - Stats.of(b.samples).median);
    return String.format(Locale.ROOT, "%.0f (%.0f–%.0f)", ofMedians, s.p5, s.p95);
  }
}
