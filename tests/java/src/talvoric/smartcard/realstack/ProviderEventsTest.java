package talvoric.smartcard.realstack;

/** The readers' state, the waits and large answers through the JDK's provider and ours on the real stack: {@link ProviderEventsScenario}. */
class ProviderEventsTest extends RealStackTestBase {
  ProviderEventsTest() {
    super("provider-events", new ProviderEventsScenario());
  }
}
