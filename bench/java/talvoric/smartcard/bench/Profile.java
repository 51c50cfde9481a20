package talvoric.smartcard.bench;

import javax.smartcardio.CardChannel;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.ResponseAPDU;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscCalls;
import talvoric.smartcard.pcsc.PcscLibrary;
import talvoric.smartcard.provider.TalvoricProvider;

/**
 * Repeats one call of the in-process rows for a profiler (valgrind --tool=callgrind with
 * --toggle-collect on the native method, or perf): nothing is timed here.
 *
 * <pre>
 * java ... talvoric.smartcard.bench.Profile PCSC-LIB FLOOR-LIB CALL COUNT
 *   CALL: bridge-transmit, floor-transmit, bridge-status, floor-status, bridge-list, floor-list,
 *         javax-transmit (with the in-process library on LD_LIBRARY_PATH), api-floor-transmit
 *         (the bridge with CommandAPDU.getBytes() and new ResponseAPDU), provider-transmit
 *         (CardChannel.transmit through the Talvoric provider)
 * </pre>
 */
public final class Profile {
  private Profile() {}

  public static void main(String[] args) throws Throwable {
    String pcscLib = args[0];
    System.load(new java.io.File(args[1]).getAbsolutePath());
    String call = args[2];
    int count = Integer.parseInt(args[3]);
    PcscLibrary.bind(pcscLib);
    Pcsc.initLib(pcscLib);
    Bench.require(Floor.initPcsc(pcscLib), "floor cannot bind " + pcscLib);
    long context = Pcsc.SCardEstablishContext();
    String readers = Pcsc.SCardListReaders(context);
    long[] active = new long[1];
    long card = Pcsc.SCardConnect(context, readers.substring(0, readers.indexOf('\0')), 2, 3, active);
    long protocol = active[0];
    long[] state = new long[1];
    long[] prot = new long[1];
    Object channel = null;
    Object apdu = null;
    if (call.startsWith("javax-")) {
      channel = new Javax.Session("T=1").channel;
      apdu = Javax.commandApdu(Bench.GET_CHALLENGE_8);
    }
    CommandAPDU command = new CommandAPDU(Bench.GET_CHALLENGE_8);
    CardChannel ours = null;
    if (call.equals("provider-transmit")) {
      ours = TerminalFactory.getInstance("PC/SC", pcscLib, new TalvoricProvider()).terminals().list().get(0)
          .connect("T=1").getBasicChannel();
    }
    long s = 0;
    for (int i = 0; i < count; i++) {
      switch (call) {
        case "bridge-transmit": s += Pcsc.SCardTransmit(card, protocol, Bench.GET_CHALLENGE_8).length; break;
        case "floor-transmit": s += Floor.transmit(card, protocol, Bench.GET_CHALLENGE_8).length; break;
        case "bridge-status": s += Pcsc.SCardStatus(card, state, prot).length; break;
        case "floor-status": s += Floor.status(card, state, prot).length; break;
        case "bridge-list": s += Pcsc.SCardListReaders(context).length(); break;
        case "floor-list": s += Floor.listReaders(context).length(); break;
        case "javax-transmit": s += Javax.responseDataLength(Javax.transmit(channel, apdu)); break;
        case "api-floor-transmit":
          s += new ResponseAPDU(PcscCalls.transmit(card, (int) protocol, command.getBytes(), 8194)).getNr();
          break;
        case "provider-transmit": s += ours.transmit(command).getNr(); break;
        default: throw new IllegalArgumentException(call);
      }
    }
    System.out.println(call + ": " + count + " calls, checksum " + s);
  }
}
