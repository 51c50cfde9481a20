package talvoric.smartcard.realstack;

/** The CT-API type through ctpcsc over a PC/SC daemon restart: {@link CtApiRestartScenario}. */
class CtApiRestartTest extends RealStackTestBase {
  CtApiRestartTest() {
    super("ctapi-restart", new CtApiRestartScenario());
  }
}
