package talvoric.smartcard.provider;

import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import javax.smartcardio.Card;
import javax.smartcardio.CardChannel;
import javax.smartcardio.CardException;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;

/** A logical channel of a card: 0, the basic channel, or one that the card opened (1 to 19). */
final class Channel extends CardChannel {
  /** The least response space {@link #transmit(ByteBuffer, ByteBuffer)} accepts: a short Le's 256 bytes and the status word. */
  static final int MIN_RESPONSE_SPACE = 258;

  private final ConnectedCard card;
  final int number;
  private volatile boolean closed;

  Channel(ConnectedCard card, int number) {
    this.card = card;
    this.number = number;
  }

  @Override
  public Card getCard() {
    return card;
  }

  @Override
  public int getChannelNumber() {
    checkOpen();
    return number;
  }

  @Override
  public ResponseAPDU transmit(CommandAPDU command) throws CardException {
    if (command == null) throw new NullPointerException("command is null");
    return new ResponseAPDU(card.transmit(this, command.getBytes()));
  }

  /**
   * Sends the command's remaining bytes and puts the response into {@code response}. Refused
   * before anything is sent, with both buffers untouched: a read-only response, the same
   * buffer for both, fewer than {@value #MIN_RESPONSE_SPACE} bytes of response space, fewer
   * than four command bytes. After an answer or a {@link CardException}, the command's
   * position is its limit; an answer that does not fit the space left is a {@code
   * CardException}, and the response buffer is left as it was.
   */
  @Override
  public int transmit(ByteBuffer command, ByteBuffer response) throws CardException {
    if (command == null || response == null) throw new NullPointerException("command or response is null");
    if (response.isReadOnly()) throw new ReadOnlyBufferException();
    if (command == response) throw new IllegalArgumentException("command and response must not be the same object");
    if (response.remaining() < MIN_RESPONSE_SPACE) {
      throw new IllegalArgumentException("Insufficient space in response buffer: " + response.remaining()
          + " bytes remaining, at least " + MIN_RESPONSE_SPACE + " needed");
    }
    byte[] bytes = new byte[command.remaining()];
    command.duplicate().get(bytes);
    byte[] answer;
    try {
      answer = card.transmit(this, bytes);
    } catch (CardException e) {
      command.position(command.limit());
      throw e;
    }
    command.position(command.limit());
    if (answer.length > response.remaining()) {
      throw new CardException("the response of " + answer.length + " bytes does not fit the "
          + response.remaining() + " bytes left in the response buffer");
    }
    response.put(answer);
    return answer.length;
  }

  /** Closes this logical channel; the basic channel cannot be closed. */
  @Override
  public void close() throws CardException {
    if (number == 0) throw new IllegalStateException("Cannot close basic logical channel");
    card.checkState();
    if (closed) return;
    card.close(this);
  }

  void checkOpen() {
    card.checkState();
    if (closed) throw new IllegalStateException("Logical channel has been closed");
  }

  void markClosed() {
    closed = true;
  }

  boolean isClosed() {
    return closed;
  }

  @Override
  public String toString() {
    return card.kind() + " channel " + number;
  }
}
