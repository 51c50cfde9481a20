package talvoric.smartcard.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;
import talvoric.smartcard.test.PropertyRunner;

/**
 * The tool's parsing property, short form: its first seeds, on every JVM the suite runs on.
 * Many more run outside the suite: {@code bash fuzz/java-properties.sh --property tool --seeds N}.
 */
class ApduParsingPropertyTest {
  private static final int SEEDS = PropertyRunner.shortForm(2000);

  @Test
  void holdsForTheFirstSeeds() throws Exception {
    assertEquals(SEEDS, PropertyRunner.run(new ApduParsingProperty(), 0, SEEDS));
  }
}
