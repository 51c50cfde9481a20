// The native methods of talvoric.smartcard.pcsc.PcscCalls: the PC/SC calls of the provider and
// the tool. They live in the PC/SC bridge's library beside Pcsc's natives but share none of
// their state: bind loads the PC/SC library and binds its entry points into the globals
// below, prints nothing, and leaves Pcsc's globals alone.
//
// What the calls need of Java (ParseException's class and constructor, String's class) is
// taken once, by the first bind, as global references, so that no call looks anything up on
// its way; only the rare paths that raise an argument or link error look up their class.
// Buffers live on the stack for the usual sizes and on the heap, for the call only, beyond
// them. Reader names cross as UTF-16: decoded from and encoded to UTF-8 here with pcsc-lite,
// passed as they are to WinSCard's W entry points.

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jni_support.h"
#include "pcsc_platform.h"
#include "utf8.h"

using jni_support::throwNullPointer;
using namespace pcsc_platform;

namespace {

// 65 536 data bytes and the status word: the most one answer of an extended-length command
// holds. pcsc-lite takes receive areas up to 65 548 bytes.
constexpr jint kMaxReceive = 65538;
// 8 192 data bytes and the status word live on the stack; a larger area on the heap.
constexpr std::size_t kStackReceive = 8194;
// A transmitted command of up to this many bytes is copied to the stack (every short command,
// and extended ones with up to 8 185 data bytes); a longer one to the heap for the call.
constexpr std::size_t kStackCommand = 8194;
// The reader list (bytes with pcsc-lite, units with WinSCard) and an attribute, on the stack
// up to these sizes; a library that needs more is asked for its size and given that.
constexpr std::size_t kStackReaderList = 2048;
constexpr std::size_t kStackAttribute = 1024;
// Reader states and the names of one status-change call, on the stack up to these counts.
constexpr std::size_t kStackReaders = 16;
constexpr std::size_t kStackNameUnits = 256;
constexpr std::size_t kStackNamePool = 1024;
// The most elements a reader list or an attribute may take: what a Java array holds.
constexpr DWORD kMaxSized = 0x7FFFFFFF;
// A bind failure's message is cut at this many units.
constexpr std::size_t kMessageUnits = 2048;

constexpr jint kHasGetStatusChange = 1;
constexpr jint kHasCancel = 2;
constexpr jint kHasGetAttrib = 4;

constexpr std::uint32_t kInsufficientBuffer = 0x80100008;  // SCARD_E_INSUFFICIENT_BUFFER
constexpr std::uint32_t kTimeout = 0x8010000A;             // SCARD_E_TIMEOUT
constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;  // SCARD_E_NO_READERS_AVAILABLE

// The entry points of the bound library. Only bind writes them, all at once; the last three
// are null where the library lacks them.
struct EntryPoints {
  decltype(&SCardEstablishContext) establishContext;
  decltype(&SCardReleaseContext) releaseContext;
  CallsListReadersFn listReaders;
  CallsConnectFn connect;
  decltype(&SCardReconnect) reconnect;
  decltype(&SCardDisconnect) disconnect;
  decltype(&SCardBeginTransaction) beginTransaction;
  decltype(&SCardEndTransaction) endTransaction;
  CallsStatusFn status;
  decltype(&SCardTransmit) transmit;
  decltype(&SCardControl) control;
  CallsGetStatusChangeFn getStatusChange;
  decltype(&SCardCancel) cancel;
  decltype(&SCardGetAttrib) getAttrib;
};
EntryPoints BOUND = {};

// Global references, taken by the first bind and kept: the classes are the JVM's own and
// never unloaded. PARSE_EXCEPTION is set last and says that all three are there.
jclass PARSE_EXCEPTION = nullptr;
jmethodID PARSE_EXCEPTION_INIT = nullptr;
jclass STRING = nullptr;

// A buffer of Count elements on the stack, or of more on the heap for the buffer's life.
template <typename T, std::size_t Count>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() { std::free(heap_); }

  // Room for count elements; false when the heap has none (the buffer is then unusable).
  bool reserve(std::size_t count) {
    std::free(heap_);
    heap_ = nullptr;
    data_ = stack_;
    capacity_ = Count;
    if (count <= Count) return true;
    if (count > SIZE_MAX / sizeof(T)) return false;
    heap_ = static_cast<T*>(std::malloc(count * sizeof(T)));
    if (heap_ == nullptr) return false;
    data_ = heap_;
    capacity_ = count;
    return true;
  }

  T* get() { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  T stack_[Count];
  T* heap_ = nullptr;
  T* data_ = stack_;
  std::size_t capacity_ = Count;
};

// --- Reporting.

// A PC/SC failure as ParseException(function, code), through the references bind took. A
// failed allocation leaves the JVM's own error pending instead.
void throwParseException(JNIEnv* env, const char* function, LONG rv) {
  jstring message = env->NewStringUTF(function);
  if (message == nullptr) return;
  jobject exception = env->NewObject(PARSE_EXCEPTION, PARSE_EXCEPTION_INIT, message, returnCode(rv));
  if (exception != nullptr) {
    env->Throw(static_cast<jthrowable>(exception));
  } else if (!env->ExceptionCheck()) {
    jni_support::throwNew(env, "java/lang/OutOfMemoryError", "ParseException not created");
  }
}

void throwIllegalArgument(JNIEnv* env, const char* message) {
  jni_support::throwNew(env, "java/lang/IllegalArgumentException", message);
}

void throwOutOfMemory(JNIEnv* env, const char* message) {
  jni_support::throwNew(env, "java/lang/OutOfMemoryError", message);
}

// An entry point that is null: nothing bound yet, or an optional call the library lacks.
template <typename T>
bool callable(JNIEnv* env, T entryPoint, const char* missingMessage) {
  if (entryPoint != nullptr) return true;
  jni_support::throwLinkError(env, BOUND.establishContext == nullptr
                                       ? "no PC/SC library is bound: PcscCalls.bind comes first"
                                       : missingMessage);
  return false;
}

// A message in UTF-16, cut at kMessageUnits, for bind's link errors.
class Message {
 public:
  Message& ascii(const char* text) {
    for (; *text != '\0'; ++text) unit(static_cast<unsigned char>(*text));
    return *this;
  }
  Message& units(const jchar* text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) unit(text[i]);
    return *this;
  }
  Message& utf8(const char* text) {
    const std::size_t room = kMessageUnits - length_;
    std::size_t count = std::strlen(text);
    if (count > room) count = room;  // a decoded unit per byte at most
    length_ += utf8::decode(reinterpret_cast<const unsigned char*>(text), count, units_ + length_);
    return *this;
  }

  // Raises UnsatisfiedLinkError with the message; a failure on the way leaves its own error.
  void throwLinkError(JNIEnv* env) const {
    jclass linkError = jni_support::findLinkErrorClass(env);
    if (linkError == nullptr) return;
    jmethodID init = env->GetMethodID(linkError, "<init>", "(Ljava/lang/String;)V");
    if (init == nullptr) return;
    jstring message = env->NewString(units_, static_cast<jsize>(length_));
    if (message == nullptr) return;
    jobject error = env->NewObject(linkError, init, message);
    if (error != nullptr) env->Throw(static_cast<jthrowable>(error));
  }

 private:
  void unit(jchar u) {
    if (length_ < kMessageUnits) units_[length_++] = u;
  }
  jchar units_[kMessageUnits];
  std::size_t length_ = 0;
};

// --- Java values in and out.

// A Java string's units, on the stack up to Count; false with an exception pending.
template <std::size_t Count>
bool readUnits(JNIEnv* env, jstring string, Scratch<jchar, Count>& units, std::size_t* length) {
  const jsize n = env->GetStringLength(string);
  if (!units.reserve(static_cast<std::size_t>(n) + 1)) {
    throwOutOfMemory(env, "no memory for a string's characters");
    return false;
  }
  env->GetStringRegion(string, 0, n, units.get());
  if (env->ExceptionCheck()) return false;
  *length = static_cast<std::size_t>(n);
  return true;
}

// A name or path must not end early inside the library: U+0000 has no place in it.
bool holdsNul(const jchar* units, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (units[i] == 0) return true;
  }
  return false;
}

// The longest native form of a string of length units, its terminator included.
std::uint64_t nativeSize(std::size_t length) {
  return PCSC_NAMES_ARE_UTF16 ? std::uint64_t{length} + 1 : std::uint64_t{length} * utf8::kMaxBytesPerUnit + 1;
}

// Writes the native form of units, NUL-terminated, into out (nativeSize(length) elements);
// returns the elements written, the terminator included.
std::size_t toNative(const jchar* units, std::size_t length, NameChar* out) {
#if PCSC_NAMES_ARE_UTF16
  std::memcpy(out, units, length * sizeof(jchar));
  out[length] = 0;
  return length + 1;
#else
  const std::size_t bytes = utf8::encode(units, length, reinterpret_cast<unsigned char*>(out));
  out[bytes] = '\0';
  return bytes + 1;
#endif
}

// One name or path as the library takes it, NUL-terminated. False with an exception pending:
// U+0000 in it (IllegalArgumentException with refusal), or no memory.
class NativeString {
 public:
  bool set(JNIEnv* env, jstring string, const char* refusal) {
    std::size_t length = 0;
    if (!readUnits(env, string, units_, &length)) return false;
    if (holdsNul(units_.get(), length)) {
      throwIllegalArgument(env, refusal);
      return false;
    }
    const std::uint64_t size = nativeSize(length);
    if (size > SIZE_MAX || !native_.reserve(static_cast<std::size_t>(size))) {
      throwOutOfMemory(env, "no memory for a string's characters");
      return false;
    }
    toNative(units_.get(), length, native_.get());
    units_length_ = length;
    return true;
  }
  const NameChar* get() { return native_.get(); }
  const jchar* units() { return units_.get(); }
  std::size_t length() const { return units_length_; }

 private:
  Scratch<jchar, kStackNameUnits> units_;
  Scratch<NameChar, PCSC_NAMES_ARE_UTF16 ? kStackNameUnits : kStackNameUnits * 3> native_;
  std::size_t units_length_ = 0;
};

// A new byte[] of the first length bytes of buffer; null with the JVM's error pending.
jbyteArray newBytes(JNIEnv* env, const BYTE* buffer, std::size_t length) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(buffer));
  return env->ExceptionCheck() ? nullptr : array;
}

// An out-array must be there and long enough before the library is called.
bool checkOutArray(JNIEnv* env, jarray array, jsize length, const char* nullMessage, const char* shortMessage) {
  if (array == nullptr) {
    throwNullPointer(env, nullMessage);
    return false;
  }
  if (env->GetArrayLength(array) < length) {
    throwIllegalArgument(env, shortMessage);
    return false;
  }
  return true;
}

// Calls fill(buffer, offered, &length) with the stack buffer; when the library asks for more
// (SCARD_E_INSUFFICIENT_BUFFER, or a length above what it was offered), asks query(&length)
// for the size and fills a buffer of that size once more. On success *filled is the length
// reported, never more than was offered.
template <typename T, std::size_t Count, typename Fill, typename Query>
LONG callSized(Scratch<T, Count>& buffer, Fill fill, Query query, std::size_t* filled, bool* noMemory) {
  *noMemory = false;
  DWORD offered = static_cast<DWORD>(Count);
  DWORD length = offered;
  LONG rv = fill(buffer.get(), offered, &length);
  if (static_cast<std::uint32_t>(rv) == kInsufficientBuffer || (rv == 0 && length > offered)) {
    rv = query(&length);
    if (rv != 0) return rv;
    // What no Java array or string could hold is not allocated.
    if (length > kMaxSized || !buffer.reserve(length)) {
      *noMemory = true;
      return 0;
    }
    offered = length;
    rv = fill(buffer.get(), offered, &length);
  }
  if (rv == 0) *filled = length < offered ? length : offered;
  return rv;
}

// --- Binding.

// Takes the global references once; false with an exception pending.
bool takeReferences(JNIEnv* env) {
  if (PARSE_EXCEPTION != nullptr) return true;
  jclass parseException = env->FindClass("java/text/ParseException");
  if (parseException == nullptr) return false;
  jmethodID init = env->GetMethodID(parseException, "<init>", "(Ljava/lang/String;I)V");
  if (init == nullptr) return false;
  jclass string = env->FindClass("java/lang/String");
  if (string == nullptr) return false;
  jclass parseExceptionRef = static_cast<jclass>(env->NewGlobalRef(parseException));
  jclass stringRef = static_cast<jclass>(env->NewGlobalRef(string));
  if (parseExceptionRef == nullptr || stringRef == nullptr) {
    if (parseExceptionRef != nullptr) env->DeleteGlobalRef(parseExceptionRef);
    if (stringRef != nullptr) env->DeleteGlobalRef(stringRef);
    throwOutOfMemory(env, "no global reference for PcscCalls");
    return false;
  }
  PARSE_EXCEPTION_INIT = init;
  STRING = stringRef;
  PARSE_EXCEPTION = parseExceptionRef;
  return true;
}

template <typename T>
void require(LibraryHandle module, const char* symbolName, T& entryPoint, const char*& missing) {
  if (missing != nullptr) return;
  entryPoint = reinterpret_cast<T>(librarySymbol(module, symbolName));
  if (entryPoint == nullptr) missing = symbolName;
}

template <typename T>
void optional(LibraryHandle module, const char* symbolName, T& entryPoint) {
  entryPoint = reinterpret_cast<T>(librarySymbol(module, symbolName));
}

// Why the loader refused the library: dlerror()'s text, or the Windows error's.
void appendLoaderReason(Message& message) {
#if defined(_WIN32)
  const DWORD error = GetLastError();
  WCHAR text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                sizeof text / sizeof text[0], nullptr);
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) --length;
  char code[32];
  std::snprintf(code, sizeof code, "%swindows error %lu", length > 0 ? " (" : "", static_cast<unsigned long>(error));
  message.units(reinterpret_cast<const jchar*>(text), length).ascii(code).ascii(length > 0 ? ")" : "");
#else
  const char* reason = dlerror();
  message.utf8(reason != nullptr ? reason : "the loader gave no reason");
#endif
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_bind(JNIEnv* env, jclass, jstring jPath) {
  if (!takeReferences(env)) return 0;
  if (jPath == nullptr) {
    throwNullPointer(env, "PC/SC library path is null");
    return 0;
  }
  NativeString path;
  if (!path.set(env, jPath, "the PC/SC library's path holds U+0000")) return 0;
  LibraryHandle module = loadLibrary(path.get());
  if (module == nullptr) {
    Message message;
    message.ascii("cannot load the PC/SC library ").units(path.units(), path.length()).ascii(": ");
    appendLoaderReason(message);
    message.throwLinkError(env);
    return 0;
  }

  // Nothing is stored before every required entry point is found: a failed bind leaves the
  // entry points bound before as they were.
  EntryPoints found = {};
  const char* missing = nullptr;
  require(module, "SCardEstablishContext", found.establishContext, missing);
  require(module, "SCardReleaseContext", found.releaseContext, missing);
  require(module, kCallsListReadersSymbol, found.listReaders, missing);
  require(module, kCallsConnectSymbol, found.connect, missing);
  require(module, "SCardReconnect", found.reconnect, missing);
  require(module, "SCardDisconnect", found.disconnect, missing);
  require(module, "SCardBeginTransaction", found.beginTransaction, missing);
  require(module, "SCardEndTransaction", found.endTransaction, missing);
  require(module, kCallsStatusSymbol, found.status, missing);
  require(module, "SCardTransmit", found.transmit, missing);
  require(module, "SCardControl", found.control, missing);
  if (missing != nullptr) {
    unloadLibrary(module);
    Message message;
    message.ascii(missing).ascii(" missing in the PC/SC library ").units(path.units(), path.length());
    message.throwLinkError(env);
    return 0;
  }
  optional(module, kCallsGetStatusChangeSymbol, found.getStatusChange);
  optional(module, "SCardCancel", found.cancel);
  optional(module, "SCardGetAttrib", found.getAttrib);
  BOUND = found;
  return (found.getStatusChange != nullptr ? kHasGetStatusChange : 0) | (found.cancel != nullptr ? kHasCancel : 0) |
         (found.getAttrib != nullptr ? kHasGetAttrib : 0);
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(JNIEnv* env, jclass) {
  if (!callable(env, BOUND.establishContext, "SCardEstablishContext missing")) return 0;
  SCARDCONTEXT context = 0;
  const LONG rv = BOUND.establishContext(kScope, nullptr, nullptr, &context);
  if (rv != 0) {
    throwParseException(env, "SCardEstablishContext", rv);
    return 0;
  }
  return fromHandle(context);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_releaseContext(JNIEnv* env, jclass, jlong jContext) {
  if (!callable(env, BOUND.releaseContext, "SCardReleaseContext missing")) return;
  const LONG rv = BOUND.releaseContext(toHandle(jContext));
  if (rv != 0) throwParseException(env, "SCardReleaseContext", rv);
}

JNIEXPORT jobjectArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_listReaders(JNIEnv* env, jclass,
                                                                                  jlong jContext) {
  if (!callable(env, BOUND.listReaders, "SCardListReaders missing")) return nullptr;
  const SCARDCONTEXT context = toHandle(jContext);
  Scratch<NameChar, kStackReaderList> list;
  std::size_t filled = 0;
  bool noMemory = false;
  const LONG rv = callSized(
      list, [&](NameChar* buffer, DWORD capacity, DWORD* length) {
        *length = capacity;
        return BOUND.listReaders(context, nullptr, buffer, length);
      },
      [&](DWORD* length) { return BOUND.listReaders(context, nullptr, nullptr, length); }, &filled, &noMemory);
  if (noMemory) {
    throwOutOfMemory(env, "no memory for the reader list");
    return nullptr;
  }
  const bool none = static_cast<std::uint32_t>(rv) == kNoReadersAvailable;
  if (rv != 0 && !none) {
    throwParseException(env, "SCardListReaders", rv);
    return nullptr;
  }
  if (none) filled = 0;

  // The names up to the first empty one (the list's end) or the end of what was filled.
  const NameChar* names = list.get();
  jsize count = 0;
  std::size_t longest = 0;
  for (std::size_t at = 0; at < filled && names[at] != 0;) {
    std::size_t length = 0;
    while (at + length < filled && names[at + length] != 0) ++length;
    ++count;
    if (length > longest) longest = length;
    at += length + 1;
  }
  jobjectArray readers = env->NewObjectArray(count, STRING, nullptr);
  if (readers == nullptr) return nullptr;
#if !PCSC_NAMES_ARE_UTF16
  Scratch<jchar, kStackReaderList> units;
  if (!units.reserve(longest)) {
    throwOutOfMemory(env, "no memory for a reader name");
    return nullptr;
  }
#endif
  std::size_t at = 0;
  for (jsize i = 0; i < count; ++i) {
    std::size_t length = 0;
    while (at + length < filled && names[at + length] != 0) ++length;
#if PCSC_NAMES_ARE_UTF16
    jstring name = env->NewString(reinterpret_cast<const jchar*>(names + at), static_cast<jsize>(length));
#else
    const std::size_t decoded = utf8::decode(reinterpret_cast<const unsigned char*>(names + at), length, units.get());
    jstring name = env->NewString(units.get(), static_cast<jsize>(decoded));
#endif
    if (name == nullptr) return nullptr;
    env->SetObjectArrayElement(readers, i, name);
    env->DeleteLocalRef(name);
    if (env->ExceptionCheck()) return nullptr;
    at += length + 1;
  }
  return readers;
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_connect(JNIEnv* env, jclass, jlong jContext,
                                                                      jstring jReader, jint jShareMode,
                                                                      jint jPreferredProtocols,
                                                                      jintArray jActiveProtocol) {
  if (!callable(env, BOUND.connect, "SCardConnect missing")) return 0;
  if (jReader == nullptr) {
    throwNullPointer(env, "reader name is null");
    return 0;
  }
  // Checked before connecting: a connection whose handle cannot be reported would stay open
  // with nobody holding it.
  if (!checkOutArray(env, jActiveProtocol, 1, "active protocol array is null", "active protocol array is empty")) {
    return 0;
  }
  NativeString reader;
  if (!reader.set(env, jReader, "the reader name holds U+0000")) return 0;
  SCARDHANDLE card = 0;
  DWORD activeProtocol = 0;
  const LONG rv = BOUND.connect(toHandle(jContext), reader.get(), fromJint(jShareMode), fromJint(jPreferredProtocols),
                                &card, &activeProtocol);
  if (rv != 0) {
    throwParseException(env, "SCardConnect", rv);
    return 0;
  }
  const jint protocol = toJint(activeProtocol);
  env->SetIntArrayRegion(jActiveProtocol, 0, 1, &protocol);
  return env->ExceptionCheck() ? 0 : fromHandle(card);
}

JNIEXPORT jint JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_reconnect(JNIEnv* env, jclass, jlong jCard,
                                                                       jint jShareMode, jint jPreferredProtocols,
                                                                       jint jInitialization) {
  if (!callable(env, BOUND.reconnect, "SCardReconnect missing")) return 0;
  DWORD activeProtocol = 0;
  const LONG rv = BOUND.reconnect(toHandle(jCard), fromJint(jShareMode), fromJint(jPreferredProtocols),
                                  fromJint(jInitialization), &activeProtocol);
  if (rv != 0) {
    throwParseException(env, "SCardReconnect", rv);
    return 0;
  }
  return toJint(activeProtocol);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(JNIEnv* env, jclass, jlong jCard,
                                                                        jint jDisposition) {
  if (!callable(env, BOUND.disconnect, "SCardDisconnect missing")) return;
  const LONG rv = BOUND.disconnect(toHandle(jCard), fromJint(jDisposition));
  if (rv != 0) throwParseException(env, "SCardDisconnect", rv);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_beginTransaction(JNIEnv* env, jclass, jlong jCard) {
  if (!callable(env, BOUND.beginTransaction, "SCardBeginTransaction missing")) return;
  const LONG rv = BOUND.beginTransaction(toHandle(jCard));
  if (rv != 0) throwParseException(env, "SCardBeginTransaction", rv);
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_endTransaction(JNIEnv* env, jclass, jlong jCard,
                                                                            jint jDisposition) {
  if (!callable(env, BOUND.endTransaction, "SCardEndTransaction missing")) return;
  const LONG rv = BOUND.endTransaction(toHandle(jCard), fromJint(jDisposition));
  if (rv != 0) throwParseException(env, "SCardEndTransaction", rv);
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_status(JNIEnv* env, jclass, jlong jCard,
                                                                          jintArray jStateAndProtocol) {
  if (!callable(env, BOUND.status, "SCardStatus missing")) return nullptr;
  if (!checkOutArray(env, jStateAndProtocol, 2, "state and protocol array is null",
                     "state and protocol array has fewer than two elements")) {
    return nullptr;
  }
  // The reader's name is not asked for: only its length comes back, whatever it is.
  DWORD nameLength = 0;
  DWORD state = 0;
  DWORD protocol = 0;
  BYTE atr[kCallsAtrBufferSize];
  DWORD atrLength = sizeof atr;
  const LONG rv = BOUND.status(toHandle(jCard), nullptr, &nameLength, &state, &protocol, atr, &atrLength);
  if (rv != 0) {
    throwParseException(env, "SCardStatus", rv);
    return nullptr;
  }
  jbyteArray result = newBytes(env, atr, atrLength < sizeof atr ? atrLength : sizeof atr);
  if (result == nullptr) return nullptr;
  const jint values[2] = {toJint(state), toJint(protocol)};
  env->SetIntArrayRegion(jStateAndProtocol, 0, 2, values);
  return env->ExceptionCheck() ? nullptr : result;
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_transmit(JNIEnv* env, jclass, jlong jCard,
                                                                            jint jProtocol, jbyteArray jCommand,
                                                                            jint jReceiveSize) {
  if (!callable(env, BOUND.transmit, "SCardTransmit missing")) return nullptr;
  if (jCommand == nullptr) {
    throwNullPointer(env, "command is null");
    return nullptr;
  }
  if (jReceiveSize < 2 || jReceiveSize > kMaxReceive) {
    throwIllegalArgument(env, "receive size outside 2 to 65538");
    return nullptr;
  }
  Scratch<BYTE, kStackReceive> received;
  if (!received.reserve(static_cast<std::size_t>(jReceiveSize))) {
    throwOutOfMemory(env, "no memory for the receive area");
    return nullptr;
  }
  // The send PCI of the connection's protocol, made here: any protocol value reaches the
  // library, which answers for it.
  SCARD_IO_REQUEST sendPci;
  sendPci.dwProtocol = fromJint(jProtocol);
  sendPci.cbPciLength = sizeof sendPci;
  // The command is copied out of its array, which is never written: one JNI call, where a
  // borrow (GetByteArrayElements) costs two and a JVM heap block of its own per call.
  const jsize commandLength = env->GetArrayLength(jCommand);
  Scratch<BYTE, kStackCommand> command;
  if (!command.reserve(static_cast<std::size_t>(commandLength))) {
    throwOutOfMemory(env, "no memory for the command");
    return nullptr;
  }
  // The whole array, its length just read: the region is always in bounds, so the copy raises
  // nothing and needs no exception test.
  env->GetByteArrayRegion(jCommand, 0, commandLength, reinterpret_cast<jbyte*>(command.get()));
  DWORD receivedLength = static_cast<DWORD>(jReceiveSize);
  const LONG rv = BOUND.transmit(toHandle(jCard), &sendPci, command.get(), static_cast<DWORD>(commandLength),
                                 nullptr, received.get(), &receivedLength);
  if (rv != 0) {
    throwParseException(env, "SCardTransmit", rv);
    return nullptr;
  }
  const std::size_t offered = static_cast<std::size_t>(jReceiveSize);
  return newBytes(env, received.get(), receivedLength < offered ? receivedLength : offered);
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_control(JNIEnv* env, jclass, jlong jCard,
                                                                           jint jControlCode, jbyteArray jCommand,
                                                                           jint jReceiveSize) {
  if (!callable(env, BOUND.control, "SCardControl missing")) return nullptr;
  if (jCommand == nullptr) {
    throwNullPointer(env, "command is null");
    return nullptr;
  }
  if (jReceiveSize < 0 || jReceiveSize > kMaxReceive) {
    throwIllegalArgument(env, "receive size outside 0 to 65538");
    return nullptr;
  }
  Scratch<BYTE, kStackReceive> received;
  if (!received.reserve(static_cast<std::size_t>(jReceiveSize))) {
    throwOutOfMemory(env, "no memory for the receive area");
    return nullptr;
  }
  const jsize commandLength = env->GetArrayLength(jCommand);
  jni_support::ReadOnlyBytes command(env, jCommand);
  if (!command) return nullptr;
  DWORD bytesReturned = 0;
  const LONG rv = BOUND.control(toHandle(jCard), fromJint(jControlCode), command.get(),
                                static_cast<DWORD>(commandLength), received.get(), static_cast<DWORD>(jReceiveSize),
                                &bytesReturned);
  // Released before the result is tested; JNI_ABORT: the command array is never written.
  command.release();
  if (rv != 0) {
    throwParseException(env, "SCardControl", rv);
    return nullptr;
  }
  const std::size_t offered = static_cast<std::size_t>(jReceiveSize);
  return newBytes(env, received.get(), bytesReturned < offered ? bytesReturned : offered);
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(JNIEnv* env, jclass, jlong jCard,
                                                                             jint jAttribute) {
  if (!callable(env, BOUND.getAttrib, "SCardGetAttrib is not in the bound PC/SC library")) return nullptr;
  const SCARDHANDLE card = toHandle(jCard);
  const DWORD attribute = fromJint(jAttribute);
  Scratch<BYTE, kStackAttribute> value;
  std::size_t filled = 0;
  bool noMemory = false;
  const LONG rv = callSized(
      value, [&](BYTE* buffer, DWORD capacity, DWORD* length) {
        *length = capacity;
        return BOUND.getAttrib(card, attribute, buffer, length);
      },
      [&](DWORD* length) {
        *length = 0;
        return BOUND.getAttrib(card, attribute, nullptr, length);
      },
      &filled, &noMemory);
  if (noMemory) {
    throwOutOfMemory(env, "no memory for the attribute");
    return nullptr;
  }
  if (rv != 0) {
    throwParseException(env, "SCardGetAttrib", rv);
    return nullptr;
  }
  return newBytes(env, value.get(), filled);
}

JNIEXPORT jboolean JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
    JNIEnv* env, jclass, jlong jContext, jint jTimeout, jobjectArray jReaders, jintArray jCurrentStates,
    jintArray jEventStates, jobjectArray jAtrs) {
  if (!callable(env, BOUND.getStatusChange, "SCardGetStatusChange is not in the bound PC/SC library")) {
    return JNI_FALSE;
  }
  if (jReaders == nullptr) {
    throwNullPointer(env, "reader array is null");
    return JNI_FALSE;
  }
  const jsize count = env->GetArrayLength(jReaders);
  if (!checkOutArray(env, jCurrentStates, count, "current state array is null",
                     "current state array is shorter than the reader array") ||
      !checkOutArray(env, jEventStates, count, "event state array is null",
                     "event state array is shorter than the reader array")) {
    return JNI_FALSE;
  }
  if (jAtrs != nullptr && env->GetArrayLength(jAtrs) < count) {
    throwIllegalArgument(env, "ATR array is shorter than the reader array");
    return JNI_FALSE;
  }
  const std::size_t n = static_cast<std::size_t>(count);
  Scratch<ReaderState, kStackReaders> states;
  Scratch<jint, kStackReaders> values;
  if (!states.reserve(n) || !values.reserve(n)) {
    throwOutOfMemory(env, "no memory for the reader states");
    return JNI_FALSE;
  }
  env->GetIntArrayRegion(jCurrentStates, 0, count, values.get());
  if (env->ExceptionCheck()) return JNI_FALSE;

  // The names' native forms side by side in one pool, sized in a first pass.
  std::uint64_t poolSize = 0;
  std::size_t longest = 0;
  for (jsize i = 0; i < count; ++i) {
    jstring name = static_cast<jstring>(env->GetObjectArrayElement(jReaders, i));
    if (name == nullptr) {
      if (!env->ExceptionCheck()) throwNullPointer(env, "a reader name is null");
      return JNI_FALSE;
    }
    const std::size_t length = static_cast<std::size_t>(env->GetStringLength(name));
    env->DeleteLocalRef(name);
    poolSize += nativeSize(length);
    if (length > longest) longest = length;
  }
  Scratch<NameChar, kStackNamePool> pool;
  Scratch<jchar, kStackNameUnits> units;
  if (poolSize > SIZE_MAX || !pool.reserve(static_cast<std::size_t>(poolSize)) || !units.reserve(longest)) {
    throwOutOfMemory(env, "no memory for the reader names");
    return JNI_FALSE;
  }
  std::size_t used = 0;
  for (jsize i = 0; i < count; ++i) {
    jstring name = static_cast<jstring>(env->GetObjectArrayElement(jReaders, i));
    if (name == nullptr) {
      if (!env->ExceptionCheck()) throwNullPointer(env, "a reader name is null");
      return JNI_FALSE;
    }
    // No longer than in the first pass: Java strings do not change.
    const std::size_t length = static_cast<std::size_t>(env->GetStringLength(name));
    env->GetStringRegion(name, 0, static_cast<jsize>(length), units.get());
    env->DeleteLocalRef(name);
    if (env->ExceptionCheck()) return JNI_FALSE;
    if (holdsNul(units.get(), length)) {
      throwIllegalArgument(env, "a reader name holds U+0000");
      return JNI_FALSE;
    }
    ReaderState& state = states.get()[i];
    std::memset(&state, 0, sizeof state);
    state.szReader = pool.get() + used;
    state.dwCurrentState = fromJint(values.get()[i]);
    used += toNative(units.get(), length, pool.get() + used);
  }

  const LONG rv = BOUND.getStatusChange(toHandle(jContext), fromJint(jTimeout), states.get(), static_cast<DWORD>(n));
  if (static_cast<std::uint32_t>(rv) == kTimeout) return JNI_FALSE;
  if (rv != 0) {
    throwParseException(env, "SCardGetStatusChange", rv);
    return JNI_FALSE;
  }
  // The ATRs first, the event states last: they are written only when everything else was.
  for (jsize i = 0; jAtrs != nullptr && i < count; ++i) {
    const ReaderState& state = states.get()[i];
    const DWORD atrLength = state.cbAtr < sizeof state.rgbAtr ? state.cbAtr : sizeof state.rgbAtr;
    jbyteArray atr = newBytes(env, state.rgbAtr, atrLength);
    if (atr == nullptr) return JNI_FALSE;
    env->SetObjectArrayElement(jAtrs, i, atr);
    env->DeleteLocalRef(atr);
    if (env->ExceptionCheck()) return JNI_FALSE;
  }
  for (std::size_t i = 0; i < n; ++i) values.get()[i] = toJint(states.get()[i].dwEventState);
  env->SetIntArrayRegion(jEventStates, 0, count, values.get());
  return env->ExceptionCheck() ? JNI_FALSE : JNI_TRUE;
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_cancel(JNIEnv* env, jclass, jlong jContext) {
  if (!callable(env, BOUND.cancel, "SCardCancel is not in the bound PC/SC library")) return;
  const LONG rv = BOUND.cancel(toHandle(jContext));
  if (rv != 0) throwParseException(env, "SCardCancel", rv);
}

}  // extern "C"
