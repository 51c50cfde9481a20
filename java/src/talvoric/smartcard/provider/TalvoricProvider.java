package talvoric.smartcard.provider;

import java.security.InvalidAlgorithmParameterException;
import java.security.NoSuchAlgorithmException;
import java.security.PrivilegedAction;
import java.security.Provider;
import talvoric.smartcard.Version;
import talvoric.smartcard.pcsc.PcscPlatform;

/**
 * The {@code javax.smartcardio} provider of talvoric-smartcard: card readers and terminals
 * through the project's bridges, so that code written for the JDK's card API runs through them.
 *
 * <pre>{@code
 * TerminalFactory factory = TerminalFactory.getInstance("PC/SC", null, new TalvoricProvider());
 * CardTerminal reader = factory.terminals().list().get(0);
 * Card card = reader.connect("*");
 * ResponseAPDU answer = card.getBasicChannel().transmit(new CommandAPDU(0x00, 0x84, 0x00, 0x00, 8));
 * }</pre>
 *
 * <p>Or register it once with {@code Security.addProvider(new TalvoricProvider())} and ask for
 * {@code TerminalFactory.getInstance("PC/SC", null, "Talvoric")}. The jar also lists it for
 * {@link java.util.ServiceLoader} under {@code META-INF/services/java.security.Provider}.
 *
 * <h2>TerminalFactory type {@code PC/SC}</h2>
 *
 * <p>{@code params} is the path of a PC/SC library as a {@code String}, or {@code null}: the
 * library the system property {@value #PCSC_LIBRARY_PROPERTY} names, else the platform's
 * ({@code libpcsclite.so.1}, {@code winscard.dll}). A JVM binds one PC/SC
 * library (see {@link talvoric.smartcard.pcsc.PcscLibrary}): asking for another one fails with a
 * {@link NoSuchAlgorithmException} whose cause is an {@link InvalidAlgorithmParameterException}
 * naming both. Every PC/SC factory of the JVM shares the same terminal objects, as the JDK's
 * provider does. Binding prints nothing: the provider calls the bridge's {@link
 * talvoric.smartcard.pcsc.PcscCalls}, never its {@code initLib}.
 *
 * <ul>
 *   <li>{@code isCardPresent} and {@code list(State)} read the readers' states with {@code
 *       SCardGetStatusChange} and timeout 0: no connection, and no waiting behind another
 *       application's transaction or the caller's own.
 *   <li>{@code waitForCardPresent}, {@code waitForCardAbsent} and {@code waitForChange} block in
 *       one {@code SCardGetStatusChange} covering every reader of the wait and the plug-and-play
 *       name, on a context of the wait's own: they return when the service reports the change
 *       and hold up no other thread's calls. A card taken out and put back since the previous
 *       {@code waitForChange} of the same {@code CardTerminals} is a change, and the terminal is
 *       in {@code list(CARD_INSERTION)} after it.
 *   <li>Where the PC/SC library has no {@code SCardGetStatusChange}, presence is a shared
 *       connection made and closed at once, and waits poll (see {@link
 *       #POLL_INTERVAL_PROPERTY}); a card this JVM holds answers for its reader, a reader held up
 *       by another application holds up no other, and every wait returns by its timeout.
 *   <li>One library answer of {@code transmit} and {@code transmitControlCommand} may be up to
 *       65 538 bytes (65 536 data bytes and the status word).
 * </ul>
 *
 * <h2>TerminalFactory type {@code CT-API}</h2>
 *
 * <p>{@code params} lists CT-API terminals, separated by {@code ;}, each {@code PATH} or {@code
 * PATH#PN}: a CT-API library's path and its port number (default 1); {@code null} takes the
 * same list from the system property {@value #CTAPI_TERMINALS_PROPERTY}. {@code
 * terminals().list()} returns them in that order, each named {@code PATH#PN}. A library that
 * cannot be loaded or lacks an entry point fails {@code getInstance} with a {@link
 * NoSuchAlgorithmException} whose cause names it.
 *
 * <ul>
 *   <li>Each library file is loaded into one slot of the CT-API bridge once and stays loaded
 *       until the JVM exits. A terminal is opened with {@code CT_init} on its first use, shared
 *       by every factory of the JVM, under a terminal number unique within its library; it is
 *       closed with {@code CT_close} when the last factory naming it has been garbage-collected,
 *       and when the JVM exits, both only while no call of its library runs. One library's
 *       calls run one at a time.
 *   <li>Presence is GET STATUS; {@code connect} sends REQUEST ICC without waiting and reads the
 *       protocol from the ATR (the first it names, T=0 when none); {@code DIRECT} reaches the
 *       terminal without a card; {@code disconnect(true)} sends RESET CT of the slot.
 *   <li>{@code transmitControlCommand} takes control code 0 and sends the command's bytes to the
 *       terminal as a CT-BCS command (class 0x20); any other code is an {@link
 *       IllegalArgumentException}.
 *   <li>Exclusive access holds within this JVM. Failures name the CT-API result ({@code ERR_TRANS
 *       (-10)}) or the terminal's status word ({@code SW 6400}); {@code 62 00} from {@code
 *       connect} is a {@link javax.smartcardio.CardNotPresentException}.
 * </ul>
 *
 * <h2>The default factory</h2>
 *
 * <p>{@code TerminalFactory.getDefault()} is this provider's {@code PC/SC} factory when the
 * provider comes before the JDK's own in the provider list: a {@code security.provider.N} entry
 * in the JVM's {@code java.security} file (or a file given with {@code
 * -Djava.security.properties}), or {@code Security.insertProviderAt(new TalvoricProvider(), 1)}
 * before the first use of {@code TerminalFactory}, which chooses its default once; the type is
 * the security property or system property {@code javax.smartcardio.TerminalFactory.DefaultType}
 * ({@code PC/SC} unless set). The default factory takes {@code null} params, so {@value
 * #PCSC_LIBRARY_PROPERTY} chooses its library. When this provider's factory cannot be made (the
 * bridge or the library does not load), the JDK takes the next provider's, or a factory with no
 * terminals, and says nothing: {@code getDefault().getProvider()} tells which it is.
 *
 * <h2>Security manager</h2>
 *
 * <p>Under a security manager the provider reads its properties and files and loads its natives
 * with its own permissions (a policy grants its jar {@code AllPermission}, or what those need),
 * and checks the caller's {@link javax.smartcardio.CardPermission} for the terminal's name, as
 * the card API's documentation says: {@code connect}, and on the card {@code getBasicChannel},
 * {@code openLogicalChannel}, {@code exclusive}, {@code transmitControl}, and {@code reset} for
 * {@code disconnect(true)}; a {@link SecurityException} where the caller lacks it. A {@code
 * params} that names a library is loaded whatever the caller's own permissions: choose who may
 * make factories as who may load libraries.
 *
 * <h2>System properties</h2>
 *
 * <ul>
 *   <li>{@value #PCSC_LIBRARY_PROPERTY}: the PC/SC library of a {@code PC/SC} factory made with
 *       {@code null} params, as the default factory is (default: the platform's).
 *   <li>{@value #POLL_INTERVAL_PROPERTY}: the poll interval, in milliseconds, of the waits that
 *       poll (CT-API terminals; a PC/SC library without {@code SCardGetStatusChange}), a whole
 *       number from 1, read when a wait starts (default 100); another value makes the wait fail
 *       with an {@link IllegalArgumentException} that names it.
 *   <li>{@value #T0_GET_RESPONSE_PROPERTY}, {@value #T1_GET_RESPONSE_PROPERTY}: {@code false}
 *       turns off the answering of {@code 61xx} and {@code 6Cxx} on cards connected afterwards
 *       with that protocol (default {@code true}).
 * </ul>
 *
 * <h2>Where it differs from the JDK's provider</h2>
 *
 * <ul>
 *   <li>{@code waitForChange} after a card was taken out and put back returns {@code true} and
 *       lists the terminal in {@code list(CARD_INSERTION)} (the JDK's returns {@code true} with
 *       empty lists). Answers up to 65 538 bytes (the JDK's: 8 192).
 *   <li>A factory works without a running PC/SC service; its terminal calls fail until the
 *       service is there, and work again after the service stops and comes back.
 *   <li>A terminal whose card was removed and put back connects a new card.
 *   <li>A card that no one can reach any more is disconnected, leaving the card, once it has
 *       been garbage-collected; a card still held stays connected. Once no PC/SC factory,
 *       terminal or card can be reached, the PC/SC contexts kept for lists and looks are
 *       released.
 *   <li>{@code 6Cxx} re-sends only commands with a short Le; GET RESPONSE goes on the channel's
 *       own class byte; channels 4 to 19 keep the chaining and secure-messaging bits.
 * </ul>
 */
public final class TalvoricProvider extends Provider {
  private static final long serialVersionUID = 1L;

  /** The provider's name, for {@code TerminalFactory.getInstance(type, params, "Talvoric")}. */
  public static final String NAME = "Talvoric";

  /**
   * System property: the PC/SC library of a {@code PC/SC} factory made with {@code null}
   * params, as {@code TerminalFactory.getDefault()} makes it: a path, or a bare file name that
   * the platform's loader looks up. Unset or empty: {@code libpcsclite.so.1}, {@code
   * winscard.dll}.
   */
  public static final String PCSC_LIBRARY_PROPERTY = "talvoric.smartcard.pcsc.library";

  /**
   * System property: the poll interval of the waits that poll, in milliseconds, a whole number
   * from 1 (default 100).
   */
  public static final String POLL_INTERVAL_PROPERTY = "talvoric.smartcard.pollInterval";

  /** System property: {@code false} leaves {@code 61xx} and {@code 6Cxx} of T=0 cards to the caller. */
  public static final String T0_GET_RESPONSE_PROPERTY = "talvoric.smartcard.t0GetResponse";

  /** System property: {@code false} leaves {@code 61xx} and {@code 6Cxx} of T=1 cards to the caller. */
  public static final String T1_GET_RESPONSE_PROPERTY = "talvoric.smartcard.t1GetResponse";

  /**
   * System property: the CT-API terminals of a {@code CT-API} factory asked for with {@code
   * null} params, written as its params are ({@code PATH[#PN];...}).
   */
  public static final String CTAPI_TERMINALS_PROPERTY = "talvoric.smartcard.ctapi.terminals";

  /**
   * Makes the provider with its services, {@code TerminalFactory} of types {@code PC/SC} and
   * {@code CT-API}. Nothing is loaded or bound until a factory is asked for. Its version is the
   * jar's ({@link Version#get()}): {@link #getVersion()} its first two numbers ({@code 0.1} for
   * {@code 0.1.0}), {@link #getInfo()} all of it.
   */
  public TalvoricProvider() {
    super(NAME, number(Version.get()), "talvoric-smartcard " + Version.get()
        + ": PC/SC readers and CT-API terminals through the talvoric-smartcard bridges");
    // Registering services is a security check of its own, which the caller need not pass.
    Privileged.run((PrivilegedAction<Void>) () -> {
      putService(new FactoryService(this, "PC/SC", PcscFactory.class));
      putService(new FactoryService(this, "CT-API", CtApiFactory.class));
      return null;
    });
  }

  /** {@code "0.1.0"} as a provider's version number, 0.1; 0 for a version that is no such number. */
  static double number(String version) {
    java.util.regex.Matcher m = java.util.regex.Pattern.compile("([0-9]+)(\\.[0-9]+)?").matcher(version);
    return m.lookingAt() ? Double.parseDouble(m.group()) : 0;
  }

  /**
   * The poll interval the waits take now, from {@value #POLL_INTERVAL_PROPERTY}.
   *
   * @return the interval in milliseconds, 100 when the property is not set
   * @throws IllegalArgumentException when the property is no whole number from 1
   */
  public static long pollInterval() {
    return Polling.interval();
  }

  /**
   * The control code of reader function {@code function} (0 to 4095) on this platform, for
   * {@link javax.smartcardio.Card#transmitControlCommand}: {@code 0x42000000 + function} with
   * pcsc-lite, {@code 0x00310000 | function << 2} with WinSCard. The provider passes control
   * codes to the PC/SC library unchanged, as the JDK's does, so portable code computes them here.
   *
   * @param function the reader function's number, 0 to 4095
   * @return the control code for {@code transmitControlCommand}
   * @throws IllegalArgumentException for a function outside 0 to 4095
   */
  public static int controlCode(int function) {
    return PcscPlatform.current().controlCode(function);
  }

  /** Makes the factories itself, so that their classes stay package-private. */
  private static final class FactoryService extends Provider.Service {
    FactoryService(Provider provider, String type, Class<?> factory) {
      super(provider, "TerminalFactory", type, factory.getName(), null, null);
    }

    /**
     * The factory, made with the provider's permissions: it reads properties and files and
     * loads libraries, and the caller's stack holds the JDK's {@code TerminalFactory} code.
     */
    @Override
    public Object newInstance(Object params) throws NoSuchAlgorithmException {
      try {
        return Privileged.run(() -> getAlgorithm().equals("CT-API") ? new CtApiFactory(params) : new PcscFactory(params),
            InvalidAlgorithmParameterException.class);
      } catch (InvalidAlgorithmParameterException | RuntimeException | UnsatisfiedLinkError e) {
        NoSuchAlgorithmException failure = new NoSuchAlgorithmException(
            "Error constructing TerminalFactory for " + getAlgorithm() + " using " + NAME + ": " + e.getMessage());
        failure.initCause(e);
        throw failure;
      }
    }
  }
}
