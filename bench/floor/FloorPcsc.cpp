// The JNI floor of the PC/SC rows: for each benchmarked native of the bridge, the smallest
// native method that makes the same JNI calls in the same order and the same library call
// with the same buffers, against the same in-process library, and nothing else (no argument
// checks, no error paths). The difference between the bridge and this is what the bridge adds.
//
// The C floor: loops that call the library directly, many times per native call, so that
// Java's clock around one call divided by the count is the library's own cost.

#include <dlfcn.h>
#include <jni.h>
#include <winscard.h>

#include <cstdlib>

namespace {

// The bridge's own sizes, so that the library sees the same calls.
constexpr DWORD kReceiveBufferSize = 2000;
constexpr DWORD kReaderNameBufferSize = 200;
constexpr DWORD kAtrBufferSize = 33;
// The C floor's reader-list buffer: the in-process list is far shorter.
constexpr DWORD kListBufferSize = 4096;

decltype(&SCardTransmit) TRANSMIT = nullptr;
decltype(&SCardStatus) STATUS = nullptr;
decltype(&SCardListReaders) LIST_READERS = nullptr;
const SCARD_IO_REQUEST* T1_PCI = nullptr;
// The in-process library's card-presence control; null with any other library.
void (*SET_CARD_PRESENT)(int, int) = nullptr;

template <typename T>
bool bind(void* module, const char* name, T& slot) {
  slot = reinterpret_cast<T>(dlsym(module, name));
  return slot != nullptr;
}

}  // namespace

extern "C" {

// Binds the same entry points the bridge binds, from the same file. False when one is missing.
JNIEXPORT jboolean JNICALL Java_talvoric_smartcard_bench_Floor_initPcsc(JNIEnv* env, jclass, jstring jPath) {
  const char* path = env->GetStringUTFChars(jPath, nullptr);
  if (path == nullptr) return JNI_FALSE;
  void* module = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  env->ReleaseStringUTFChars(jPath, path);
  if (module == nullptr) return JNI_FALSE;
  const bool ok = bind(module, "SCardTransmit", TRANSMIT) && bind(module, "SCardStatus", STATUS) &&
                  bind(module, "SCardListReaders", LIST_READERS) && bind(module, "g_rgSCardT1Pci", T1_PCI);
  bind(module, "InprocSetCardPresent", SET_CARD_PRESENT);
  return ok ? JNI_TRUE : JNI_FALSE;
}

// Puts a card into the in-process library's reader `reader` or takes it out; false when the
// bound library has no such control.
JNIEXPORT jboolean JNICALL Java_talvoric_smartcard_bench_Floor_setCardPresent(JNIEnv*, jclass, jint reader,
                                                                             jboolean present) {
  if (SET_CARD_PRESENT == nullptr) return JNI_FALSE;
  SET_CARD_PRESENT(reader, present ? 1 : 0);
  return JNI_TRUE;
}

// Transmit: FindClass, GetArrayLength, GetByteArrayElements, the call, Release (JNI_ABORT),
// NewByteArray, ExceptionOccurred, SetByteArrayRegion, ExceptionOccurred.
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_bench_Floor_transmit(JNIEnv* env, jclass, jlong jCard, jlong,
                                                                         jbyteArray jCommand) {
  env->FindClass("java/lang/UnsatisfiedLinkError");
  const jsize commandLength = env->GetArrayLength(jCommand);
  jbyte* command = env->GetByteArrayElements(jCommand, nullptr);
  BYTE received[kReceiveBufferSize];
  DWORD receivedLength = kReceiveBufferSize;
  TRANSMIT(static_cast<SCARDHANDLE>(jCard), T1_PCI, reinterpret_cast<const BYTE*>(command),
           static_cast<DWORD>(commandLength), nullptr, received, &receivedLength);
  env->ReleaseByteArrayElements(jCommand, command, JNI_ABORT);
  const jsize length = static_cast<jsize>(receivedLength);
  jbyteArray array = env->NewByteArray(length);
  env->ExceptionOccurred();
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(received));
  env->ExceptionOccurred();
  return array;
}

// Status: the call, SetLongArrayRegion (protocol), ExceptionOccurred, SetLongArrayRegion
// (state), ExceptionOccurred, FindClass, NewByteArray, ExceptionOccurred, SetByteArrayRegion,
// ExceptionOccurred.
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_bench_Floor_status(JNIEnv* env, jclass, jlong jCard,
                                                                       jlongArray jState, jlongArray jProtocol) {
  char readerName[kReaderNameBufferSize];
  DWORD readerNameLength = sizeof readerName;
  BYTE atr[kAtrBufferSize];
  DWORD atrLength = sizeof atr;
  DWORD state = 0;
  DWORD protocol = 0;
  STATUS(static_cast<SCARDHANDLE>(jCard), readerName, &readerNameLength, &state, &protocol, atr, &atrLength);
  const jlong protocolValue = static_cast<jlong>(protocol);
  env->SetLongArrayRegion(jProtocol, 0, 1, &protocolValue);
  env->ExceptionOccurred();
  const jlong stateValue = static_cast<jlong>(state);
  env->SetLongArrayRegion(jState, 0, 1, &stateValue);
  env->ExceptionOccurred();
  env->FindClass("java/lang/UnsatisfiedLinkError");
  const jsize length = static_cast<jsize>(atrLength);
  jbyteArray array = env->NewByteArray(length);
  env->ExceptionOccurred();
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(atr));
  env->ExceptionOccurred();
  return array;
}

// Reader list: the length query, one heap buffer, the fill, a second heap buffer, one UTF-16
// unit per byte by sign extension, NewString, both freed.
JNIEXPORT jstring JNICALL Java_talvoric_smartcard_bench_Floor_listReaders(JNIEnv* env, jclass, jlong jContext) {
  const SCARDCONTEXT context = static_cast<SCARDCONTEXT>(jContext);
  DWORD length = 0;
  LIST_READERS(context, nullptr, nullptr, &length);
  char* bytes = static_cast<char*>(std::malloc(length));
  LIST_READERS(context, nullptr, bytes, &length);
  jchar* units = static_cast<jchar*>(std::malloc(length * sizeof(jchar)));
  for (DWORD i = 0; i < length; ++i) units[i] = static_cast<jchar>(static_cast<signed char>(bytes[i]));
  std::free(bytes);
  jstring readers = env->NewString(units, static_cast<jsize>(length));
  std::free(units);
  return readers;
}

// --- Parts of the transmit floor, to show where its time goes: the JNI call alone, the class
// lookup alone, and the transmit floor without the class lookup.

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_bench_Floor_emptyNative(JNIEnv*, jclass, jlong, jlong,
                                                                            jbyteArray) {
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_bench_Floor_findClassOnly(JNIEnv* env, jclass, jlong, jlong,
                                                                              jbyteArray) {
  env->FindClass("java/lang/UnsatisfiedLinkError");
  return nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_bench_Floor_transmitWithoutFindClass(JNIEnv* env, jclass,
                                                                                         jlong jCard, jlong,
                                                                                         jbyteArray jCommand) {
  const jsize commandLength = env->GetArrayLength(jCommand);
  jbyte* command = env->GetByteArrayElements(jCommand, nullptr);
  BYTE received[kReceiveBufferSize];
  DWORD receivedLength = kReceiveBufferSize;
  TRANSMIT(static_cast<SCARDHANDLE>(jCard), T1_PCI, reinterpret_cast<const BYTE*>(command),
           static_cast<DWORD>(commandLength), nullptr, received, &receivedLength);
  env->ReleaseByteArrayElements(jCommand, command, JNI_ABORT);
  const jsize length = static_cast<jsize>(receivedLength);
  jbyteArray array = env->NewByteArray(length);
  env->ExceptionOccurred();
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(received));
  env->ExceptionOccurred();
  return array;
}

// --- The C floor: the library alone, `count` times. The result keeps the loop from being
// optimised away and lets Java check the answers.

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_bench_Floor_cTransmitLoop(JNIEnv* env, jclass, jlong jCard,
                                                                         jbyteArray jCommand, jint count) {
  BYTE command[kReceiveBufferSize];
  const jsize commandLength = env->GetArrayLength(jCommand);
  env->GetByteArrayRegion(jCommand, 0, commandLength, reinterpret_cast<jbyte*>(command));
  jlong total = 0;
  for (jint i = 0; i < count; ++i) {
    BYTE received[kReceiveBufferSize];
    DWORD receivedLength = kReceiveBufferSize;
    TRANSMIT(static_cast<SCARDHANDLE>(jCard), T1_PCI, command, static_cast<DWORD>(commandLength), nullptr, received,
             &receivedLength);
    total += static_cast<jlong>(receivedLength);
  }
  return total;
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_bench_Floor_cStatusLoop(JNIEnv*, jclass, jlong jCard, jint count) {
  jlong total = 0;
  for (jint i = 0; i < count; ++i) {
    char readerName[kReaderNameBufferSize];
    DWORD readerNameLength = sizeof readerName;
    BYTE atr[kAtrBufferSize];
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    DWORD protocol = 0;
    STATUS(static_cast<SCARDHANDLE>(jCard), readerName, &readerNameLength, &state, &protocol, atr, &atrLength);
    total += static_cast<jlong>(atrLength);
  }
  return total;
}

// The two calls into a fixed buffer: the library's part of a reader list.
JNIEXPORT jlong JNICALL Java_talvoric_smartcard_bench_Floor_cListReadersLoop(JNIEnv*, jclass, jlong jContext,
                                                                            jint count) {
  const SCARDCONTEXT context = static_cast<SCARDCONTEXT>(jContext);
  jlong total = 0;
  for (jint i = 0; i < count; ++i) {
    char bytes[kListBufferSize];
    DWORD length = 0;
    LIST_READERS(context, nullptr, nullptr, &length);
    LIST_READERS(context, nullptr, bytes, &length);
    total += static_cast<jlong>(length);
  }
  return total;
}

}  // extern "C"
