package talvoric.smartcard.reliability;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.StandardCopyOption;
import java.util.Arrays;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;
import talvoric.smartcard.ctapi.CtApi;
import talvoric.smartcard.test.FakeLibrary;
import talvoric.smartcard.test.TestPaths;

/**
 * Eight threads call CT-API {@code data} at once, each through a slot of its own. Each slot holds
 * its own copy of the fake CT-API library file (a copy is a library of its own to the loader,
 * with its own scripted answer and records), so every thread's answer is its own: a response
 * length and bytes no other slot gives, and a write-back into the command that names the
 * thread. Each call is checked in full: the reported length, the copy count (the smallest of
 * the reported length, maxLenr and the array's length), the bytes past it untouched, the
 * write-back in the command and the rest of the command as it was. Afterwards every copy must
 * have received exactly its own thread's calls.
 */
class CtApiThreadsTest {
  static final int THREADS = 8;
  static final int CALLS = 20000;
  static final int COMMAND_LENGTH = 16;
  static final int RESPONSE_ARRAY = 512;
  static final byte UNTOUCHED = 0x5A;
  /** Below, at and above the answers' lengths and the response array's. */
  static final int[] MAX_LENRS = {Integer.MIN_VALUE, -1, 0, 1, 100, 300, 307, 400, 512, 600, Integer.MAX_VALUE};

  /** Thread t's answer: 300 + 40 t bytes, so that the longest ones exceed the response array. */
  static byte[] answer(int thread) {
    byte[] bytes = new byte[300 + 40 * thread];
    for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) (thread * 13 + i * 5 + 1);
    return bytes;
  }

  static byte[] writeBack(int thread) {
    return new byte[] {(byte) (0xC0 | thread), (byte) thread, (byte) ~thread, 0x55};
  }

  static byte[] command(int thread, int call) {
    byte[] bytes = new byte[COMMAND_LENGTH];
    for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) (call * 3 + i + thread * 17);
    return bytes;
  }

  /** A copy of the fake CT-API library per thread, in this run's work directory. */
  static String copyOfFake(int thread) throws Exception {
    File original = new File(TestPaths.fakeCtapi(""));
    File dir = new File(TestPaths.require("talvoric.test.work"), "reliability-ctapi");
    dir.mkdirs();
    String name = original.getName();
    int dot = name.lastIndexOf('.');
    File copy = new File(dir, name.substring(0, dot) + "_slot" + thread + name.substring(dot));
    Files.copy(original.toPath(), copy.toPath(), StandardCopyOption.REPLACE_EXISTING);
    return copy.getAbsolutePath();
  }

  @Test
  void eightThreadsCallDataThroughTheirOwnSlotsAndEachGetsItsOwnAnswers() throws Exception {
    CtApi.loadBridge();
    final FakeLibrary[] fakes = new FakeLibrary[THREADS];
    final int[] slots = new int[THREADS];
    Arrays.fill(slots, -1);
    Workers.Result result;
    try {
      // initLib runs on one thread only: the slot table is not synchronised.
      for (int t = 0; t < THREADS; t++) {
        String path = copyOfFake(t);
        fakes[t] = FakeLibrary.ctapi(path).reset();
        fakes[t].setBytes("out.response", answer(t)).setBytes("out.command", writeBack(t));
        slots[t] = CtApi.initLib(path);
      }
      result = Workers.run("CT-API data, one copy of the fake library per slot", "calls", THREADS, CALLS,
          (int thread, int calls, AtomicLong done) -> {
            int slot = slots[thread];
            byte[] answer = answer(thread);
            byte[] writeBack = writeBack(thread);
            if (CtApi.init(slot, thread, 1) != 0) throw new AssertionError("init");
            for (int call = 0; call < calls; call++) {
              int lenc = 1 + call % COMMAND_LENGTH;
              int maxLenr = MAX_LENRS[call % MAX_LENRS.length];
              byte[] command = command(thread, call);
              byte[] want = command.clone();
              System.arraycopy(writeBack, 0, want, 0, Math.min(lenc, writeBack.length));
              byte[] response = new byte[RESPONSE_ARRAY];
              Arrays.fill(response, UNTOUCHED);
              int reported = CtApi.data(slot, thread, 0x10 + thread, 2, lenc, command, maxLenr, response);
              if (reported != answer.length) {
                throw new AssertionError("call " + call + ": reported " + reported + ", want " + answer.length);
              }
              int copied = Math.max(0, Math.min(Math.min(answer.length, maxLenr), RESPONSE_ARRAY));
              for (int i = 0; i < RESPONSE_ARRAY; i++) {
                byte expected = i < copied ? answer[i] : UNTOUCHED;
                if (response[i] != expected) {
                  throw new AssertionError("call " + call + " (maxLenr " + maxLenr + "): response[" + i + "] "
                      + response[i] + ", want " + expected);
                }
              }
              if (!Arrays.equals(want, command)) {
                throw new AssertionError("call " + call + " (lenc " + lenc + "): command " + Arrays.toString(command)
                    + ", want " + Arrays.toString(want));
              }
              done.incrementAndGet();
            }
            if (CtApi.close(slot, thread) != 0) throw new AssertionError("close");
          });
    } finally {
      for (int slot : slots) {
        if (slot >= 0) CtApi.unloadLib(slot);
      }
    }

    assertTrue(result.failures.isEmpty(), String.join("\n", result.failures));
    assertEquals((long) THREADS * CALLS, result.total());
    for (int t = 0; t < THREADS; t++) {
      assertEquals(CALLS, fakes[t].get("calls.CT_data"), "calls that reached copy " + t);
      assertEquals(t, fakes[t].get("in.ctn"), "terminal number copy " + t + " last received");
      assertEquals(0x10 + t, fakes[t].get("in.dad"), "destination address copy " + t + " last received");
    }
  }
}
