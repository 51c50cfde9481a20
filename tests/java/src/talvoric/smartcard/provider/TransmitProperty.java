package talvoric.smartcard.provider;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import talvoric.smartcard.test.PropertyRunner;

/**
 * The provider's transmit and logical channels against the fake PC/SC library, one scenario
 * per seed: a card connected with T=0 or T=1 (GET RESPONSE on or off), a few operations on its
 * channels (open, transmit with a {@link CommandAPDU} or with {@link ByteBuffer}s, close), and
 * a card whose answers come from the seed: {@code 61xx} chains of any length, {@code 6Cxx},
 * answers cut short or longer than the bridge takes, other status words and PC/SC failures at
 * any step. A model of the documented rules, written here, says beforehand what each
 * operation must send, return or throw; the fake then answers exactly the answers the model
 * drew, and everything the provider did is compared with the model.
 *
 * <p>Checked per operation: the exception class (only the documented ones) and its message's
 * start, the commands the card saw (class byte, T=0's case 4, re-sent Le, GET RESPONSE), at most
 * {@value #MAX_CALLS} library calls per transmit and exactly the model's, no other library call
 * (but the disconnect of a card found removed), the joined answer, and what became of the
 * caller's command and buffers.
 */
public final class TransmitProperty implements PropertyRunner.Property {
  /** The most SCardTransmit calls one transmit may make: each GET RESPONSE and the command may be re-sent once. */
  static final int MAX_CALLS = 2 * (1 + Apdus.MAX_GET_RESPONSE);
  /** The most bytes one SCardTransmit answers: the bridge's receive buffer. */
  private static final int MAX_ANSWER = 2000;
  private static final int SCARD_E_INSUFFICIENT_BUFFER = 0x80100008;
  private static final int SCARD_W_REMOVED_CARD = 0x80100069;
  /** What the fake answers once the model's answers are used up: a provider that asks more fails with it. */
  private static final int OUT_OF_ANSWERS = 0x80100001;
  private static final int[] FAILURES = {
    SCARD_W_REMOVED_CARD, SCARD_E_INSUFFICIENT_BUFFER, 0x80100016, 0x80100066, 0x8010001D, 0x80100017, 0x12345678
  };
  private static final byte[] OPEN_CHANNEL = {0x00, 0x70, 0x00, 0x00, 0x01};

  private final FakeService service;
  private final CardTerminal terminal;

  public TransmitProperty() throws Exception {
    service = FakeService.start();
    service.readers(FakeService.READER);
    terminal = service.terminal(FakeService.READER);
  }

  public static void main(String[] args) throws Exception {
    PropertyRunner.main(args, new TransmitProperty());
  }

  @Override
  public String name() {
    return "transmit";
  }

  // --- The rules, as the provider documents them.

  /** The class byte the card sees for {@code cla} on {@code channel}; -1 where the provider refuses it. */
  static int classOnChannel(int cla, int channel) {
    if ((cla & 0x80) != 0 || (cla & 0xE0) == 0x20) return cla;  // proprietary and reserved: as they are
    boolean chaining = (cla & 0x10) != 0;
    // Secure messaging, as the two bits of the first form: b4b3 there; in the further form b6
    // set is "10" (header not processed), clear "00".
    int secure = (cla & 0x40) == 0 ? (cla >> 2) & 3 : (cla & 0x20) != 0 ? 2 : 0;
    if (channel <= 3) return (chaining ? 0x10 : 0) | secure << 2 | channel;
    if (secure == 3) return -1;  // an authenticated header has no form on channels 4 to 19
    return 0x40 | (secure == 2 ? 0x20 : 0) | (chaining ? 0x10 : 0) | (channel - 4);
  }

  /** The class byte of the provider's own commands on {@code channel}. */
  static int plainClassOn(int channel) {
    return channel <= 3 ? channel : 0x40 + channel - 4;
  }

  /** Where a command's short Le is (case 2S: five bytes; case 4S: Lc not 0 and one byte after the data), else -1. */
  static int shortLe(byte[] command) {
    int n = command.length;
    if (n == 5) return 4;
    int lc = n > 5 ? command[4] & 0xFF : 0;
    return lc > 0 && n == 4 + 1 + lc + 1 ? n - 1 : -1;
  }

  static boolean extendedLength(byte[] command) {
    return command.length >= 7 && command[4] == 0;
  }

  // --- The card of one seed.

  /** One answer of the fake: a PC/SC code and, for 0, the bytes. */
  static final class Answer {
    final int code;
    final byte[] bytes;

    Answer(int code, byte[] bytes) {
      this.code = code;
      this.bytes = bytes;
    }

    @Override
    public String toString() {
      if (code != 0) return String.format("PC/SC code 0x%08X", code) + (bytes.length > 0 ? " for " + bytes.length + " bytes" : "");
      return bytes.length > 40 ? bytes.length + " bytes ending " + FakeService.hex(Arrays.copyOfRange(bytes, bytes.length - 4, bytes.length))
          : "[" + FakeService.hex(bytes) + "]";
    }
  }

  /** A failure the model expects: the exception's class, its message's start (null: any) and a part of it. */
  static final class Expected {
    final Class<? extends Throwable> type;
    final String messageStart;
    final String messagePart;

    Expected(Class<? extends Throwable> type, String messageStart) {
      this(type, messageStart, null);
    }

    Expected(Class<? extends Throwable> type, String messageStart, String messagePart) {
      this.type = type;
      this.messageStart = messageStart;
      this.messagePart = messagePart;
    }
  }

  /** Thrown inside the model for an outcome that ends the operation. */
  private static final class Outcome extends Exception {
    private static final long serialVersionUID = 1L;
    final Expected expected;

    Outcome(Class<? extends Throwable> type, String messageStart) {
      this(new Expected(type, messageStart));
    }

    Outcome(Expected expected) {
      super(null, null, false, false);
      this.expected = expected;
    }
  }

  /** The answers of one seed's card, drawn as the model asks for them, with the commands they answer. */
  private static final class CardScript {
    /** A card that answers 6Cxx to every command first: each GET RESPONSE and the command go twice. */
    static final int ALWAYS_RETRY = 100;
    final Random random;
    final int failPercent;
    final int shortPercent;
    final int oversizedPercent;
    final int retryPercent;
    int chainLeft;
    boolean retried;
    final List<Answer> answers = new ArrayList<>();
    final List<byte[]> commands = new ArrayList<>();
    final StringBuilder trace;

    CardScript(Random random, StringBuilder trace) {
      this.random = random;
      this.trace = trace;
      failPercent = pick(0, 0, 1, 4);
      shortPercent = pick(0, 1, 3);
      oversizedPercent = pick(0, 1, 3);
      retryPercent = pick(0, 5, 15, 40, ALWAYS_RETRY);
      trace.append("  card: failures ").append(failPercent).append("%, short ").append(shortPercent)
          .append("%, oversized ").append(oversizedPercent).append("%, 6Cxx ").append(retryPercent).append("%\n");
    }

    int pick(int... choices) {
      return choices[random.nextInt(choices.length)];
    }

    void startExchange() {
      answers.clear();
      commands.clear();
      switch (random.nextInt(10)) {
        case 0: case 1: case 2: case 3: chainLeft = 0; break;
        case 4: case 5: chainLeft = 1 + random.nextInt(3); break;
        case 6: chainLeft = random.nextInt(71); break;
        case 7: chainLeft = Apdus.MAX_GET_RESPONSE - 1 + random.nextInt(3); break;
        case 8: chainLeft = Apdus.MAX_GET_RESPONSE + 1 + random.nextInt(100); break;
        default: chainLeft = random.nextInt(11); break;
      }
    }

    byte[] data() {
      int roll = random.nextInt(100);
      int n = roll < 70 ? random.nextInt(17) : roll < 90 ? random.nextInt(257) : roll < 98 ? random.nextInt(MAX_ANSWER - 1)
          : MAX_ANSWER - 2;
      byte[] data = new byte[n];
      random.nextBytes(data);
      return data;
    }

    static byte[] join(byte[] data, int sw1, int sw2) {
      byte[] out = Arrays.copyOf(data, data.length + 2);
      out[data.length] = (byte) sw1;
      out[data.length + 1] = (byte) sw2;
      return out;
    }

    /** The card's answer to {@code command}, drawn from the seed. */
    Answer answer(byte[] command) {
      return answer(command, null);
    }

    /** As {@link #answer(byte[])}, but mostly {@code usual}: what a card gives MANAGE CHANNEL. */
    Answer answer(byte[] command, byte[] usual) {
      commands.add(command.clone());
      Answer a = usual != null && random.nextInt(10) < 7 ? new Answer(0, usual) : draw();
      answers.add(a);
      trace.append("    > ").append(command.length > 40 ? command.length + " bytes starting "
          + FakeService.hex(Arrays.copyOf(command, 8)) : FakeService.hex(command)).append("\n    < ").append(a).append('\n');
      return a;
    }

    private Answer draw() {
      int roll = random.nextInt(100);
      if ((roll -= failPercent) < 0) return new Answer(FAILURES[random.nextInt(FAILURES.length)], new byte[0]);
      if ((roll -= shortPercent) < 0) return new Answer(0, new byte[random.nextInt(2)]);
      if ((roll -= oversizedPercent) < 0) {
        // More than the bridge takes: pcsc-lite answers SCARD_E_INSUFFICIENT_BUFFER.
        byte[] bytes = new byte[MAX_ANSWER + 1 + (random.nextInt(4) == 0 ? random.nextInt(0xFFFF - MAX_ANSWER) : random.nextInt(3))];
        random.nextBytes(bytes);
        return new Answer(SCARD_E_INSUFFICIENT_BUFFER, bytes);
      }
      boolean retry = retryPercent == ALWAYS_RETRY ? !retried : (roll -= retryPercent) < 0;
      retried = retry;
      if (retry) {
        // 6Cxx alone asks for the command again with Le = xx; with data before it, it asks nothing.
        boolean withData = retryPercent != ALWAYS_RETRY && random.nextInt(5) == 0;
        return new Answer(0, join(withData ? data() : new byte[0], 0x6C, random.nextInt(256)));
      }
      if (chainLeft > 0) {
        chainLeft--;
        return new Answer(0, join(data(), 0x61, random.nextInt(256)));
      }
      int sw1 = random.nextInt(2) == 0 ? 0x90 : random.nextInt(256);
      if (sw1 == 0x61) sw1 = 0x62;
      return new Answer(0, join(data(), sw1, sw1 == 0x90 ? 0 : random.nextInt(256)));
    }

    /** Queues the answers drawn for the fake, in turn. */
    void queue(FakeService service) {
      ByteArrayOutputStream queue = new ByteArrayOutputStream();
      for (Answer a : answers) FakeService.frame(queue, a.code, a.bytes);
      service.fake.setBytes("out.recvQueue", queue.toByteArray());
    }
  }

  // --- The model of one card.

  private static final class Model {
    final boolean t0;
    final boolean chains;
    final CardScript card;
    boolean removed;

    Model(boolean t0, boolean chains, CardScript card) {
      this.t0 = t0;
      this.chains = chains;
      this.card = card;
    }

    /** One library call: the card's answer, or the PC/SC failure it is. */
    byte[] call(byte[] command, String operation) throws Outcome {
      return call(command, operation, null);
    }

    byte[] call(byte[] command, String operation, byte[] usual) throws Outcome {
      Answer a = card.answer(command, usual);
      if (a.code == 0) return a.bytes;
      if (a.code == SCARD_W_REMOVED_CARD) removed = true;
      // The message names the code, whose hex it gives.
      throw new Outcome(new Expected(CardException.class, operation + " failed: ", String.format("(0x%08X)", a.code)));
    }

    /** One command, sent again once with Le = xx when the card answers 6Cxx alone to a command with a short Le. */
    byte[] once(byte[] command) throws Outcome {
      byte[] answer = call(command, "transmit()");
      int le = shortLe(command);
      if (!chains || answer.length != 2 || (answer[0] & 0xFF) != 0x6C || le < 0) return answer;
      byte[] again = command.clone();
      again[le] = answer[1];
      return call(again, "transmit()");
    }

    static boolean moreData(byte[] answer) {
      return answer.length >= 2 && (answer[answer.length - 2] & 0xFF) == 0x61;
    }

    /** What transmit returns for {@code command} on {@code channel}, or the outcome that ends it. */
    byte[] transmit(byte[] command, int channel, boolean closed) throws Outcome {
      if (removed) throw new Outcome(IllegalStateException.class, "Card has been removed");
      if (closed) throw new Outcome(IllegalStateException.class, "Logical channel has been closed");
      if (command.length < 4) throw new Outcome(IllegalArgumentException.class, "Command APDU must be at least 4 bytes");
      if ((command[0] & 0x80) == 0 && (command[1] & 0xFF) == 0x70) {
        throw new Outcome(IllegalArgumentException.class, "Manage channel command not allowed");
      }
      int cla = classOnChannel(command[0] & 0xFF, channel);
      if (cla < 0) throw new Outcome(IllegalArgumentException.class, String.format("CLA %02X", command[0] & 0xFF));
      byte[] sent = command.clone();
      sent[0] = (byte) cla;
      if (t0) {
        if (extendedLength(sent)) throw new Outcome(CardException.class, "Extended length forms not supported for T=0");
        // Case 4S goes without its Le.
        if (sent.length > 5 && shortLe(sent) == sent.length - 1) sent = Arrays.copyOf(sent, sent.length - 1);
      }
      byte[] answer = once(sent);
      ByteArrayOutputStream joined = new ByteArrayOutputStream();
      for (int getResponses = 0; chains && moreData(answer); getResponses++) {
        if (getResponses == Apdus.MAX_GET_RESPONSE) {
          throw new Outcome(CardException.class, "the card still had more data after " + Apdus.MAX_GET_RESPONSE);
        }
        joined.write(answer, 0, answer.length - 2);
        byte[] getResponse = {(byte) plainClassOn(channel), (byte) 0xC0, 0, 0, answer[answer.length - 1]};
        answer = once(getResponse);
      }
      // The card's last answer carries the status word; one without fails the transmit.
      if (answer.length < 2) throw new Outcome(CardException.class, "transmit() failed: the answer has " + answer.length);
      joined.write(answer, 0, answer.length);
      return joined.toByteArray();
    }

    /** The channel MANAGE CHANNEL opens, or the outcome that ends it. */
    int open() throws Outcome {
      if (removed) throw new Outcome(IllegalStateException.class, "Card has been removed");
      // Mostly a channel of 1 to 19, sometimes one outside.
      int offered = card.random.nextInt(8) == 0 ? (card.random.nextInt(2) == 0 ? 0 : 20 + card.random.nextInt(236))
          : 1 + card.random.nextInt(19);
      byte[] answer = call(OPEN_CHANNEL, "openLogicalChannel()", new byte[] {(byte) offered, (byte) 0x90, 0});
      if (answer.length != 3 || (answer[1] & 0xFF) != 0x90 || answer[2] != 0) {
        throw new Outcome(CardException.class, "openLogicalChannel() failed, card response");
      }
      int number = answer[0] & 0xFF;
      if (number < 1 || number > 19) throw new Outcome(CardException.class, "openLogicalChannel() failed: the card opened");
      return number;
    }

    /** Closes {@code channel}: MANAGE CHANNEL close on it, answered 9000; it is closed whatever the answer. */
    void close(int channel, boolean closed) throws Outcome {
      if (channel == 0) throw new Outcome(IllegalStateException.class, "Cannot close basic logical channel");
      if (removed) throw new Outcome(IllegalStateException.class, "Card has been removed");
      if (closed) return;
      byte[] answer = call(new byte[] {(byte) plainClassOn(channel), 0x70, (byte) 0x80, (byte) channel}, "close()",
          new byte[] {(byte) 0x90, 0});
      if (answer.length != 2 || (answer[0] & 0xFF) != 0x90 || answer[1] != 0) {
        throw new Outcome(CardException.class, "close() failed, card response");
      }
    }
  }

  /** A channel of the scenario: the provider's object and what the model knows of it. */
  private static final class ChannelUnderTest {
    final CardChannel channel;
    final int number;
    boolean closed;

    ChannelUnderTest(CardChannel channel, int number) {
      this.channel = channel;
      this.number = number;
    }
  }

  // --- One seed.

  @Override
  public void check(long seed, StringBuilder trace) throws Exception {
    Random random = new Random(seed);
    service.fake.reset();
    boolean t0 = random.nextInt(3) == 0;
    boolean chains = random.nextInt(8) != 0;
    service.fake.set("out.activeProtocol", t0 ? 1 : 2);
    service.fake.set("rv.SCardTransmit", OUT_OF_ANSWERS);
    String property = t0 ? TalvoricProvider.T0_GET_RESPONSE_PROPERTY : TalvoricProvider.T1_GET_RESPONSE_PROPERTY;
    Card card;
    if (!chains) System.setProperty(property, "false");
    try {
      card = terminal.connect(t0 ? "T=0" : "T=1");
    } finally {
      System.clearProperty(property);
    }
    trace.append("seed ").append(seed).append(": ").append(t0 ? "T=0" : "T=1")
        .append(chains ? ", GET RESPONSE on" : ", GET RESPONSE off").append('\n');
    CardScript script = new CardScript(random, trace);
    Model model = new Model(t0, chains, script);
    List<ChannelUnderTest> channels = new ArrayList<>();
    channels.add(new ChannelUnderTest(card.getBasicChannel(), 0));
    try {
      int operations = 1 + random.nextInt(5);
      for (int i = 0; i < operations; i++) {
        int roll = random.nextInt(100);
        // Mostly the channel opened last, so that the further channels see as much as the basic one.
        ChannelUnderTest target = channels.get(random.nextBoolean() ? channels.size() - 1 : random.nextInt(channels.size()));
        // A card with its basic channel alone opens one more often.
        if (roll < (channels.size() == 1 ? 30 : 20)) {
          ChannelUnderTest opened = open(card, model, script, trace);
          if (opened != null) channels.add(opened);
        } else if (roll < 30) {
          close(target, model, script, trace);
        } else {
          transmit(target, model, script, random, trace);
        }
      }
    } finally {
      card.disconnect(false);
    }
  }

  /** Library calls and the commands sent since the fake's counters were read last. */
  private final class Calls {
    final long transmits = service.calls("SCardTransmit");
    final long total = service.fake.get("calls.total");

    void check(CardScript script, boolean removedNow, StringBuilder trace) {
      long madeTransmits = service.calls("SCardTransmit") - transmits;
      long madeOthers = service.fake.get("calls.total") - total - madeTransmits;
      require(madeTransmits <= MAX_CALLS, madeTransmits + " library calls in one transmit, more than " + MAX_CALLS);
      require(madeTransmits == script.answers.size(),
          madeTransmits + " SCardTransmit calls, the model's card answered " + script.answers.size());
      List<byte[]> sent = service.sent();
      require(sent.size() == script.commands.size(), sent.size() + " commands in the fake's log");
      for (int i = 0; i < sent.size(); i++) {
        require(Arrays.equals(sent.get(i), script.commands.get(i)), "command " + (i + 1) + " sent as "
            + describe(sent.get(i)) + ", the rules say " + describe(script.commands.get(i)));
      }
      // A card found removed is let go: its disconnect and its context's release.
      require(madeOthers == (removedNow ? 2 : 0), madeOthers + " library calls other than SCardTransmit");
      trace.append("    (").append(madeTransmits).append(" transmits)\n");
    }
  }

  private ChannelUnderTest open(Card card, Model model, CardScript script, StringBuilder trace) throws Exception {
    trace.append("  openLogicalChannel()\n");
    script.startExchange();
    boolean removedBefore = model.removed;
    Expected expected = null;
    int number = 0;
    try {
      number = model.open();
    } catch (Outcome o) {
      expected = o.expected;
    }
    prepare(script);
    Calls calls = new Calls();
    CardChannel channel = null;
    Throwable thrown = null;
    try {
      channel = card.openLogicalChannel();
    } catch (Throwable t) {
      thrown = t;
    }
    calls.check(script, model.removed && !removedBefore, trace);
    outcome(expected, thrown, trace);
    if (expected != null) return null;
    require(channel.getChannelNumber() == number, "opened channel " + channel.getChannelNumber() + ", the card said " + number);
    return new ChannelUnderTest(channel, number);
  }

  private void close(ChannelUnderTest target, Model model, CardScript script, StringBuilder trace) throws Exception {
    trace.append("  close() of channel ").append(target.number).append(target.closed ? " (closed)" : "").append('\n');
    script.startExchange();
    boolean removedBefore = model.removed;
    Expected expected = null;
    try {
      model.close(target.number, target.closed);
    } catch (Outcome o) {
      expected = o.expected;
    }
    prepare(script);
    Calls calls = new Calls();
    Throwable thrown = null;
    try {
      target.channel.close();
    } catch (Throwable t) {
      thrown = t;
    }
    calls.check(script, model.removed && !removedBefore, trace);
    outcome(expected, thrown, trace);
    if (target.number != 0 && !removedBefore) target.closed = true;
    if (target.closed && !model.removed) {
      Throwable numberThrown = null;
      try {
        target.channel.getChannelNumber();
      } catch (Throwable t) {
        numberThrown = t;
      }
      outcome(new Expected(IllegalStateException.class, "Logical channel has been closed"), numberThrown, trace);
    }
  }

  private void prepare(CardScript script) {
    service.fake.reset();
    service.fake.set("rv.SCardTransmit", OUT_OF_ANSWERS);
    script.queue(service);
  }

  /** A command for the channel: one of the seven cases with any header, or (for buffers) any bytes. */
  private static byte[] command(Random random, boolean anyBytes) {
    if (anyBytes && random.nextInt(10) == 0) {
      byte[] bytes = new byte[random.nextInt(12)];
      random.nextBytes(bytes);
      return bytes;
    }
    byte[] header = new byte[4];
    random.nextBytes(header);
    if (random.nextInt(20) == 0) header[1] = 0x70;  // MANAGE CHANNEL
    if (random.nextInt(3) == 0) header[0] = (byte) (random.nextInt(0x80));  // interindustry and reserved
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    out.write(header, 0, 4);
    boolean extended = random.nextInt(6) == 0;
    int nc = random.nextInt(2) == 0 ? 0 : extended && random.nextInt(4) == 0 ? 1 + random.nextInt(70000 - 8)
        : 1 + random.nextInt(extended ? 300 : 255);
    if (!extended && nc > 255) nc = 255;
    // The fake logs a command of at most 65 535 bytes.
    if (nc > 0xFFFF - 9) nc = 0xFFFF - 9;
    boolean le = random.nextInt(2) == 0 || nc == 0 && random.nextInt(3) != 0;
    if (nc == 0 && !le) return out.toByteArray();  // case 1
    if (extended) {
      out.write(0);
      if (nc > 0) {
        out.write(nc >> 8);
        out.write(nc);
      }
    } else if (nc > 0) {
      out.write(nc);
    }
    byte[] data = new byte[nc];
    random.nextBytes(data);
    out.write(data, 0, nc);
    if (le) {
      if (extended) {
        out.write(random.nextInt(256));
        out.write(random.nextInt(256));
      } else {
        out.write(random.nextInt(256));
      }
    }
    return out.toByteArray();
  }

  private void transmit(ChannelUnderTest target, Model model, CardScript script, Random random, StringBuilder trace)
      throws Exception {
    boolean buffers = random.nextInt(2) == 0;
    byte[] command = command(random, buffers);
    trace.append("  transmit(").append(buffers ? "ByteBuffer" : "CommandAPDU").append(") on channel ")
        .append(target.number).append(target.closed ? " (closed)" : "").append(": ")
        .append(command.length > 40 ? command.length + " bytes starting " + FakeService.hex(Arrays.copyOf(command, 8))
            : FakeService.hex(command)).append('\n');
    if (buffers) {
      transmitBuffers(target, model, script, random, command, trace);
      return;
    }
    script.startExchange();
    boolean removedBefore = model.removed;
    Expected expected = null;
    byte[] response = null;
    try {
      response = model.transmit(command, target.number, target.closed);
    } catch (Outcome o) {
      expected = o.expected;
    }
    prepare(script);
    CommandAPDU apdu = new CommandAPDU(command);
    Calls calls = new Calls();
    ResponseAPDU got = null;
    Throwable thrown = null;
    try {
      got = target.channel.transmit(apdu);
    } catch (Throwable t) {
      thrown = t;
    }
    calls.check(script, model.removed && !removedBefore, trace);
    outcome(expected, thrown, trace);
    require(Arrays.equals(apdu.getBytes(), command), "the caller's CommandAPDU changed");
    if (expected == null) {
      require(Arrays.equals(got.getBytes(), response), "returned " + describe(got.getBytes()) + ", the card's answers join to "
          + describe(response));
    }
  }

  private void transmitBuffers(ChannelUnderTest target, Model model, CardScript script, Random random, byte[] command,
      StringBuilder trace) throws Exception {
    // The command between bytes of the caller's own; the response space with some before and after it.
    int before = random.nextInt(4) == 0 ? random.nextInt(9) : 0;
    int after = random.nextInt(4) == 0 ? random.nextInt(9) : 0;
    ByteBuffer commandBuffer = random.nextInt(4) == 0 ? ByteBuffer.allocateDirect(before + command.length + after)
        : ByteBuffer.allocate(before + command.length + after);
    for (int i = 0; i < commandBuffer.capacity(); i++) commandBuffer.put(i, (byte) 0xEE);
    commandBuffer.position(before);
    commandBuffer.put(command);
    commandBuffer.limit(before + command.length).position(before);
    int[] spaces = {Channel.MIN_RESPONSE_SPACE, Channel.MIN_RESPONSE_SPACE + random.nextInt(300), MAX_ANSWER + 2, 5000,
        140_000, random.nextInt(Channel.MIN_RESPONSE_SPACE)};
    int space = spaces[random.nextInt(spaces.length)];
    int responseBefore = random.nextInt(3) == 0 ? random.nextInt(17) : 0;
    int responseAfter = random.nextInt(3) == 0 ? random.nextInt(17) : 0;
    ByteBuffer responseBuffer = random.nextInt(4) == 0 ? ByteBuffer.allocateDirect(responseBefore + space + responseAfter)
        : ByteBuffer.allocate(responseBefore + space + responseAfter);
    for (int i = 0; i < responseBuffer.capacity(); i++) responseBuffer.put(i, (byte) (0x33 + i));
    responseBuffer.limit(responseBefore + space).position(responseBefore);
    int special = random.nextInt(40);
    ByteBuffer commandArgument = special == 0 ? null : commandBuffer;
    ByteBuffer responseArgument = special == 1 ? null : special == 2 ? responseBuffer.asReadOnlyBuffer()
        : special == 3 ? commandBuffer : responseBuffer;
    trace.append("    buffers: command ").append(commandArgument == null ? "null" : commandBuffer.isDirect() ? "direct" : "heap")
        .append(", response ").append(special == 1 ? "null" : special == 2 ? "read-only" : special == 3 ? "the command's"
            : space + " bytes of space").append('\n');

    script.startExchange();
    boolean removedBefore = model.removed;
    Expected expected = null;
    byte[] response = null;
    // Refused before anything else: null buffers, a read-only response, one buffer for both, too little space.
    if (special == 0 || special == 1) {
      expected = new Expected(NullPointerException.class, null);
    } else if (special == 2) {
      expected = new Expected(ReadOnlyBufferException.class, null);
    } else if (special == 3) {
      expected = new Expected(IllegalArgumentException.class, "command and response must not be the same object");
    } else if (space < Channel.MIN_RESPONSE_SPACE) {
      expected = new Expected(IllegalArgumentException.class, "Insufficient space in response buffer");
    } else {
      try {
        response = model.transmit(command, target.number, target.closed);
        if (response.length > space) {
          expected = new Expected(CardException.class, "the response of " + response.length + " bytes does not fit");
        }
      } catch (Outcome o) {
        expected = o.expected;
      }
    }
    // The command counts as sent once the provider got as far as the card: an answer or a CardException.
    boolean consumed = expected == null || expected.type == CardException.class;
    prepare(script);
    byte[] commandBytesBefore = contents(commandBuffer);
    byte[] responseBytesBefore = contents(responseBuffer);
    Calls calls = new Calls();
    int returned = -1;
    Throwable thrown = null;
    try {
      returned = target.channel.transmit(commandArgument, responseArgument);
    } catch (Throwable t) {
      thrown = t;
    }
    calls.check(script, model.removed && !removedBefore, trace);
    outcome(expected, thrown, trace);
    require(Arrays.equals(contents(commandBuffer), commandBytesBefore), "the command buffer's bytes changed");
    require(commandBuffer.limit() == before + command.length, "the command buffer's limit moved");
    int commandPosition = special == 0 || !consumed ? before : before + command.length;
    require(commandBuffer.position() == commandPosition, "the command buffer's position is " + commandBuffer.position()
        + ", not " + commandPosition);
    byte[] responseBytes = contents(responseBuffer);
    require(responseBuffer.limit() == responseBefore + space, "the response buffer's limit moved");
    if (expected == null) {
      require(returned == response.length, "returned " + returned + " for an answer of " + response.length + " bytes");
      require(responseBuffer.position() == responseBefore + response.length, "the response position is "
          + responseBuffer.position());
      byte[] put = Arrays.copyOfRange(responseBytes, responseBefore, responseBefore + response.length);
      require(Arrays.equals(put, response), "put " + describe(put) + ", the card's answers join to " + describe(response));
      System.arraycopy(response, 0, responseBytesBefore, responseBefore, response.length);
    } else {
      require(responseBuffer.position() == responseBefore, "the response buffer's position moved on a failure");
    }
    require(Arrays.equals(responseBytes, responseBytesBefore), "response buffer bytes outside the answer changed");
  }

  private static byte[] contents(ByteBuffer buffer) {
    ByteBuffer all = buffer.duplicate();
    all.clear();
    byte[] bytes = new byte[all.remaining()];
    all.get(bytes);
    return bytes;
  }

  private static String describe(byte[] bytes) {
    return bytes.length > 40 ? bytes.length + " bytes starting " + FakeService.hex(Arrays.copyOf(bytes, 8)) + " and ending "
        + FakeService.hex(Arrays.copyOfRange(bytes, bytes.length - 4, bytes.length)) : "[" + FakeService.hex(bytes) + "]";
  }

  /** The provider did what the model said: no exception where none is expected, else exactly the expected one. */
  private static void outcome(Expected expected, Throwable thrown, StringBuilder trace) {
    trace.append("    model: ").append(expected == null ? "an answer" : expected.type.getSimpleName()
        + (expected.messageStart == null ? "" : " \"" + expected.messageStart + "...\"")).append("; provider: ")
        .append(thrown == null ? "an answer" : thrown).append('\n');
    if (expected == null) {
      if (thrown != null) throw new AssertionError("unexpected " + thrown, thrown);
      return;
    }
    if (thrown == null) throw new AssertionError("no " + expected.type.getSimpleName() + " where the rules give one");
    if (thrown.getClass() != expected.type) {
      throw new AssertionError(thrown.getClass().getName() + " where the rules give " + expected.type.getName(), thrown);
    }
    String message = String.valueOf(thrown.getMessage());
    if (expected.messageStart != null && !message.startsWith(expected.messageStart)) {
      throw new AssertionError("message \"" + message + "\", the rules give one starting \"" + expected.messageStart + "\"",
          thrown);
    }
    if (expected.messagePart != null && !message.contains(expected.messagePart)) {
      throw new AssertionError("message \"" + message + "\" does not name " + expected.messagePart, thrown);
    }
  }

  private static void require(boolean condition, String what) {
    if (!condition) throw new AssertionError(what);
  }
}
