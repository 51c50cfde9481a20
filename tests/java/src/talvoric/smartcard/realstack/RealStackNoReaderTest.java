package talvoric.smartcard.realstack;

/** The bridge on a pcsc-lite daemon without any reader: {@link NoReaderScenario}. */
class RealStackNoReaderTest extends RealStackTestBase {
  RealStackNoReaderTest() {
    super("realstack-noreader", new NoReaderScenario(), "--no-reader");
  }
}
