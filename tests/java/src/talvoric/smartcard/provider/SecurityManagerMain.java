package talvoric.smartcard.provider;

import static talvoric.smartcard.provider.ChildCases.expect;
import static talvoric.smartcard.provider.ChildCases.expectEquals;
import static talvoric.smartcard.provider.ChildCases.expectThrows;

import java.security.NoSuchAlgorithmException;
import java.security.Security;
import javax.smartcardio.Card;
import javax.smartcardio.CardTerminal;
import javax.smartcardio.CardTerminals;
import javax.smartcardio.CommandAPDU;
import javax.smartcardio.TerminalFactory;

/**
 * Runs for {@link ProviderChildJvmTest} in a fresh JVM under a security manager, whose policy
 * grants this code only what each case needs. {@code granted CTAPI-LIBRARY}: the provider's
 * classes hold every permission, the default factory is ours, and each card action this code
 * holds no {@code CardPermission} for is refused. {@code denied}: the provider's classes may
 * only register themselves, and what is refused them inside the card API's own initialization
 * leaves {@code TerminalFactory} working.
 */
public final class SecurityManagerMain {
  private SecurityManagerMain() {}

  public static void main(String[] args) throws Exception {
    ChildCases cases = new ChildCases();
    cases.run("underASecurityManager", () -> expect(System.getSecurityManager() != null, "no security manager"));
    if (args[0].equals("granted")) {
      granted(cases, args[1]);
    } else {
      denied(cases);
    }
    cases.done();
  }

  private static void granted(ChildCases cases, String ctapiLibrary) throws Exception {
    cases.run("getDefaultIsOursTwice", () -> {
      Security.insertProviderAt(new TalvoricProvider(), 1);
      for (int i = 0; i < 2; i++) {
        TerminalFactory factory = TerminalFactory.getDefault();
        expectEquals("Talvoric", factory.getProvider().getName(), "the default factory's provider");
        expectEquals("PC/SC", factory.getType(), "its type");
      }
    });
    CardTerminals terminals = TerminalFactory.getDefault().terminals();
    Card[] card = new Card[1];
    cases.run("listWaitAndConnect", () -> {
      CardTerminal reader = terminals.list().get(0);
      expectEquals(FakeService.READER, reader.getName(), "the reader");
      expect(reader.waitForCardPresent(1), "a card is present");
      expect(!terminals.waitForChange(1), "no change");
      card[0] = reader.connect("*");
      expectEquals(0x9000, card[0].getBasicChannel().transmit(new CommandAPDU(0x00, 0x84, 0x00, 0x00, 8)).getSW(),
          "the answer's status word");
    });
    for (String action : new String[] {"openLogicalChannel", "exclusive", "transmitControl", "reset"}) {
      cases.run("refused." + action, () -> {
        SecurityException e = expectThrows(SecurityException.class, () -> {
          if (action.equals("openLogicalChannel")) card[0].openLogicalChannel();
          if (action.equals("exclusive")) card[0].beginExclusive();
          if (action.equals("transmitControl")) card[0].transmitControlCommand(TalvoricProvider.controlCode(1), new byte[0]);
          if (action.equals("reset")) card[0].disconnect(true);
        });
        expect(e.getMessage().contains("\"" + FakeService.READER + "\" \"" + action + "\""), e.getMessage());
      });
    }
    cases.run("refused.connect", () -> {
      CardTerminal terminal = TerminalFactory.getInstance("CT-API", ctapiLibrary, new TalvoricProvider())
          .terminals().list().get(0);
      SecurityException e = expectThrows(SecurityException.class, () -> terminal.connect("*"));
      expect(e.getMessage().contains("\"" + terminal.getName() + "\" \"connect\""), e.getMessage());
    });
    cases.run("disconnectLeavingTheCard", () -> {
      card[0].disconnect(false);
      expectThrows(IllegalStateException.class, () -> card[0].getBasicChannel());
    });
  }

  private static void denied(ChildCases cases) throws Exception {
    cases.run("getDefaultFallsBackTwice", () -> {
      Security.insertProviderAt(new TalvoricProvider(), 1);
      for (int i = 0; i < 2; i++) {
        expect(!TerminalFactory.getDefault().getProvider().getName().equals("Talvoric"), "the default factory is ours");
      }
    });
    cases.run("ourFactoryFailsAsAnExceptionTwice", () -> {
      for (int i = 0; i < 2; i++) {
        NoSuchAlgorithmException e = expectThrows(NoSuchAlgorithmException.class,
            () -> TerminalFactory.getInstance("PC/SC", null, new TalvoricProvider()));
        expect(e.getCause() instanceof SecurityException, "the cause: " + e.getCause());
      }
    });
    // Its classes initialized although they could read no property.
    cases.run("theProviderStillWorks", () -> expectEquals(java.io.File.separatorChar == '\\' ? 0x00310004 : 0x42000001,
        TalvoricProvider.controlCode(1), "the control code of function 1"));
  }
}
