package talvoric.smartcard.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * One APDU on the real stack (a private pcscd, the vpcd reader, the vicc card) from several
 * clients: the bridge and javax.smartcardio in this JVM, pyscard and a C client as processes
 * started once per round, each of which times its own loops and prints microseconds per call.
 * A fifth, the floor library's C loop run inside this JVM on the bridge's connection, tells the
 * JVM process's share of any difference from the binding's. The Talvoric provider's transmit
 * and one presence poll (ours, the bridge's, the JDK provider's) run in the same rounds; the
 * provider's wake-up after a card insertion is measured last ({@link WakeUp#realStack}).
 */
final class RealStack {
  static final String PYSCARD = "pyscard";
  static final String C_CLIENT = "C client";
  /** The C loop of the floor library, in this JVM, on the bridge's connection. */
  static final String C_IN_JVM = "C loop inside the JVM";
  static final String[] CLIENTS = {Bench.BRIDGE, ProviderRows.OURS, Bench.JAVAX, C_IN_JVM, PYSCARD, C_CLIENT};

  void measure() throws Throwable {
    Bench.require(Bench.cClient != null && Bench.pyscardClient != null && Bench.floorLib != null,
        "--c-client, --pyscard-client and --floor-lib are needed");
    final byte[] command = Bench.GET_CHALLENGE_8;
    // Through the JVM's one owner of the binding, so that the provider accepts the same library;
    // the bridge's own rows call Pcsc, which initLib binds apart.
    PcscLibrary.bind(Bench.realPcscLib);
    Pcsc.initLib(Bench.realPcscLib);
    final long context = Pcsc.SCardEstablishContext();
    long[] active = new long[1];
    final long card = Pcsc.SCardConnect(context, Bench.realReader, Bench.SHARE_SHARED, Bench.PROTOCOLS_T0_T1, active);
    final long protocol = active[0];
    // The same library file as the bridge's, so the bridge's card handle is valid for it.
    System.load(new java.io.File(Bench.floorLib).getAbsolutePath());
    Bench.require(Floor.initPcsc(Bench.realPcscLib), "the floor library cannot bind " + Bench.realPcscLib);
    Bench.require(protocol == 2, "the virtual card did not connect with T=1");
    Javax.Session javax = new Javax.Session("*", Bench.realReader);
    final Object channel = javax.channel;
    final Object apdu = Javax.commandApdu(command);
    CardTerminals ours = TerminalFactory.getInstance("PC/SC", Bench.realPcscLib, new TalvoricProvider()).terminals();
    CardTerminals jdk = (CardTerminals) javax.terminals;
    final CardTerminal ourTerminal = ours.getTerminal(Bench.realReader);
    Card ourCard = ourTerminal.connect("*");
    final CardChannel ourChannel = ourCard.getBasicChannel();
    final CommandAPDU ourApdu = new CommandAPDU(command);

    // GET CHALLENGE: 8 random bytes and 90 00 from every client.
    byte[] viaBridge = Pcsc.SCardTransmit(card, protocol, command);
    Bench.require(viaBridge.length == 10 && (viaBridge[8] & 0xFF) == 0x90 && viaBridge[9] == 0,
        "bridge got " + Bench.hex(viaBridge));
    byte[] viaJavax = Javax.responseBytes(Javax.transmit(channel, apdu));
    Bench.require(viaJavax.length == 10 && (viaJavax[8] & 0xFF) == 0x90, "javax got " + Bench.hex(viaJavax));
    byte[] viaOurs = ourChannel.transmit(ourApdu).getBytes();
    Bench.require(viaOurs.length == 10 && (viaOurs[8] & 0xFF) == 0x90, "the provider got " + Bench.hex(viaOurs));
    for (String reader : new String[] {Bench.realReader, Bench.realEmptyReader}) {
      boolean expected = reader.equals(Bench.realReader);
      Bench.require(ours.getTerminal(reader).isCardPresent() == expected, "the provider's presence of " + reader);
      Bench.require(jdk.getTerminal(reader).isCardPresent() == expected, "the JDK provider's presence of " + reader);
      Bench.require(ProviderRows.bridgePoll(context, reader) == (expected ? 1 : 0), "the bridge's presence of " + reader);
    }

    List<Bench.Cell> cells = new ArrayList<Bench.Cell>();
    String row = "GET CHALLENGE 00 84 00 00 08";
    cells.add(new Bench.Cell(row, Bench.BRIDGE, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += Pcsc.SCardTransmit(card, protocol, command).length;
      return s;
    }));
    cells.add(new Bench.Cell(row, ProviderRows.OURS, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += ourChannel.transmit(ourApdu).getNr();
      return s;
    }));
    cells.add(new Bench.Cell(row, Bench.JAVAX, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += Javax.responseDataLength(Javax.transmit(channel, apdu));
      return s;
    }));
    cells.add(new Bench.Cell(row, C_IN_JVM, n -> Floor.cTransmitLoop(card, command, n)));
    Bench.Cell py = new Bench.Cell(row, PYSCARD, null);
    Bench.Cell c = new Bench.Cell(row, C_CLIENT, null);
    cells.add(py);
    cells.add(c);
    cells.addAll(ProviderRows.presenceCells(context, ours, jdk, Bench.realReader, Bench.realEmptyReader));
    for (Bench.Cell cell : cells) cell.callsPerSample = Bench.realCallsPerSample;
    // The JVM's own loops are warmed up once; each process warms itself up.
    for (int i = 0; i < 2; i++) {
      for (Bench.Cell cell : cells) if (cell.op != null) Bench.sink += cell.op.run(Bench.realCallsPerSample);
    }

    String hexCommand = Bench.hex(command).replace(" ", "");
    for (int r = 0; r < Bench.realRounds; r++) {
      for (int j = 0; j < cells.size(); j++) {
        Bench.Cell cell = cells.get((j + r) % cells.size());
        double[] visit;
        if (cell == py) {
          visit = fromProcess(Arrays.asList(Bench.python, Bench.pyscardClient, Bench.realReader, hexCommand,
              String.valueOf(Bench.realCallsPerSample), String.valueOf(Bench.realSamplesPerVisit)));
        } else if (cell == c) {
          visit = fromProcess(Arrays.asList(Bench.cClient, Bench.realReader, hexCommand,
              String.valueOf(Bench.realCallsPerSample), String.valueOf(Bench.realSamplesPerVisit)));
        } else {
          visit = new double[Bench.realSamplesPerVisit];
          for (int k = 0; k < visit.length; k++) {
            long t0 = System.nanoTime();
            Bench.sink += cell.op.run(cell.callsPerSample);
            visit[k] = (System.nanoTime() - t0) / 1000.0 / cell.callsPerSample;
          }
        }
        for (double v : visit) cell.samples.add(v);
        cell.roundMedians.add(Stats.of(visit).median);
      }
    }
    javax.close();
    ourCard.disconnect(false);
    Pcsc.SCardDisconnect(card, 0);
    String held = Bench.holder == null ? "" : heldPresence(ours, jdk);
    write(cells, row);
    if (!held.isEmpty()) {
      Bench.write("realstack.md", new String(java.nio.file.Files.readAllBytes(
          new java.io.File(Bench.out, "realstack.md").toPath()), java.nio.charset.StandardCharsets.UTF_8) + held);
    }
    // Last: the card goes out and in again under the waits.
    if (Bench.vstack != null) WakeUp.writeRealStack(WakeUp.realStack(ourTerminal, jdk.getTerminal(Bench.realReader)));
    Pcsc.SCardReleaseContext(context);
  }

  /**
   * isCardPresent() through ours and the JDK's provider while another process holds a
   * transaction on the card's reader: the holder lets go only when told, after the looks, so
   * every look ran while it held the transaction. Milliseconds per look.
   */
  static String heldPresence(CardTerminals ours, CardTerminals jdk) throws Exception {
    final int looks = 20;
    Process holder = new ProcessBuilder(Bench.python, Bench.holder, Bench.realReader, "60").redirectErrorStream(true)
        .start();
    java.io.BufferedReader said = new java.io.BufferedReader(
        new java.io.InputStreamReader(holder.getInputStream(), java.nio.charset.StandardCharsets.UTF_8));
    String first = said.readLine();
    Bench.require("held".equals(first), "the transaction holder said " + first);
    double[] oursMs = new double[looks];
    double[] jdkMs = new double[looks];
    CardTerminal ourTerminal = ours.getTerminal(Bench.realReader);
    CardTerminal jdkTerminal = jdk.getTerminal(Bench.realReader);
    for (int i = 0; i < looks; i++) {
      long t0 = System.nanoTime();
      boolean a = ourTerminal.isCardPresent();
      long t1 = System.nanoTime();
      boolean b = jdkTerminal.isCardPresent();
      long t2 = System.nanoTime();
      Bench.require(a && b, "presence while held: ours " + a + ", the JDK's " + b);
      oursMs[i] = (t1 - t0) / 1e6;
      jdkMs[i] = (t2 - t1) / 1e6;
    }
    holder.getOutputStream().write('\n');
    holder.getOutputStream().flush();
    String released = said.readLine();
    holder.waitFor();
    Bench.require("released told".equals(released), "the holder let go by itself: " + released);
    Stats o = Stats.of(oursMs);
    Stats j = Stats.of(jdkMs);
    return String.format(Locale.ROOT, "%n`isCardPresent()` while another process holds a transaction on the card's "
        + "reader (it lets go only after the looks): milliseconds per look, median (5th–95th percentile) of %d "
        + "looks.%n%n| look | Talvoric provider | JDK's provider |%n|---|---|---|%n"
        + "| presence while another process holds a transaction | %.3f (%.3f–%.3f) | %.3f (%.3f–%.3f) |%n",
        looks, o.median, o.p5, o.p95, j.median, j.p5, j.p95);
  }

  /** A client process's samples: one line "us_per_call" per sample. */
  static double[] fromProcess(List<String> command) throws Exception {
    List<String> lines = Bench.runProcess(command);
    Bench.require(lines.size() == Bench.realSamplesPerVisit, command.get(0) + " printed " + lines);
    double[] samples = new double[lines.size()];
    for (int i = 0; i < samples.length; i++) {
      samples[i] = Double.parseDouble(lines.get(i).trim());
      Bench.require(samples[i] > 0, command.get(0) + " printed " + lines.get(i));
    }
    return samples;
  }

  void write(List<Bench.Cell> cells, String row) throws Exception {
    Stats cStats = Stats.of(Bench.find(cells, row, C_CLIENT).samples);
    StringBuilder md = new StringBuilder();
    md.append(String.format(Locale.ROOT,
        "`%s` to the virtual card through a private pcscd: milliseconds per APDU, median (5th–95th percentile) "
            + "of %d samples of %d APDUs per client, %d interleaved rounds. Spread: (p95 − p5) / median.%n%n",
        row.substring("GET CHALLENGE ".length()), Bench.realRounds * Bench.realSamplesPerVisit,
        Bench.realCallsPerSample, Bench.realRounds));
    md.append("| client | ms per APDU | spread | vs C client |\n|---|---|---|---|\n");
    StringBuilder dat = new StringBuilder("# client\tmedian\tp5\tp95 (ms)\n");
    for (String client : CLIENTS) {
      Stats s = Stats.of(Bench.find(cells, row, client).samples);
      md.append(String.format(Locale.ROOT, "| %s | %.3f (%.3f–%.3f) | %.0f %% | %.2f |%n", client, s.median / 1000,
          s.p5 / 1000, s.p95 / 1000, 100 * (s.p95 - s.p5) / s.median, s.median / cStats.median));
      dat.append(String.format(Locale.ROOT, "\"%s\"\t%.5f\t%.5f\t%.5f%n", client, s.median / 1000, s.p5 / 1000,
          s.p95 / 1000));
    }
    md.append(String.format(Locale.ROOT, "%nOne presence look (`isCardPresent()`): milliseconds, median (5th–95th "
        + "percentile) of %d samples of %d looks, same rounds. Both providers: `SCardGetStatusChange` with timeout 0; "
        + "the bridge alone: a shared `SCardConnect` and `SCardDisconnect`, the look where the library has no such "
        + "call.%n%n",
        Bench.realRounds * Bench.realSamplesPerVisit, Bench.realCallsPerSample));
    md.append(ProviderRows.presenceTable(cells, 1e-3));
    Bench.write("realstack.md", md.toString());
    Bench.write("realstack.dat", dat.toString());
    Bench.writeSamples("samples-realstack.csv", cells);
    System.out.print(md);
  }
}
