package talvoric.smartcard.pcsc;

import java.util.HashMap;
import java.util.Map;

/**
 * Names and short meanings of the PC/SC return codes, for messages: the one table that the
 * {@code javax.smartcardio} provider and the command-line tool both name codes from.
 *
 * <p>A code arrives from the bridge as the {@link java.text.ParseException#getErrorOffset()
 * error offset} of its {@code ParseException}, a Java {@code int}: 0x8010000C is -2146435060.
 *
 * <p>Thread-safe: the table is filled once and only read.
 */
public final class PcscCodes {
  private static final Map<Integer, String[]> CODES = new HashMap<Integer, String[]>();
  // "function code" -> what the code means when that function returns it.
  private static final Map<String, String> MEANINGS_BY_FUNCTION = new HashMap<String, String>();

  private static void code(int value, String name, String meaning) {
    CODES.put(value, new String[] {name, meaning});
  }

  private static void meaning(String function, int value, String meaning) {
    MEANINGS_BY_FUNCTION.put(function + " " + value, meaning);
  }

  static {
    code(0x00000000, "SCARD_S_SUCCESS", "no error");
    code(0x80100001, "SCARD_F_INTERNAL_ERROR", "an internal consistency check failed");
    code(0x80100002, "SCARD_E_CANCELLED", "the action was cancelled by SCardCancel");
    code(0x80100003, "SCARD_E_INVALID_HANDLE", "the handle is not valid");
    code(0x80100004, "SCARD_E_INVALID_PARAMETER", "a parameter cannot be interpreted");
    code(0x80100005, "SCARD_E_INVALID_TARGET", "the registry startup information is missing or not valid");
    code(0x80100006, "SCARD_E_NO_MEMORY", "not enough memory for the command");
    code(0x80100007, "SCARD_F_WAITED_TOO_LONG", "an internal timer expired");
    code(0x80100008, "SCARD_E_INSUFFICIENT_BUFFER", "the receive buffer is too small for the answer");
    code(0x80100009, "SCARD_E_UNKNOWN_READER", "no reader of this name");
    code(0x8010000A, "SCARD_E_TIMEOUT", "the timeout expired");
    code(0x8010000B, "SCARD_E_SHARING_VIOLATION", "other connections to the card stand in the way");
    code(0x8010000C, "SCARD_E_NO_SMARTCARD", "no card in the reader");
    code(0x8010000D, "SCARD_E_UNKNOWN_CARD", "the card name is not known");
    code(0x8010000E, "SCARD_E_CANT_DISPOSE", "the card cannot be disposed of as asked");
    code(0x8010000F, "SCARD_E_PROTO_MISMATCH", "the card does not speak the requested protocols");
    code(0x80100010, "SCARD_E_NOT_READY", "the reader or the card is not ready");
    code(0x80100011, "SCARD_E_INVALID_VALUE", "a parameter value cannot be interpreted");
    code(0x80100012, "SCARD_E_SYSTEM_CANCELLED", "the system cancelled the action");
    code(0x80100013, "SCARD_F_COMM_ERROR", "an internal communication error");
    code(0x80100014, "SCARD_F_UNKNOWN_ERROR", "an internal error of unknown source");
    code(0x80100015, "SCARD_E_INVALID_ATR", "the ATR from the registry is not valid");
    code(0x80100016, "SCARD_E_NOT_TRANSACTED", "no transaction to end");
    code(0x80100017, "SCARD_E_READER_UNAVAILABLE", "the reader is not available");
    code(0x80100018, "SCARD_P_SHUTDOWN", "aborted because the service is shutting down");
    code(0x80100019, "SCARD_E_PCI_TOO_SMALL", "the receive protocol control structure is too small");
    code(0x8010001A, "SCARD_E_READER_UNSUPPORTED", "the reader driver does not meet the minimal requirements");
    code(0x8010001B, "SCARD_E_DUPLICATE_READER", "the reader driver gave no unique reader name");
    code(0x8010001C, "SCARD_E_CARD_UNSUPPORTED", "the card does not meet the minimal requirements");
    code(0x8010001D, "SCARD_E_NO_SERVICE", "the PC/SC service is not running");
    code(0x8010001E, "SCARD_E_SERVICE_STOPPED", "the PC/SC service has shut down");
    code(0x80100020, "SCARD_E_ICC_INSTALLATION", "no primary provider for the card");
    code(0x80100021, "SCARD_E_ICC_CREATEORDER", "this order of object creation is not supported");
    code(0x80100022, "SCARD_E_UNSUPPORTED_FEATURE", "the card does not support this feature");
    code(0x80100023, "SCARD_E_DIR_NOT_FOUND", "no such directory on the card");
    code(0x80100024, "SCARD_E_FILE_NOT_FOUND", "no such file on the card");
    code(0x80100025, "SCARD_E_NO_DIR", "the path is not a directory on the card");
    code(0x80100026, "SCARD_E_NO_FILE", "the path is not a file on the card");
    code(0x80100027, "SCARD_E_NO_ACCESS", "access to the file is denied");
    code(0x80100028, "SCARD_E_WRITE_TOO_MANY", "the card has not enough memory for the data");
    code(0x80100029, "SCARD_E_BAD_SEEK", "the file pointer of the card cannot be set");
    code(0x8010002A, "SCARD_E_INVALID_CHV", "the PIN is not correct");
    code(0x8010002B, "SCARD_E_UNKNOWN_RES_MNG", "a layered component returned an unknown code");
    code(0x8010002C, "SCARD_E_NO_SUCH_CERTIFICATE", "no such certificate");
    code(0x8010002D, "SCARD_E_CERTIFICATE_UNAVAILABLE", "the certificate cannot be obtained");
    code(0x8010002E, "SCARD_E_NO_READERS_AVAILABLE", "no reader is available");
    code(0x8010002F, "SCARD_E_COMM_DATA_LOST", "communication with the card failed; try again");
    code(0x80100030, "SCARD_E_NO_KEY_CONTAINER", "no such key container on the card");
    code(0x80100031, "SCARD_E_SERVER_TOO_BUSY", "the PC/SC service is too busy");
    code(0x80100032, "SCARD_E_PIN_CACHE_EXPIRED", "the PIN cache has expired");
    code(0x80100033, "SCARD_E_NO_PIN_CACHE", "the PIN cannot be cached");
    code(0x80100034, "SCARD_E_READ_ONLY_CARD", "the card is read-only");
    code(0x80100065, "SCARD_W_UNSUPPORTED_CARD", "the reader cannot talk to the card (ATR conflict)");
    code(0x80100066, "SCARD_W_UNRESPONSIVE_CARD", "the card does not answer a reset");
    code(0x80100067, "SCARD_W_UNPOWERED_CARD", "the card has no power");
    code(0x80100068, "SCARD_W_RESET_CARD", "the card has been reset");
    code(0x80100069, "SCARD_W_REMOVED_CARD", "the card has been removed");
    code(0x8010006A, "SCARD_W_SECURITY_VIOLATION", "access denied by a security violation");
    code(0x8010006B, "SCARD_W_WRONG_CHV", "the wrong PIN was presented");
    code(0x8010006C, "SCARD_W_CHV_BLOCKED", "the PIN is blocked");
    code(0x8010006D, "SCARD_W_EOF", "the end of the card file has been reached");
    code(0x8010006E, "SCARD_W_CANCELLED_BY_USER", "the user cancelled");
    code(0x8010006F, "SCARD_W_CARD_NOT_AUTHENTICATED", "no PIN was presented to the card");
    code(0x80100070, "SCARD_W_CACHE_ITEM_NOT_FOUND", "the item is not in the cache");
    code(0x80100071, "SCARD_W_CACHE_ITEM_STALE", "the cached item is stale");
    code(0x80100072, "SCARD_W_CACHE_ITEM_TOO_BIG", "the item is too big for the cache");
    // Windows passes some Win32 codes through from reader drivers.
    code(0x00000001, "ERROR_INVALID_FUNCTION", "the reader does not support this function");
    code(0x00000006, "ERROR_INVALID_HANDLE", "the handle is not valid");
    code(0x00000032, "ERROR_NOT_SUPPORTED", "the request is not supported");
    code(0x00000057, "ERROR_INVALID_PARAMETER", "a parameter is not valid");
    code(0x0000007A, "ERROR_INSUFFICIENT_BUFFER", "the buffer is too small");

    // pcsc-lite returns some codes from calls they were not named for: a reader driver's
    // failure in an exchange comes back as SCARD_E_NOT_TRANSACTED.
    meaning("SCardTransmit", 0x80100016, "the card or the reader stopped answering");
    meaning("SCardControl", 0x80100016, "the reader stopped answering or refused the control code");
    meaning("SCardTransmit", 0x80100008,
        "the response is longer than the 65538 bytes received, or the command too long");
    meaning("SCardControl", 0x80100008, "the reply is longer than the 65538 bytes received");
  }

  private PcscCodes() {}

  private static final boolean WINDOWS = PcscPlatform.current().isWindows();

  /**
   * The code's name and value, {@code "SCARD_E_NO_SMARTCARD (0x8010000C)"}; {@code "unknown
   * PC/SC code (0x...)"} for a code the table lacks. Named as the running platform's PC/SC
   * library names it: 0x8010001F is pcsc-lite's {@code SCARD_E_UNSUPPORTED_FEATURE} and
   * WinSCard's {@code SCARD_E_UNEXPECTED}.
   *
   * @param code the PC/SC return code, as a {@code ParseException}'s error offset carries it
   * @return the name and the value in hexadecimal
   */
  public static String format(int code) {
    return format(code, WINDOWS);
  }

  /**
   * As {@link #format(int)}, followed by a colon and the code's meaning: {@code
   * "SCARD_E_NO_SMARTCARD (0x8010000C): no card in the reader"}; just the {@code format} for a
   * code the table lacks.
   *
   * @param code the PC/SC return code, as a {@code ParseException}'s error offset carries it
   * @return the name, the value in hexadecimal and the meaning
   */
  public static String describe(int code) {
    return describe(code, WINDOWS);
  }

  /**
   * As {@link #describe(int)}, with the meaning the code has when {@code function} (a PC/SC
   * function's name, {@code "SCardTransmit"}) returns it: from {@code SCardTransmit},
   * SCARD_E_NOT_TRANSACTED means that the card or the reader stopped answering.
   *
   * @param function the PC/SC function that returned the code
   * @param code the PC/SC return code, as a {@code ParseException}'s error offset carries it
   * @return the name, the value in hexadecimal and the meaning for that function
   */
  public static String describe(String function, int code) {
    return describe(function, code, WINDOWS);
  }

  static String describe(String function, int code, boolean windows) {
    String meaning = MEANINGS_BY_FUNCTION.get(function + " " + code);
    return meaning == null ? describe(code, windows) : format(code, windows) + ": " + meaning;
  }

  static String format(int code, boolean windows) {
    String[] entry = entry(code, windows);
    String hex = String.format("0x%08X", code);
    return entry == null ? "unknown PC/SC code (" + hex + ")" : entry[0] + " (" + hex + ")";
  }

  static String describe(int code, boolean windows) {
    String[] entry = entry(code, windows);
    return entry == null ? format(code, windows) : format(code, windows) + ": " + entry[1];
  }

  private static String[] entry(int code, boolean windows) {
    if (code == 0x8010001F) {
      return windows
          ? new String[] {"SCARD_E_UNEXPECTED", "an unexpected card error"}
          : new String[] {"SCARD_E_UNSUPPORTED_FEATURE", "the feature is not supported"};
    }
    return CODES.get(code);
  }
}
