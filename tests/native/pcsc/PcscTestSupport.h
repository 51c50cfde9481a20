// What the PC/SC bridge's native tests share: the natives (PcscImpl.cpp is compiled into each
// test program), the build's own values, the fake PC/SC library opened by the same path the
// bridge loads, and the checks every case makes of the fake JVM.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FakeJni.h"

extern "C" {
void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_initLib(JNIEnv*, jclass, jstring);
jlong JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(JNIEnv*, jclass);
void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardReleaseContext(JNIEnv*, jclass, jlong);
jstring JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(JNIEnv*, jclass, jlong);
jlong JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(JNIEnv*, jclass, jlong, jstring, jlong, jlong,
                                                             jlongArray);
void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardReconnect(JNIEnv*, jclass, jlong, jlong, jlong, jlong,
                                                              jlongArray);
void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardDisconnect(JNIEnv*, jclass, jlong, jlong);
void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardBeginTransaction(JNIEnv*, jclass, jlong);
void JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardEndTransaction(JNIEnv*, jclass, jlong, jlong);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(JNIEnv*, jclass, jlong, jlong, jbyteArray);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(JNIEnv*, jclass, jlong, jlong, jbyteArray);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(JNIEnv*, jclass, jlong, jlongArray, jlongArray);
#if defined(_WIN32)
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_Pcsc_SCardGetAttrib(JNIEnv*, jclass, jlong, jlong);
#endif

jint JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_bind(JNIEnv*, jclass, jstring);
jlong JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(JNIEnv*, jclass);
void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_releaseContext(JNIEnv*, jclass, jlong);
jobjectArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_listReaders(JNIEnv*, jclass, jlong);
jlong JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_connect(JNIEnv*, jclass, jlong, jstring, jint, jint, jintArray);
jint JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_reconnect(JNIEnv*, jclass, jlong, jint, jint, jint);
void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(JNIEnv*, jclass, jlong, jint);
void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_beginTransaction(JNIEnv*, jclass, jlong);
void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_endTransaction(JNIEnv*, jclass, jlong, jint);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_status(JNIEnv*, jclass, jlong, jintArray);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_transmit(JNIEnv*, jclass, jlong, jint, jbyteArray, jint);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_control(JNIEnv*, jclass, jlong, jint, jbyteArray, jint);
jbyteArray JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(JNIEnv*, jclass, jlong, jint);
jboolean JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(JNIEnv*, jclass, jlong, jint, jobjectArray,
                                                                        jintArray, jintArray, jobjectArray);
void JNICALL Java_talvoric_smartcard_pcsc_PcscCalls_cancel(JNIEnv*, jclass, jlong);
}

namespace pcsc_test {

constexpr const char* kLinkError = "java/lang/UnsatisfiedLinkError";
constexpr const char* kParseException = "java/text/ParseException";
constexpr const char* kNullPointer = "java/lang/NullPointerException";
constexpr const char* kIndexOutOfBounds = "java/lang/ArrayIndexOutOfBoundsException";
constexpr const char* kNoClassDef = "java/lang/NoClassDefFoundError";
constexpr const char* kOutOfMemory = "java/lang/OutOfMemoryError";

// The values in which this build differs from the others.
struct Target {
  const char* name;
  bool windows;
  bool wideHandles;      // handles cross whole; else the low 32 bits go in
  bool signExtends;      // a 32-bit handle comes back sign-extended (else zero-extended)
  std::int64_t scope;    // dwScope of SCardEstablishContext
  jlong rawProtocol;     // the protocol value that selects g_rgSCardRawPci
  jlong foreignRaw;      // the other platforms' raw value, illegal here
  std::int64_t atrBufferSize;
};

#if defined(_WIN64)
constexpr Target kTarget{"windows-x86_64", true, true, false, 0, 0x10000, 4, 32};
#elif defined(_WIN32)
constexpr Target kTarget{"windows-x86", true, false, false, 0, 0x10000, 4, 32};
#elif defined(__x86_64__)
constexpr Target kTarget{"linux-x86_64", false, true, false, 2, 4, 0x10000, 33};
#elif defined(__i386__)
constexpr Target kTarget{"linux-i386", false, false, true, 2, 4, 0x10000, 33};
#elif defined(__aarch64__)
constexpr Target kTarget{"linux-arm64", false, true, false, 2, 4, 0x10000, 33};
#else
#error "no test values for this target"
#endif

// A fake PC/SC library file: "" for the full library, "other" for its second copy,
// "no_<Symbol>" for the variant that lacks that symbol.
std::string fakePcscPath(const std::string& variant);
// A path that no library is loaded from.
std::string missingLibraryPath();

// The control interface of one fake PC/SC library file. It opens the file by the path the
// bridge's initLib is given, so both reach the same loaded library.
class FakePcsc {
 public:
  explicit FakePcsc(const std::string& variant);
  // A copy of the fake library elsewhere, by its path (slashes as the build gives them).
  struct AtPath {
    std::string path;
  };
  explicit FakePcsc(const AtPath& file);
  ~FakePcsc();
  FakePcsc(const FakePcsc&) = delete;
  FakePcsc& operator=(const FakePcsc&) = delete;

  bool ok() const { return set_ != nullptr && get_ != nullptr && setBytes_ != nullptr && getBytes_ != nullptr; }
  const std::string& path() const { return path_; }
  void reset() const { reset_(); }
  void set(const char* key, std::int64_t value) const;
  std::int64_t get(const char* key) const;
  void setBytes(const char* key, const std::vector<std::uint8_t>& bytes) const;
  std::vector<std::uint8_t> bytes(const char* key) const;

 private:
  std::string path_;
  void* module_ = nullptr;
  int (*set_)(const char*, std::int64_t) = nullptr;
  std::int64_t (*get_)(const char*) = nullptr;
  int (*setBytes_)(const char*, const std::uint8_t*, std::int32_t) = nullptr;
  std::int32_t (*getBytes_)(const char*, std::uint8_t*, std::int32_t) = nullptr;
  void (*reset_)() = nullptr;
};

// Binds the bridge to the library at path through a JVM of its own; the exception initLib
// left pending, or "" when it succeeded.
std::string bindLibrary(const std::string& path);

// What a native leaves in the fake JVM: the class of the pending exception (nullptr: none),
// its message (nullptr: the JVM's own, not compared) and, for a ParseException, its code.
struct Outcome {
  const char* exceptionClass = nullptr;
  const char* message = nullptr;
  jint errorOffset = 0;
};

inline Outcome answered() { return {}; }
inline Outcome linkError(const char* message) { return {kLinkError, message, 0}; }
inline Outcome parseException(const char* message, jint code) { return {kParseException, message, code}; }
inline Outcome jvmError(const char* exceptionClass) { return {exceptionClass, nullptr, 0}; }

// The pending exception matches, and the native returned its zero value exactly when one is
// pending.
void expectOutcome(const fakejni::Jvm& jvm, const Outcome& expected, bool zeroResult);

// What holds after every call of a native, whatever its outcome: no JNI misuse (a call while
// an exception is pending included), every borrow given back exactly once, byte elements only
// ever released with JNI_ABORT, and exactly commandCopies byte arrays copied in with
// GetByteArrayRegion (none from the bridge, whose commands are borrowed; one per library
// transmit from PcscCalls.transmit, which copies its command out).
void expectJniDiscipline(const fakejni::Jvm& jvm, int commandCopies = 0);

// A PC/SC code the fake library is scripted to return, and what Java receives of it.
constexpr std::int64_t kRemovedCard = 0x80100069;
constexpr jint kRemovedCardCode = static_cast<jint>(-2146434967);

}  // namespace pcsc_test
