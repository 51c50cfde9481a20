package example.consumer;

import java.security.InvalidAlgorithmParameterException;
import java.text.ParseException;
import java.util.ArrayList;
import java.util.List;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscLibrary;

/** What a user's code does with the artifact: list the readers and send a command to a card. */
public final class Readers {
  private Readers() {}

  /** The readers' names through the bridge, after binding the PC/SC library {@code library}. */
  public static List<String> list(String library) throws InvalidAlgorithmParameterException, ParseException {
    PcscLibrary.bind(library);
    long context = Pcsc.SCardEstablishContext();
    try {
      List<String> names = new ArrayList<>();
      for (String name : Pcsc.SCardListReaders(context).split("\0")) {
        if (!name.isEmpty()) names.add(name);
      }
      return names;
    } finally {
      Pcsc.SCardReleaseContext(context);
    }
  }

  /** Sends {@code command} to the card in {@code reader} and returns the response. */
  public static byte[] transmit(String library, String reader, byte[] command)
      throws InvalidAlgorithmParameterException, ParseException {
    PcscLibrary.bind(library);
    long context = Pcsc.SCardEstablishContext();
    try {
      long[] protocol = new long[1];
      long card = Pcsc.SCardConnect(context, reader, 2 /* shared */, 3 /* T=0 or T=1 */, protocol);
      try {
        return Pcsc.SCardTransmit(card, protocol[0], command);
      } finally {
        Pcsc.SCardDisconnect(card, 0 /* leave */);
      }
    } finally {
      Pcsc.SCardReleaseContext(context);
    }
  }
}
