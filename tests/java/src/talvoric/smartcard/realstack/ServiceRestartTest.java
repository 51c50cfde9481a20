package talvoric.smartcard.realstack;

/** The PC/SC daemon restarted under our provider: {@link ServiceRestartScenario}. */
class ServiceRestartTest extends RealStackTestBase {
  ServiceRestartTest() {
    super("service-restart", new ServiceRestartScenario());
  }
}
