package talvoric.smartcard.realstack;

/** The CT-API bridge on the CT-API terminal library in front of pcsc-lite: {@link CtPcscScenario}. */
class RealStackCtPcscTest extends RealStackTestBase {
  RealStackCtPcscTest() {
    super("realstack-ctpcsc", new CtPcscScenario());
  }
}
