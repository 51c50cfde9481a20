package talvoric.smartcard.provider;

import java.util.ArrayList;
import java.util.List;

/** The protocols an ATR names (ISO/IEC 7816-3): the T of each TD byte, in order, once each. */
final class AtrProtocols {
  private AtrProtocols() {}

  static List<Integer> of(byte[] atr) {
    List<Integer> protocols = new ArrayList<Integer>();
    if (atr.length < 2) return protocols;
    int i = 1;  // T0
    int indicator = atr[i] & 0xF0;
    while (true) {
      // TA, TB, TC before the next TD: one byte each that the indicator announces.
      int next = i + Integer.bitCount(indicator & 0x70) + 1;
      if ((indicator & 0x80) == 0 || next >= atr.length) return protocols;
      int td = atr[next] & 0xFF;
      int t = td & 0x0F;
      if (t != 15 && !protocols.contains(t)) protocols.add(t);
      i = next;
      indicator = td & 0xF0;
    }
  }
}
