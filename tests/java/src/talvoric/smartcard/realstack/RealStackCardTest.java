package talvoric.smartcard.realstack;

/** The bridge on pcsc-lite with the vpcd readers and the vicc card: {@link CardScenario}. */
class RealStackCardTest extends RealStackTestBase {
  RealStackCardTest() {
    super("realstack-card", new CardScenario());
  }
}
