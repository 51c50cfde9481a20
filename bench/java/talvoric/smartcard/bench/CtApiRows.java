package talvoric.smartcard.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import talvoric.smartcard.ctapi.CtApi;

/** The CT-API row: CT_data through the bridge, its JNI floor and the C floor. */
final class CtApiRows {
  static final String ROW = "CT-API data, 10-byte response";
  static final int CTN = 1;
  static final int PN = 1;
  static final int DAD_CARD = 0;
  static final int SAD_HOST = 2;
  /** A short APDU's largest response: what a caller typically passes. */
  static final int RESPONSE_ARRAY_LENGTH = 258;

  final int slot;

  CtApiRows(String ctapiLibrary) {
    CtApi.loadBridge();
    slot = CtApi.initLib(ctapiLibrary);
    Bench.require(slot >= 0, "CT-API initLib failed");
    Bench.require(CtApi.init(slot, CTN, PN) == 0, "CT_init failed");
    Bench.require(Floor.initCtApi(ctapiLibrary), "the floor library cannot bind " + ctapiLibrary);
  }

  List<Bench.Cell> cells() {
    final byte[] command = Bench.GET_CHALLENGE_8;
    final int lenc = command.length;
    final int slot = this.slot;
    final byte[] r1 = new byte[RESPONSE_ARRAY_LENGTH];
    final byte[] r2 = new byte[RESPONSE_ARRAY_LENGTH];
    int n1 = CtApi.data(slot, CTN, DAD_CARD, SAD_HOST, lenc, command, RESPONSE_ARRAY_LENGTH, r1);
    int n2 = Floor.ctData(slot, CTN, DAD_CARD, SAD_HOST, lenc, command, RESPONSE_ARRAY_LENGTH, r2);
    Bench.require(n1 == 10 && n2 == 10 && Arrays.equals(r1, r2), "CT-API answers differ: " + n1 + ", " + n2);
    Bench.require(Floor.cCtDataLoop(CTN, command, 3) == 30, "C floor CT_data differs");

    List<Bench.Cell> cells = new ArrayList<Bench.Cell>();
    cells.add(new Bench.Cell(ROW, Bench.BRIDGE, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += CtApi.data(slot, CTN, DAD_CARD, SAD_HOST, lenc, command, RESPONSE_ARRAY_LENGTH, r1);
      return s;
    }));
    cells.add(new Bench.Cell(ROW, Bench.JNI_FLOOR, n -> {
      long s = 0;
      for (int i = 0; i < n; i++) s += Floor.ctData(slot, CTN, DAD_CARD, SAD_HOST, lenc, command, RESPONSE_ARRAY_LENGTH, r2);
      return s;
    }));
    cells.add(new Bench.Cell(ROW, Bench.C_FLOOR, n -> Floor.cCtDataLoop(CTN, command, n)));
    return cells;
  }
}
