package talvoric.smartcard.realstack;

import talvoric.smartcard.pcsc.Pcsc;

/**
 * The bridge on a pcsc-lite daemon that has no reader driver: a context works, the reader list
 * is the daemon's "no readers" code. Runs in the child JVM started by {@link RealStackNoReaderTest}.
 */
final class NoReaderScenario extends Scenario {
  private long context;

  public static void main(String[] args) {
    new NoReaderScenario().runAll();
  }

  @Override
  void plan() {
    add("initLib", () -> {
      Pcsc.loadBridge();
      Pcsc.initLib(clientLibrary());
    });
    add("context.establish", () -> context = Pcsc.SCardEstablishContext());
    add("readers.none", () -> expectPcscFailure("SCardListReaders+ ", SCARD_E_NO_READERS_AVAILABLE,
        () -> Pcsc.SCardListReaders(context)));
    add("context.release", () -> Pcsc.SCardReleaseContext(context));
  }
}
