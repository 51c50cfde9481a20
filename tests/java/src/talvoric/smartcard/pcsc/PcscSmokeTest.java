package talvoric.smartcard.pcsc;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

class PcscSmokeTest {
  static FakeLibrary fake;

  @BeforeAll
  static void load() {
    Pcsc.loadBridge();
    fake = FakeLibrary.pcsc(TestPaths.fakePcsc());
    Pcsc.initLib(fake.path);
  }

  @Test
  void establishesAndListsThroughTheFake() throws Exception {
    fake.reset();
    long context = Pcsc.SCardEstablishContext();
    assertEquals(0x1234, context);
    assertEquals("Fake Reader 0\0\0", Pcsc.SCardListReaders(context));
    assertEquals(2, fake.get("in.scope"));
  }
}
