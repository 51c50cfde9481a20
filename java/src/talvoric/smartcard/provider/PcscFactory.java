package talvoric.smartcard.provider;

import java.security.InvalidAlgorithmParameterException;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactorySpi;

/** {@code TerminalFactory} type {@code PC/SC}: the readers of the JVM's one PC/SC library. */
final class PcscFactory extends TerminalFactorySpi {
  private final TerminalRegistry registry;

  /** {@code params}: {@code null} (the platform's library) or the PC/SC library's path as a {@code String}. */
  PcscFactory(Object params) throws InvalidAlgorithmParameterException {
    if (params != null && !(params instanceof String)) {
      throw new InvalidAlgorithmParameterException(
          "PC/SC takes null or the PC/SC library's path as a String, not a " + params.getClass().getName());
    }
    registry = PcscSource.registry((String) params);
  }

  @Override
  protected CardTerminals engineTerminals() {
    return new Terminals(registry);
  }
}
