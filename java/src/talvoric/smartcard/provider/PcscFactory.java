package talvoric.smartcard.provider;

import java.security.InvalidAlgorithmParameterException;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactorySpi;
import talvoric.smartcard.LibraryFile;
import talvoric.smartcard.pcsc.Pcsc;
import talvoric.smartcard.pcsc.PcscLibrary;

/** {@code TerminalFactory} type {@code PC/SC}: the readers of the JVM's one PC/SC library. */
final class PcscFactory extends TerminalFactorySpi {
  private final TerminalRegistry registry;

  /**
   * {@code params}: the PC/SC library's path as a {@code String}, or {@code null} for the one
   * {@value TalvoricProvider#PCSC_LIBRARY_PROPERTY} names, else the platform's.
   */
  PcscFactory(Object params) throws InvalidAlgorithmParameterException {
    if (params != null && !(params instanceof String)) {
      throw new InvalidAlgorithmParameterException(
          "PC/SC takes null or the PC/SC library's path as a String, not a " + params.getClass().getName());
    }
    String library = (String) params;
    if (library == null) {
      String named = Privileged.property(TalvoricProvider.PCSC_LIBRARY_PROPERTY);
      if (named != null && !named.isEmpty()) library = named;
    }
    // The bridge's own failure names what the loader tried; the library's is told apart.
    Pcsc.loadBridge();
    try {
      registry = PcscSource.registry(library);
    } catch (UnsatisfiedLinkError e) {
      String name = library != null ? library : PcscLibrary.DEFAULT_NAME;
      UnsatisfiedLinkError failure = new UnsatisfiedLinkError(
          "cannot use the PC/SC library '" + name + "': " + LibraryFile.initLibFailure(name, e.getMessage()));
      failure.initCause(e);
      throw failure;
    }
  }

  @Override
  protected CardTerminals engineTerminals() {
    return new Terminals(registry);
  }
}
