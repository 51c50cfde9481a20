package talvoric.smartcard.bench;

import java.util.Collections;
import java.util.List;

/** The CT-API rows; empty until the CT-API bridge is part of the build. */
final class CtApiRows {
  CtApiRows(String ctapiLibrary) {}

  List<Bench.Cell> cells() {
    return Collections.emptyList();
  }
}
