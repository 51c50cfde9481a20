package talvoric.smartcard.realstack;

/** The provider's CT-API type through ctpcsc on the real stack: {@link CtApiProviderScenario}. */
class CtApiProviderTest extends RealStackTestBase {
  CtApiProviderTest() {
    super("provider-ctapi-stack", new CtApiProviderScenario());
  }
}
