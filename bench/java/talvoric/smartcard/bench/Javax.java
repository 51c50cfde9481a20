package talvoric.smartcard.bench;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.util.List;

/**
 * javax.smartcardio, reached without naming its types: the driver is compiled with
 * {@code --release 8}, whose API has no javax.smartcardio. The repeated calls go through
 * static final method handles and {@code invokeExact}, which the JIT compiles into the same
 * virtual call that code naming the types would make.
 */
final class Javax {
  private Javax() {}

  private static final MethodHandle TRANSMIT;
  private static final MethodHandle RESPONSE_BYTES;
  private static final MethodHandle LIST;
  private static final Class<?> COMMAND_APDU;

  static {
    try {
      MethodHandles.Lookup lookup = MethodHandles.publicLookup();
      Class<?> channel = Class.forName("javax.smartcardio.CardChannel");
      Class<?> command = Class.forName("javax.smartcardio.CommandAPDU");
      Class<?> response = Class.forName("javax.smartcardio.ResponseAPDU");
      Class<?> terminals = Class.forName("javax.smartcardio.CardTerminals");
      COMMAND_APDU = command;
      TRANSMIT = lookup.findVirtual(channel, "transmit", MethodType.methodType(response, command))
          .asType(MethodType.methodType(Object.class, Object.class, Object.class));
      RESPONSE_BYTES = lookup.findVirtual(response, "getNr", MethodType.methodType(int.class))
          .asType(MethodType.methodType(int.class, Object.class));
      LIST = lookup.findVirtual(terminals, "list", MethodType.methodType(List.class))
          .asType(MethodType.methodType(List.class, Object.class));
    } catch (ReflectiveOperationException e) {
      throw new ExceptionInInitializerError(e);
    }
  }

  /** One PC/SC terminal factory's terminals, the first terminal's card and its basic channel. */
  static final class Session {
    final Object terminals;
    final Object card;
    final Object channel;
    final String terminalName;

    /** The first terminal's card. */
    Session(String protocol) throws Exception {
      this(protocol, null);
    }

    /** The card in the named terminal, or in the first one when {@code name} is null. */
    Session(String protocol, String name) throws Exception {
      Class<?> factoryClass = Class.forName("javax.smartcardio.TerminalFactory");
      Class<?> terminalsClass = Class.forName("javax.smartcardio.CardTerminals");
      Class<?> terminalClass = Class.forName("javax.smartcardio.CardTerminal");
      Object factory = factoryClass.getMethod("getInstance", String.class, Object.class).invoke(null, "PC/SC", null);
      terminals = factoryClass.getMethod("terminals").invoke(factory);
      Object terminal;
      if (name != null) {
        terminal = terminalsClass.getMethod("getTerminal", String.class).invoke(terminals, name);
        if (terminal == null) throw new IllegalStateException("javax.smartcardio has no terminal " + name);
      } else {
        List<?> list;
        try {
          list = list(terminals);
        } catch (Exception | Error e) {
          throw e;
        } catch (Throwable t) {
          throw new IllegalStateException(t);
        }
        if (list.isEmpty()) throw new IllegalStateException("javax.smartcardio sees no terminal");
        terminal = list.get(0);
      }
      terminalName = (String) terminalClass.getMethod("getName").invoke(terminal);
      card = terminalClass.getMethod("connect", String.class).invoke(terminal, protocol);
      channel = Class.forName("javax.smartcardio.Card").getMethod("getBasicChannel").invoke(card);
    }

    void close() throws Exception {
      Method disconnect = Class.forName("javax.smartcardio.Card").getMethod("disconnect", boolean.class);
      disconnect.invoke(card, false);
    }
  }

  static Object commandApdu(byte[] bytes) throws Exception {
    return COMMAND_APDU.getConstructor(byte[].class).newInstance((Object) bytes);
  }

  static Object transmit(Object channel, Object command) throws Throwable {
    return (Object) TRANSMIT.invokeExact(channel, command);
  }

  /** The whole response, data and status word, as the bridge returns it. */
  static byte[] responseBytes(Object response) throws Exception {
    return (byte[]) Class.forName("javax.smartcardio.ResponseAPDU").getMethod("getBytes").invoke(response);
  }

  static int responseDataLength(Object response) throws Throwable {
    return (int) RESPONSE_BYTES.invokeExact(response);
  }

  static List<?> list(Object terminals) throws Throwable {
    return (List<?>) LIST.invokeExact(terminals);
  }

  static String terminalName(Object terminal) throws Exception {
    return (String) Class.forName("javax.smartcardio.CardTerminal").getMethod("getName").invoke(terminal);
  }
}
