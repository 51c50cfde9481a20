package talvoric.smartcard.tool;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import talvoric.smartcard.test.FakeLibrary;

/**
 * In a child JVM: the tool against the fake PC/SC library, its results written to the
 * process's standard output as the tool's main writes them, then on standard error the exit
 * status and how many APDUs the fake received: "exit 4 transmits 1".
 *
 * <p>Arguments: the fake library's path, then the tool's arguments (without --lib).
 */
public final class ToolPipeChild {
  private ToolPipeChild() {}

  public static void main(String[] args) {
    FakeLibrary fake = FakeLibrary.pcsc(args[0]).reset();
    String[] toolArgs = new String[args.length + 1];
    toolArgs[0] = "--lib";
    System.arraycopy(args, 0, toolArgs, 1, args.length);
    int status = Main.run(toolArgs, System.in, new FileOutputStream(FileDescriptor.out), System.err);
    System.err.println("exit " + status + " transmits " + fake.get("calls.SCardTransmit"));
    System.exit(status);
  }
}
