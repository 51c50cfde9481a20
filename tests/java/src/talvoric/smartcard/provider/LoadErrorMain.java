package talvoric.smartcard.provider;

import static talvoric.smartcard.provider.ChildCases.expect;
import static talvoric.smartcard.provider.ChildCases.expectEquals;
import static talvoric.smartcard.provider.ChildCases.expectThrows;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.List;
import javax.smartcardio.TerminalFactory;
import talvoric.smartcard.NativeLoader;
import talvoric.smartcard.test.TestPaths;

/**
 * Runs for {@link ProviderChildJvmTest} in a fresh JVM, which has bound no PC/SC library yet
 * (a failed binding binds nothing): a factory over a file that cannot be a library of its kind
 * says why, as the tool does, with the bridge's own message as the cause.
 */
public final class LoadErrorMain {
  private LoadErrorMain() {}

  public static void main(String[] args) throws Exception {
    Path dir = Files.createTempDirectory(new File(TestPaths.require("talvoric.test.work")).toPath(), "load-errors");
    Path text = Files.write(dir.resolve("passwd"), "root:x:0:0:root:/root:/bin/bash\n".getBytes("US-ASCII"));
    boolean wide = System.getProperty("sun.arch.data.model").equals("64");
    // An ELF header of the other width; and a 64-bit one for arm64.
    Path otherWidth = Files.write(dir.resolve("libotherwidth.so"), elfHeader(wide ? 1 : 2, wide ? 3 : 62));
    Path otherMachine = Files.write(dir.resolve("libothermachine.so"), elfHeader(2, 183));
    String otherWidthReason = wide ? "a 32-bit library, and this JVM is 64-bit" : "a 64-bit library, and this JVM is 32-bit";
    String missing = dir.resolve("libnone.so").toString();

    List<String[]> pcsc = new ArrayList<>();
    // The binding passes the platform loader's own reason on after this.
    String notLoaded = "cannot load the PC/SC library ";
    pcsc.add(new String[] {"missing", missing, "no such file", notLoaded + missing + ": "});
    pcsc.add(new String[] {"directory", dir.toString(), "a directory, not a library", notLoaded + dir + ": "});
    pcsc.add(new String[] {"text", text.toString(), "not a shared library (no ELF header)", notLoaded + text + ": "});
    pcsc.add(new String[] {"otherWidth", otherWidth.toString(), otherWidthReason, notLoaded + otherWidth + ": "});
    if (NativeLoader.platform().equals("linux-x86_64")) {
      pcsc.add(new String[] {"otherMachine", otherMachine.toString(), "a library for aarch64, and this JVM runs on x86_64",
          notLoaded + otherMachine + ": "});
    }
    pcsc.add(new String[] {"bareName", "libtalvoric-none.so.1", "the platform's loader finds no library of this name (a "
        + "name without a path is looked up in LD_LIBRARY_PATH and the system's library directories, not in the current "
        + "directory; give a path such as ./libtalvoric-none.so.1)", notLoaded + "libtalvoric-none.so.1: "});
    pcsc.add(new String[] {"lacksAnEntryPoint", TestPaths.fakePcsc("no_SCardControl"),
        "not a PC/SC library (SCardControl missing)",
        "SCardControl missing in the PC/SC library " + TestPaths.fakePcsc("no_SCardControl")});

    List<String[]> ctapi = new ArrayList<>();
    for (String[] row : pcsc) {
      if (row[0].equals("bareName") || row[0].equals("lacksAnEntryPoint")) continue;
      ctapi.add(new String[] {row[0], row[1], row[2], "CT-API DLL not found"});
    }
    ctapi.add(new String[] {"lacksAnEntryPoint", TestPaths.fakeCtapi("no_CT_init"), "not a CT-API library (CT_init missing)",
        "CT_init missing in DLL"});

    ChildCases cases = new ChildCases();
    for (String[] row : pcsc) {
      cases.run("pcsc." + row[0], () -> expectFailure("PC/SC", row[1],
          "cannot use the PC/SC library '" + row[1] + "': " + row[2], row[3]));
    }
    for (String[] row : ctapi) {
      cases.run("ctapi." + row[0], () -> expectFailure("CT-API", row[1],
          "cannot use the CT-API library " + row[1] + ": " + row[2], row[3]));
    }
    cases.run("pcsc.aLibraryAfterTheFailures", () -> expectEquals(FakeService.READER,
        TerminalFactory.getInstance("PC/SC", TestPaths.fakePcsc(), new TalvoricProvider()).terminals().list().get(0)
            .getName(), "the reader"));
    cases.done();
  }

  /**
   * getInstance fails with {@code message}, caused by the bridge's error whose message is {@code
   * bridgeMessage} (or starts with it, where that ends in ": " and the loader's reason follows);
   * no word of a DLL on Linux.
   */
  private static void expectFailure(String type, String params, String message, String bridgeMessage) throws Exception {
    NoSuchAlgorithmException e = expectThrows(NoSuchAlgorithmException.class,
        () -> TerminalFactory.getInstance(type, params, new TalvoricProvider()));
    expectEquals("Error constructing TerminalFactory for " + type + " using Talvoric: " + message, e.getMessage(),
        "the message");
    Throwable bridge = e.getCause().getCause();
    expect(bridge instanceof UnsatisfiedLinkError, "the bridge's error as the cause's cause: " + bridge);
    if (bridgeMessage.endsWith(": ")) {
      expect(bridge.getMessage().startsWith(bridgeMessage), "the bridge's message: " + bridge.getMessage());
    } else {
      expectEquals(bridgeMessage, bridge.getMessage(), "the bridge's message");
    }
    expect(TestPaths.isWindows() || !e.getMessage().contains("DLL"), "a DLL on Linux: " + e.getMessage());
  }

  /** The first 20 bytes of an ELF file: class (1: 32-bit, 2: 64-bit), little-endian, e_type ET_DYN, e_machine. */
  private static byte[] elfHeader(int elfClass, int machine) {
    byte[] h = new byte[64];
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = (byte) elfClass;
    h[5] = 1;
    h[6] = 1;
    h[16] = 3;
    h[18] = (byte) machine;
    h[19] = (byte) (machine >> 8);
    return h;
  }
}
