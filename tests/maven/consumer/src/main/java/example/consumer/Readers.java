package example.consumer;

import java.security.InvalidAlgorithmParameterException;
import java.security.NoSuchAlgorithmException;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.smartcardio.Card;
import javax.smartcardio.CardException;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.PcscCalls;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * What a user's code does with the artifact: list the readers and send a command to a card,
 * through the bridge's own calls and through javax.smartcardio with the provider.
 */
public final class Readers {
  private Readers() {}

  /** The readers' names through the bridge's PcscCalls, after binding the PC/SC library {@code library}. */
  public static List<String> list(String library) throws InvalidAlgorithmParameterException, ParseException {
    PcscLibrary.bind(library);
    long context = PcscCalls.establishContext();
    try {
      return new ArrayList<>(Arrays.asList(PcscCalls.listReaders(context)));
    } finally {
      PcscCalls.releaseContext(context);
    }
  }

  /** Sends {@code command} to the card in {@code reader} through PcscCalls and returns the response. */
  public static byte[] transmit(String library, String reader, byte[] command)
      throws InvalidAlgorithmParameterException, ParseException {
    PcscLibrary.bind(library);
    long context = PcscCalls.establishContext();
    try {
      int[] protocol = new int[1];
      long card = PcscCalls.connect(context, reader, 2 /* shared */, 3 /* T=0 or T=1 */, protocol);
      try {
        return PcscCalls.transmit(card, protocol[0], command, PcscCalls.MAX_RECEIVE);
      } finally {
        PcscCalls.disconnect(card, 0 /* leave */);
      }
    } finally {
      PcscCalls.releaseContext(context);
    }
  }

  /** The terminals of the provider's PC/SC factory over the PC/SC library {@code library}. */
  public static List<CardTerminal> terminals(String library) throws NoSuchAlgorithmException, CardException {
    return TerminalFactory.getInstance("PC/SC", library, new TalvoricProvider()).terminals().list();
  }

  /** Sends {@code command} to the card in {@code terminal} through javax.smartcardio. */
  public static ResponseAPDU transmit(CardTerminal terminal, CommandAPDU command) throws CardException {
    Card card = terminal.connect("*");
    try {
      return card.getBasicChannel().transmit(command);
    } finally {
      card.disconnect(false);
    }
  }
}
