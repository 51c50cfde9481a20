package talvoric.smartcard.realstack;

/** javax.smartcardio through the JDK's provider and through ours on the real stack: {@link ProviderScenario}. */
class ProviderSideBySideTest extends RealStackTestBase {
  ProviderSideBySideTest() {
    super("provider-side-by-side", new ProviderScenario());
  }
}
