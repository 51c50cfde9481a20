// The native methods of talvoric.smartcard.pcsc.Pcsc. initLib loads a PC/SC library by path
// and binds its entry points into the globals below; every other native method forwards to
// exactly one PC/SC call. A PC/SC failure reaches Java as a java.text.ParseException whose
// error offset is the return code; a failure of the bridge itself as an UnsatisfiedLinkError.
//
// Nothing is cached between calls: each call looks up the exception classes it may need.
// Buffers are fixed-size locals, except the reader-list pair, which comes from the heap.

#include <jni.h>

#include <cstdio>
#include <cstdlib>

#include "dynlib.h"
#include "jni_support.h"
#include "pcsc_platform.h"

using jni_support::clearPending;
using jni_support::findLinkErrorClass;
using jni_support::throwLinkError;
using jni_support::throwNullPointer;
using namespace pcsc_platform;

namespace {

constexpr DWORD kReceiveBufferSize = 2000;
constexpr DWORD kReaderNameBufferSize = 200;
constexpr DWORD kAttributeBufferSize = 2000;
// The most UTF-16 units a Java string can hold (a jsize); the reader list's buffers stay
// within what size_t can count on every build.
constexpr DWORD kMaxReaderListLength = 0x7FFFFFFF;

// The entry points, in the order initLib looks them up. Only initLib writes them.
decltype(&SCardEstablishContext) ESTABLISH_CONTEXT = nullptr;
ListReadersFn LIST_READERS = nullptr;
decltype(&SCardDisconnect) DISCONNECT = nullptr;
ConnectFn CONNECT = nullptr;
#if PCSC_HAS_GET_ATTRIB
decltype(&SCardGetAttrib) GET_ATTRIB = nullptr;
#endif
StatusFn STATUS = nullptr;
decltype(&SCardReconnect) RECONNECT = nullptr;
decltype(&SCardReleaseContext) RELEASE_CONTEXT = nullptr;
decltype(&SCardTransmit) TRANSMIT = nullptr;
decltype(&SCardControl) CONTROL = nullptr;
decltype(&SCardBeginTransaction) BEGIN_TRANSACTION = nullptr;
decltype(&SCardEndTransaction) END_TRANSACTION = nullptr;
const SCARD_IO_REQUEST* TRANSMIT_T0_STRUCT_ADDR = nullptr;
const SCARD_IO_REQUEST* TRANSMIT_T1_STRUCT_ADDR = nullptr;
const SCARD_IO_REQUEST* TRANSMIT_RAW_STRUCT_ADDR = nullptr;

template <typename T>
T lookup(dynlib::Handle module, const char* symbolName) {
  return reinterpret_cast<T>(dynlib::symbol(module, symbolName));
}

// Stores the lookup's result into its global first, null or not, and only then tests it.
template <typename T>
bool bind(JNIEnv* env, jclass linkErrorClass, dynlib::Handle module, const char* symbolName,
          const char* missingMessage, T& global) {
  global = lookup<T>(module, symbolName);
  if (global != nullptr) return true;
  throwLinkError(env, linkErrorClass, missingMessage);
  return false;
}

// An entry point that no successful initLib bound is reported, never called.
template <typename T>
bool isBound(JNIEnv* env, T entryPoint, const char* missingMessage) {
  if (entryPoint != nullptr) return true;
  throwLinkError(env, missingMessage);
  return false;
}

template <typename T>
bool isBound(JNIEnv* env, jclass linkErrorClass, T entryPoint, const char* missingMessage) {
  if (entryPoint != nullptr) return true;
  throwLinkError(env, linkErrorClass, missingMessage);
  return false;
}

// Reports a PC/SC failure as a pending java.text.ParseException(message, code). Leaves an
// exception pending in every case: the ParseException, a link error saying why none could be
// made, or the JVM's own error from a failed class lookup.
void throwException(JNIEnv* env, const char* message, jint code) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return;
  jclass parseExceptionClass = env->FindClass("java/text/ParseException");
  if (parseExceptionClass == nullptr) return;
  jmethodID constructor = env->GetMethodID(parseExceptionClass, "<init>", "(Ljava/lang/String;I)V");
  if (constructor == nullptr) {
    clearPending(env);
    throwLinkError(env, linkErrorClass, "Can't find ParseException(String, int)");
    return;
  }
  jstring jMessage = env->NewStringUTF(message);
  if (jMessage == nullptr) {
    // Without its message the exception cannot be constructed.
    clearPending(env);
    throwLinkError(env, linkErrorClass, "Constructor of ParseException failed");
    return;
  }
  jobject exception = env->NewObject(parseExceptionClass, constructor, jMessage, code);
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionClear();
    throwLinkError(env, linkErrorClass, "Constructor of ParseException failed");
    return;
  }
  if (exception == nullptr) {
    throwLinkError(env, linkErrorClass, "No ParseException created");
    return;
  }
  env->Throw(static_cast<jthrowable>(exception));
}

void throwArrayIndex(JNIEnv* env, const char* message) {
  jni_support::throwNew(env, "java/lang/ArrayIndexOutOfBoundsException", message);
}

// A new Java array of the reported length, never more than the buffer holds, filled once
// from the call's own buffer. Failures are tested through the pending exception.
jbyteArray newByteArrayResult(JNIEnv* env, jclass linkErrorClass, const BYTE* buffer,
                              DWORD reportedLength, DWORD bufferSize, const char* createMessage,
                              const char* copyMessage) {
  const jsize length = static_cast<jsize>(reportedLength < bufferSize ? reportedLength : bufferSize);
  jbyteArray array = env->NewByteArray(length);
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionClear();
    throwLinkError(env, linkErrorClass, createMessage);
    return nullptr;
  }
  env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(buffer));
  if (env->ExceptionOccurred() != nullptr) {
    env->ExceptionClear();
    throwLinkError(env, linkErrorClass, copyMessage);
    return nullptr;
  }
  return array;
}

void writeOutValue(JNIEnv* env, jlongArray array, DWORD value) {
  const jlong widened = outValue(value);
  env->SetLongArrayRegion(array, 0, 1, &widened);
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_initLib(JNIEnv* env, jclass, jstring jPath) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return;
  jclass parseExceptionClass = env->FindClass("java/text/ParseException");
  if (parseExceptionClass == nullptr) return;
  // Later PC/SC failures can only be reported if the constructor is there.
  if (env->GetMethodID(parseExceptionClass, "<init>", "(Ljava/lang/String;I)V") == nullptr) {
    clearPending(env);
    throwLinkError(env, linkErrorClass, "Can't find ParseException(String, int)");
    return;
  }
  if (jPath == nullptr) {
    throwNullPointer(env, "PC/SC library path is null");
    return;
  }
  const char* path = env->GetStringUTFChars(jPath, nullptr);
  if (path == nullptr) {
    clearPending(env);
    throwLinkError(env, linkErrorClass, "No mem for lib name.");
    return;
  }

  // Printed before the load is tried, so a failing path shows too. Not flushed.
  std::printf("\n\ntry to load lib: %s\n\n", path);

  dynlib::Handle loaded = dynlib::load(path);
  if (loaded == nullptr) {
    env->ReleaseStringUTFChars(jPath, path);
    throwLinkError(env, linkErrorClass, "PC/SC lib+ not found");
    return;
  }
  dynlib::Handle module = dynlib::moduleOf(path, loaded);

  ESTABLISH_CONTEXT = lookup<decltype(ESTABLISH_CONTEXT)>(module, "SCardEstablishContext");
  // The remaining lookups need the module only.
  env->ReleaseStringUTFChars(jPath, path);
  if (ESTABLISH_CONTEXT == nullptr) {
    throwLinkError(env, linkErrorClass, "SCardEstablishContext missing in lib");
    return;
  }
  // A missing symbol stops the binding: the globals after it keep what they held.
  if (!bind(env, linkErrorClass, module, kListReadersSymbol, "SCardListReaders missing in lib", LIST_READERS)) return;
  if (!bind(env, linkErrorClass, module, "SCardDisconnect", "SCardDisconnect missing in lib", DISCONNECT)) return;
  if (!bind(env, linkErrorClass, module, kConnectSymbol, "SCardConnect missing in lib", CONNECT)) return;
#if PCSC_HAS_GET_ATTRIB
  if (!bind(env, linkErrorClass, module, "SCardGetAttrib", "SCardGetAttrib missing in lib", GET_ATTRIB)) return;
#endif
  if (!bind(env, linkErrorClass, module, kStatusSymbol, "SCardStatus missing in lib", STATUS)) return;
  if (!bind(env, linkErrorClass, module, "SCardReconnect", "SCardReconnect missing in lib", RECONNECT)) return;
  if (!bind(env, linkErrorClass, module, "SCardReleaseContext", "SCardReleaseContext missing in lib", RELEASE_CONTEXT)) return;
  if (!bind(env, linkErrorClass, module, "SCardTransmit", "SCardTransmit missing in lib", TRANSMIT)) return;
  if (!bind(env, linkErrorClass, module, "SCardControl", "SCardControl missing in lib", CONTROL)) return;
  if (!bind(env, linkErrorClass, module, "SCardBeginTransaction", "SCardBeginTransaction missing in lib", BEGIN_TRANSACTION)) return;
  if (!bind(env, linkErrorClass, module, "SCardEndTransaction", "SCardEndTransaction missing in lib", END_TRANSACTION)) return;
  if (!bind(env, linkErrorClass, module, "g_rgSCardT0Pci", "g_rgSCardT0Pci missing in lib", TRANSMIT_T0_STRUCT_ADDR)) return;
  if (!bind(env, linkErrorClass, module, "g_rgSCardT1Pci", "g_rgSCardT1Pci missing in lib", TRANSMIT_T1_STRUCT_ADDR)) return;
  bind(env, linkErrorClass, module, "g_rgSCardRawPci", "g_rgSCardRawPci missing in lib", TRANSMIT_RAW_STRUCT_ADDR);
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(JNIEnv* env, jclass) {
  if (!isBound(env, ESTABLISH_CONTEXT, "SCardEstablishContext missing in lib")) return 0;
  SCARDCONTEXT context = 0;
  const LONG rv = ESTABLISH_CONTEXT(kScope, nullptr, nullptr, &context);
  if (rv != 0) {
    throwException(env, "SCardEstablishContext+ ", returnCode(rv));
    return 0;
  }
  return fromHandle(context);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardReleaseContext(JNIEnv* env, jclass, jlong jContext) {
  if (!isBound(env, RELEASE_CONTEXT, "SCardReleaseContext missing in lib")) return;
  const LONG rv = RELEASE_CONTEXT(toHandle(jContext));
  if (rv != 0) throwException(env, "SCardReleaseContext+ ", returnCode(rv));
}

JNIEXPORT jstring JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(JNIEnv* env, jclass, jlong jContext) {
  if (!isBound(env, LIST_READERS, "SCardListReaders missing in lib")) return nullptr;
  const SCARDCONTEXT context = toHandle(jContext);

  DWORD queriedLength = 0;
  LONG rv = LIST_READERS(context, nullptr, nullptr, &queriedLength);
  if (rv != 0) {
    throwException(env, "SCardListReaders+ ", returnCode(rv));
    return nullptr;
  }
  // A length no Java string can hold is as hopeless as an allocation that fails.
  if (queriedLength > kMaxReaderListLength) {
    throwException(env, "No mem for readerList", 0);
    return nullptr;
  }
  char* bytes = static_cast<char*>(std::malloc(queriedLength > 0 ? queriedLength : 1));
  if (bytes == nullptr) {
    throwException(env, "No mem for readerList", 0);
    return nullptr;
  }
  DWORD filledLength = queriedLength;
  rv = LIST_READERS(context, nullptr, bytes, &filledLength);
  if (rv != 0) {
    std::free(bytes);
    throwException(env, "SCardListReaders+ ", returnCode(rv));
    return nullptr;
  }
  // Only bytes the library wrote reach Java: a shorter answer (a reader left between the two
  // calls) cuts the string, and no answer reaches past the buffer.
  const DWORD length = filledLength < queriedLength ? filledLength : queriedLength;
  jchar* units = static_cast<jchar*>(std::malloc((length > 0 ? length : 1) * sizeof(jchar)));
  if (units == nullptr) {
    throwException(env, "No mem for readerList", 0);
    std::free(bytes);
    return nullptr;
  }
  // One UTF-16 unit per byte, by sign extension: 0xE4 becomes U+FFE4. No decoding.
  for (DWORD i = 0; i < length; ++i) {
    units[i] = static_cast<jchar>(static_cast<signed char>(bytes[i]));
  }
  std::free(bytes);
  jstring readers = env->NewString(units, static_cast<jsize>(length));
  std::free(units);
  return readers;  // null with the JVM's error pending when the string could not be made
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(JNIEnv* env, jclass, jlong jContext,
                                                                      jstring jReaderName, jlong jShareMode,
                                                                      jlong jPreferredProtocols,
                                                                      jlongArray jActiveProtocol) {
  if (jReaderName == nullptr) {
    throwNullPointer(env, "reader name is null");
    return 0;
  }
  const char* readerName = env->GetStringUTFChars(jReaderName, nullptr);
  if (readerName == nullptr) {
    clearPending(env);
    throwException(env, "No mem for readerName", 0);
    return 0;
  }
  if (!isBound(env, CONNECT, "SCardConnect missing in lib")) {
    env->ReleaseStringUTFChars(jReaderName, readerName);
    return 0;
  }
  // The out-array is checked before connecting: a connection whose handle cannot be
  // reported would stay open with nobody holding it.
  if (jActiveProtocol == nullptr || env->GetArrayLength(jActiveProtocol) < 1) {
    env->ReleaseStringUTFChars(jReaderName, readerName);
    if (jActiveProtocol == nullptr) {
      throwNullPointer(env, "active protocol array is null");
    } else {
      throwArrayIndex(env, "active protocol array is empty");
    }
    return 0;
  }
  SCARDHANDLE card = 0;
  DWORD activeProtocol = 0;
  const LONG rv = CONNECT(toHandle(jContext), readerName, lowDword(jShareMode), lowDword(jPreferredProtocols),
                          &card, &activeProtocol);
  // Released before the result is tested, so that both paths release it.
  env->ReleaseStringUTFChars(jReaderName, readerName);
  if (rv != 0) {
    throwException(env, "SCardConnect+ ", returnCode(rv));
    return 0;
  }
  writeOutValue(env, jActiveProtocol, activeProtocol);
  return fromHandle(card);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardReconnect(JNIEnv* env, jclass, jlong jCard,
                                                                       jlong jShareMode, jlong jPreferredProtocols,
                                                                       jlong jInitialization,
                                                                       jlongArray jActiveProtocol) {
  if (!isBound(env, RECONNECT, "SCardReconnect missing in lib")) return;
  if (jActiveProtocol == nullptr) {
    throwNullPointer(env, "active protocol array is null");
    return;
  }
  DWORD activeProtocol = 0;
  const LONG rv = RECONNECT(toHandle(jCard), lowDword(jShareMode), lowDword(jPreferredProtocols),
                            lowDword(jInitialization), &activeProtocol);
  if (rv != 0) {
    throwException(env, "SCardReconnect+ ", returnCode(rv));
    return;
  }
  writeOutValue(env, jActiveProtocol, activeProtocol);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardDisconnect(JNIEnv* env, jclass, jlong jCard,
                                                                        jlong jDisposition) {
  if (!isBound(env, DISCONNECT, "SCardDisconnect missing in lib")) return;
  const LONG rv = DISCONNECT(toHandle(jCard), lowDword(jDisposition));
  if (rv != 0) throwException(env, "SCardDisconnect+ ", returnCode(rv));
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardBeginTransaction(JNIEnv* env, jclass, jlong jCard) {
  if (!isBound(env, BEGIN_TRANSACTION, "SCardBeginTransaction missing in lib")) return;
  const LONG rv = BEGIN_TRANSACTION(toHandle(jCard));
  if (rv != 0) throwException(env, "SCardBeginTransaction+ ", returnCode(rv));
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardEndTransaction(JNIEnv* env, jclass, jlong jCard,
                                                                            jlong jDisposition) {
  if (!isBound(env, END_TRANSACTION, "SCardEndTransaction missing in lib")) return;
  const LONG rv = END_TRANSACTION(toHandle(jCard), lowDword(jDisposition));
  if (rv != 0) throwException(env, "SCardEndTransaction+ ", returnCode(rv));
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(JNIEnv* env, jclass, jlong jCard,
                                                                            jlong jProtocol,
                                                                            jbyteArray jCommand) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return nullptr;
  if (jCommand == nullptr) {
    throwNullPointer(env, "command is null");
    return nullptr;
  }
  const jsize commandLength = env->GetArrayLength(jCommand);
  jni_support::ReadOnlyBytes command(env, jCommand);
  if (!command) {
    clearPending(env);
    throwLinkError(env, linkErrorClass, "Can't get command elements");
    return nullptr;
  }
  DWORD receivedLength = kReceiveBufferSize;

  if (!isBound(env, linkErrorClass, TRANSMIT, "SCardTransmit missing in lib")) {
    command.release();
    return nullptr;
  }
  // The whole 64-bit value selects the structure: high bits make any value illegal.
  const SCARD_IO_REQUEST* sendPci = nullptr;
  const char* sendPciMissing = nullptr;
  switch (jProtocol) {
    case kT0Protocol:
      sendPci = TRANSMIT_T0_STRUCT_ADDR;
      sendPciMissing = "g_rgSCardT0Pci missing in lib";
      break;
    case kT1Protocol:
      sendPci = TRANSMIT_T1_STRUCT_ADDR;
      sendPciMissing = "g_rgSCardT1Pci missing in lib";
      break;
    case kRawProtocol:
      sendPci = TRANSMIT_RAW_STRUCT_ADDR;
      sendPciMissing = "g_rgSCardRawPci missing in lib";
      break;
    default:
      command.release();
      throwException(env, "SCardTransmit illegal prot", static_cast<jint>(lowDword(jProtocol)));
      return nullptr;
  }
  if (!isBound(env, linkErrorClass, sendPci, sendPciMissing)) {
    command.release();
    return nullptr;
  }

  BYTE received[kReceiveBufferSize];
  const LONG rv = TRANSMIT(toHandle(jCard), sendPci, reinterpret_cast<const BYTE*>(command.get()),
                           static_cast<DWORD>(commandLength), nullptr, received, &receivedLength);
  // Released before the result is tested; JNI_ABORT: the command array is never written.
  command.release();
  if (rv != 0) {
    throwException(env, "SCardTransmit+ ", returnCode(rv));
    return nullptr;
  }
  return newByteArrayResult(env, linkErrorClass, received, receivedLength, sizeof received,
                            "Can't create byte[] for transmit resp", "Can't copy transmit resp to byte[]");
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(JNIEnv* env, jclass, jlong jCard,
                                                                           jlong jControlCode,
                                                                           jbyteArray jCommand) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return nullptr;
  // The command array is not touched before this check.
  if (CONTROL == nullptr) {
    throwLinkError(env, linkErrorClass,
                   "SCardControl(132) cannot be called, because it is missing in the library. "
                   "This is an expected error on MacOS 10.4.");
    return nullptr;
  }
  if (jCommand == nullptr) {
    throwNullPointer(env, "command is null");
    return nullptr;
  }
  const jsize commandLength = env->GetArrayLength(jCommand);
  jni_support::ReadOnlyBytes command(env, jCommand);
  if (!command) {
    clearPending(env);
    throwLinkError(env, linkErrorClass, "Can't get command elements");
    return nullptr;
  }
  BYTE received[kReceiveBufferSize];
  DWORD bytesReturned = 0;
  const LONG rv = CONTROL(toHandle(jCard), lowDword(jControlCode), command.get(), static_cast<DWORD>(commandLength),
                          received, sizeof received, &bytesReturned);
  // Released before the result is tested; JNI_ABORT: the command array is never written.
  command.release();
  if (rv != 0) {
    throwException(env, "SCardControl+ ", returnCode(rv));
    return nullptr;
  }
  return newByteArrayResult(env, linkErrorClass, received, bytesReturned, sizeof received,
                            "Can't create byte[] for control resp", "Can't copy control resp to byte[]");
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(JNIEnv* env, jclass, jlong jCard,
                                                                          jlongArray jState, jlongArray jProtocol) {
  if (!isBound(env, STATUS, "SCardStatus missing in lib")) return nullptr;
  if (jState == nullptr || jProtocol == nullptr) {
    throwNullPointer(env, jState == nullptr ? "state array is null" : "protocol array is null");
    return nullptr;
  }
  char readerName[kReaderNameBufferSize];  // filled by the library, not used
  DWORD readerNameLength = sizeof readerName;
  BYTE atr[kAtrBufferSize];
  DWORD atrLength = sizeof atr;
  DWORD state = 0;
  DWORD protocol = 0;
  const LONG rv = STATUS(toHandle(jCard), readerName, &readerNameLength, &state, &protocol, atr, &atrLength);
  if (rv != 0) {
    throwException(env, "SCardStatus+ ", returnCode(rv));
    return nullptr;
  }
  // The protocol is written before the state; an empty array leaves the JVM's index
  // exception pending, and nothing else is raised.
  writeOutValue(env, jProtocol, protocol);
  if (env->ExceptionOccurred() != nullptr) return nullptr;
  writeOutValue(env, jState, state);
  if (env->ExceptionOccurred() != nullptr) return nullptr;

  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return nullptr;
  return newByteArrayResult(env, linkErrorClass, atr, atrLength, sizeof atr, "Can't create byte[] for ATR",
                            "Can't copy ATR to byte[]");
}

#if PCSC_HAS_GET_ATTRIB
JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardGetAttrib(JNIEnv* env, jclass, jlong jCard,
                                                                             jlong jAttrId) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass == nullptr) return nullptr;
  if (!isBound(env, linkErrorClass, GET_ATTRIB, "SCardGetAttrib missing in lib")) return nullptr;
  BYTE attribute[kAttributeBufferSize];
  DWORD attributeLength = sizeof attribute;
  const LONG rv = GET_ATTRIB(toHandle(jCard), lowDword(jAttrId), attribute, &attributeLength);
  if (rv != 0) {
    throwException(env, "SCardGetAttrib+ ", returnCode(rv));
    return nullptr;
  }
  return newByteArrayResult(env, linkErrorClass, attribute, attributeLength, sizeof attribute,
                            "Can't create byte[] for attrib", "Can't copy attrib to byte[]");
}
#endif

}  // extern "C"
