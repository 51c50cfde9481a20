package talvoric.smartcard.bench;

/**
 * The benchmark's own natives (bench/floor/): per benchmarked bridge native, the same JNI calls
 * in the same order against the same library and nothing else (the JNI floor), and loops that
 * call the library directly from C (the C floor).
 */
final class Floor {
  private Floor() {}

  static native boolean initPcsc(String pcscLibrary);

  /** Puts a card into the in-process library's reader {@code reader} (0 to 2) or takes it out; false with another library. */
  static native boolean setCardPresent(int reader, boolean present);

  static native byte[] transmit(long card, long protocol, byte[] command);

  static native byte[] status(long card, long[] state, long[] protocol);

  static native String listReaders(long context);

  /** Parts of the transmit floor: the JNI call alone, the class lookup alone, the rest. */
  static native byte[] emptyNative(long card, long protocol, byte[] command);

  static native byte[] findClassOnly(long card, long protocol, byte[] command);

  static native byte[] transmitWithoutFindClass(long card, long protocol, byte[] command);

  /** Sends {@code command} {@code count} times; returns the sum of the response lengths. */
  static native long cTransmitLoop(long card, byte[] command, int count);

  static native long cStatusLoop(long card, int count);

  static native long cListReadersLoop(long context, int count);

  static native boolean initCtApi(String ctapiLibrary);

  static native int ctData(
      int libParamIndex, int ctn, int dad, int sad, int lenc, byte[] command, int maxLenr, byte[] response);

  /** CT_data to the card {@code count} times; returns the sum of the response lengths. */
  static native long cCtDataLoop(int ctn, byte[] command, int count);
}
