package talvoric.smartcard.bench;

import talvoric.smartcard.pcsc.Pcsc;

/**
 * Repeats one call of the in-process rows for a profiler (valgrind --tool=callgrind with
 * --toggle-collect on the native method, or perf): nothing is timed here.
 *
 * <pre>
 * java ... talvoric.smartcard.bench.Profile PCSC-LIB FLOOR-LIB CALL COUNT
 *   CALL: bridge-transmit, floor-transmit, bridge-status, floor-status, bridge-list, floor-list,
 *         javax-transmit (with the in-process library on LD_LIBRARY_PATH)
 * </pre>
 */
public final class Profile {
  private Profile() {}

  public static void main(String[] args) throws Throwable {
    String pcscLib = args[0];
    System.load(new java.io.File(args[1]).getAbsolutePath());
    String call = args[2];
    int count = Integer.parseInt(args[3]);
    Pcsc.loadBridge();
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
        default: throw new IllegalArgumentException(call);
      }
    }
    System.out.println(call + ": " + count + " calls, checksum " + s);
  }
}
