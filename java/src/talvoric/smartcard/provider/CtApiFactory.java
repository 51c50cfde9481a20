package talvoric.smartcard.provider;

import java.security.InvalidAlgorithmParameterException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.TerminalFactorySpi;

/**
 * {@code TerminalFactory} type {@code CT-API}: the terminals its parameter names, in that
 * order, each {@code PATH} or {@code PATH#PN} (a CT-API library's path and its port number,
 * default 1), separated by {@code ;}. A terminal is named {@code FILE#PN}: FILE the library's
 * canonical file, so that however its path is spelled (relative, through a link) a terminal has
 * one name, and the port always written out.
 */
final class CtApiFactory extends TerminalFactorySpi {
  private final List<String> names;

  /**
   * {@code params}: a {@code String} as above, or {@code null} for the system property {@value
   * TalvoricProvider#CTAPI_TERMINALS_PROPERTY}.
   */
  CtApiFactory(Object params) throws InvalidAlgorithmParameterException {
    String text;
    if (params == null) {
      text = System.getProperty(TalvoricProvider.CTAPI_TERMINALS_PROPERTY);
      if (text == null) {
        throw new InvalidAlgorithmParameterException("CT-API names its terminals in params or in the system property "
            + TalvoricProvider.CTAPI_TERMINALS_PROPERTY + ": neither is given");
      }
    } else if (params instanceof String) {
      text = (String) params;
    } else {
      throw new InvalidAlgorithmParameterException(
          "CT-API takes its terminals as a String (PATH[#PN];...), not a " + params.getClass().getName());
    }
    List<String> names = new ArrayList<String>();
    List<CtApiPorts.Port> ports = new ArrayList<CtApiPorts.Port>();
    for (String entry : text.split(";", -1)) {
      String item = entry.trim();
      if (item.isEmpty()) throw new InvalidAlgorithmParameterException("an empty terminal in '" + text + "'");
      String path = item;
      int pn = 1;
      int hash = item.lastIndexOf('#');
      if (hash >= 0) {
        path = item.substring(0, hash);
        pn = port(item.substring(hash + 1), item);
      }
      if (path.isEmpty()) throw new InvalidAlgorithmParameterException("no library path in '" + item + "'");
      String name = CtApiPorts.canonical(path) + "#" + pn;
      if (names.contains(name)) throw new InvalidAlgorithmParameterException("the terminal " + name + " twice");
      CtApiPorts.Port port = CtApiPorts.port(path, pn);
      CtApiSource.INSTANCE.name(name, port);
      names.add(name);
      ports.add(port);
    }
    this.names = Collections.unmodifiableList(names);
    CtApiPorts.use(this, ports);
  }

  private static int port(String text, String item) throws InvalidAlgorithmParameterException {
    if (!text.matches("[0-9]{1,5}") || Integer.parseInt(text) > 0xFFFF) {
      throw new InvalidAlgorithmParameterException("the port number of '" + item + "' is no number from 0 to 65535");
    }
    return Integer.parseInt(text);
  }

  @Override
  protected CardTerminals engineTerminals() {
    return new Terminals(CtApiSource.REGISTRY, () -> names);
  }
}
