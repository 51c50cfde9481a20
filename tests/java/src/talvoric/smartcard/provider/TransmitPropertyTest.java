package talvoric.smartcard.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.test.PropertyRunner;

/**
 * The transmit property's short form: its first seeds, on every JVM the suite runs on. Many
 * more run outside the suite: {@code bash fuzz/java-properties.sh --property transmit --seeds N}.
 */
@ExtendWith(DroppedCards.class)
class TransmitPropertyTest {
  private static final int SEEDS = PropertyRunner.shortForm(3000);

  @Test
  void holdsForTheFirstSeeds() throws Exception {
    assertEquals(SEEDS, PropertyRunner.run(new TransmitProperty(), 0, SEEDS));
  }
}
