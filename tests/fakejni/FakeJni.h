// A fake JVM behind a real JNIEnv* for native unit tests and fuzz targets. The code under test
// calls it through env->Foo(...) as it would call HotSpot; the test then asks what happened.
//
//   fakejni::Jvm jvm;
//   JNIEnv* env = jvm.env();
//   jbyteArray command = jvm.newByteArray({0x00, 0xA4, 0x04, 0x00});
//   jvm.failNth(fakejni::Fn::NewByteArray, 1);            // first NewByteArray: OutOfMemoryError
//   Java_..._SCardTransmit(env, nullptr, card, 2, command);
//   const fakejni::ExceptionInfo* e = jvm.pendingException();
//   EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
//
// What it models, as HotSpot does:
//  - a heap of classes, strings (UTF-16), byte[], int[], long[], object arrays and throwables
//    behind opaque handles; handles are never addresses, so nothing can read through them;
//  - method IDs and global references to classes as a JVM keeps them: the process's, valid in
//    every Jvm and across reset() (a global reference until DeleteGlobalRef); a global
//    reference to any other object is that object's local handle;
//  - FindClass knows the java/lang and java/text classes below (defineClass adds more); an
//    unknown name leaves NoClassDefFoundError pending. GetMethodID knows the constructors
//    ParseException(String,int) and, for every other throwable class, ()V and (String)V;
//  - Get<Type>ArrayElements, GetStringUTFChars and GetStringChars hand out fresh, exactly sized
//    heap copies (under ASan) or copies between guard zones that are checked on release
//    (otherwise). Release mode 0 copies back and frees, JNI_COMMIT copies back and keeps the
//    borrow, JNI_ABORT frees without copying back;
//  - region functions outside the array leave ArrayIndexOutOfBoundsException pending and write
//    nothing; a negative array length leaves NegativeArraySizeException pending;
//  - ExceptionDescribe clears the pending exception without printing, as HotSpot clears it.
//
// Where HotSpot would crash or JNI leaves the behaviour undefined, the fake records a violation
// and returns a zero value instead: a JNI call with an exception pending (other than the
// exception, release and delete functions, MonitorExit and PopLocalFrame), a null or wrong-kind
// handle, a release of a pointer that is not borrowed (or is released twice), a write outside a
// borrowed buffer, bytes that are not modified UTF-8. A function of the table that the fake does
// not implement prints the violations and aborts the process.
//
// All members may be called from several threads; the failure hook runs under the fake's lock
// and must not call back into the Jvm.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace fakejni {

// One enumerator per function of the JNI table, named as in jni.h.
enum class Fn : int {
#define FAKEJNI_FN(name) name,
#include "JniFunctions.inc"
#undef FAKEJNI_FN
};

constexpr int kFnCount = 0
#define FAKEJNI_FN(name) +1
#include "JniFunctions.inc"
#undef FAKEJNI_FN
    ;

const char* fnName(Fn fn);

// The largest array or string the fake JVM allocates; beyond it OutOfMemoryError("Java heap
// space"), as a JVM with a bounded heap gives, instead of exhausting the test's memory.
constexpr std::size_t kMaxObjectBytes = std::size_t{256} << 20;

// How an injected failure shows. Natural is the function's own failure: NoClassDefFoundError
// for FindClass, NoSuchMethodError for GetMethodID, ArrayIndexOutOfBoundsException for the
// region functions, OutOfMemoryError for everything else.
enum class Failure {
  None,
  Natural,
  OutOfMemory,        // java/lang/OutOfMemoryError pending
  NoClassDefFound,    // java/lang/NoClassDefFoundError pending
  NoSuchMethod,       // java/lang/NoSuchMethodError pending
  IndexOutOfBounds,   // java/lang/ArrayIndexOutOfBoundsException pending
  ConstructorThrows,  // java/lang/RuntimeException pending (a constructor that threw)
  ReturnsNull,        // zero result with nothing pending
};

// Buffers the code under test borrows and must give back.
enum class Borrow {
  ByteElements,    // GetByteArrayElements / ReleaseByteArrayElements
  LongElements,    // GetLongArrayElements / ReleaseLongArrayElements
  StringUTFChars,  // GetStringUTFChars / ReleaseStringUTFChars
  StringChars,     // GetStringChars / ReleaseStringChars
};

struct ExceptionInfo {
  std::string className;  // e.g. "java/text/ParseException"
  std::string message;    // modified UTF-8; empty when the message is null
  bool hasMessage = false;
  jint errorOffset = 0;   // the int given to ParseException(String,int)
  bool hasErrorOffset = false;
  Fn raisedBy = Fn::GetVersion;  // the JNI function that made it pending
};

// One JNI call made through env(), in call order. NewObjectV and NewObjectA are logged, counted
// and failed as NewObject: C++ callers' env->NewObject reaches the table through NewObjectV.
struct Call {
  Fn fn = Fn::GetVersion;
  std::string className;  // FindClass, GetMethodID, NewObject*, Throw, ThrowNew, ExceptionClear
  std::string text;       // message or string contents; "name signature" for GetMethodID
  bool hasMode = false;   // Release* functions
  jint mode = 0;
  bool exceptionPending = false;  // at the time of the call
};

class Jvm {
 public:
  Jvm();
  ~Jvm();
  Jvm(const Jvm&) = delete;
  Jvm& operator=(const Jvm&) = delete;

  // The environment to hand to the code under test; stays the same across reset().
  JNIEnv* env();

  // Back to a fresh JVM: heap, borrows (freed), log, violations, failures, hook, classes.
  void reset();

  // --- Failure injection. A failed call has no effect besides its exception and returns zero.
  // Fails the n-th call (1-based, counted per function since the last reset) of fn.
  void failNth(Fn fn, int n, Failure kind = Failure::Natural);
  // Fails every FindClass of className (slash form).
  void failFindClass(const std::string& className, Failure kind = Failure::Natural);
  // Asked on every call of a function that can fail, with the number of that function's call;
  // None lets the call go through. The functions that can fail: FindClass, GetMethodID,
  // NewObject, ThrowNew, NewString, NewStringUTF, GetStringChars, GetStringUTFChars,
  // NewByteArray, NewLongArray, Get<Byte|Long>ArrayElements, Get/Set<Byte|Long>ArrayRegion,
  // NewGlobalRef, NewLocalRef, EnsureLocalCapacity, PushLocalFrame, NewIntArray,
  // NewObjectArray, Get/SetIntArrayRegion, Get/SetObjectArrayElement.
  using FailureHook = std::function<Failure(Fn fn, int nthCallOfFn)>;
  void setFailureHook(FailureHook hook);

  // Makes FindClass know one more class.
  void defineClass(const std::string& className, bool throwable);

  // --- Queries.
  // The pending exception, or nullptr. The pointer stays valid until the next call on the Jvm.
  const ExceptionInfo* pendingException() const;
  // Exceptions raised through Throw and ThrowNew.
  int thrownCount() const;
  // Every exception that became pending, in order, the JVM's own included.
  std::vector<ExceptionInfo> exceptionHistory() const;
  // The throwable behind a handle (e.g. from ExceptionOccurred); className empty if none.
  ExceptionInfo exceptionInfo(jobject throwable) const;

  std::size_t outstandingBorrows() const;
  std::size_t outstandingBorrows(Borrow kind) const;
  int borrowCount(Borrow kind) const;
  int releaseCount(Borrow kind) const;   // accepted releases, JNI_COMMIT included
  std::vector<jint> releaseModes(Borrow kind) const;  // in release order

  std::vector<std::string> violations() const;
  std::string report() const;  // violations, one per line; empty when there are none

  std::vector<Call> calls() const;
  int callCount(Fn fn) const;

  // --- Java objects made and read by the test; none of these is logged as a JNI call.
  jstring newString(const std::u16string& units);
  jstring newString(const std::string& modifiedUtf8);
  jbyteArray newByteArray(std::initializer_list<int> values);  // each value truncated to a byte
  jbyteArray newByteArray(const std::vector<std::int8_t>& values);
  jbyteArray newByteArray(const std::vector<std::uint8_t>& values);
  jlongArray newLongArray(jsize length);  // zero-filled
  jlongArray newLongArray(const std::vector<jlong>& values);
  jintArray newIntArray(const std::vector<jint>& values);
  // elementClass in slash form ("java/lang/String"), or an array's ("[B").
  jobjectArray newObjectArray(const std::string& elementClass, const std::vector<jobject>& elements);
  jclass classHandle(const std::string& className);  // a known class, else nullptr
  // Leaves a throwable of that class pending, as if the caller's Java code had raised it.
  void setPending(const std::string& className, const std::string& message);

  std::vector<std::uint8_t> bytes(jbyteArray array) const;  // empty for a non-array
  std::vector<jlong> longs(jlongArray array) const;
  std::vector<jint> ints(jintArray array) const;
  std::vector<jobject> objects(jobjectArray array) const;
  std::u16string utf16(jstring string) const;
  std::string modifiedUtf8(jstring string) const;
  static bool isNull(jobject object) { return object == nullptr; }

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Modified UTF-8 as the JVM writes it: U+0000 as C0 80, each surrogate as its own 3 bytes.
std::string toModifiedUtf8(const std::u16string& units);
// Decodes modified UTF-8; a malformed sequence becomes U+FFFD and sets *valid to false.
std::u16string fromModifiedUtf8(const std::string& bytes, bool* valid = nullptr);

}  // namespace fakejni
