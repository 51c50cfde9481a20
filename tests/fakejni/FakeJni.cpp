/*
 * Stands in for a JVM behind a JNIEnv: native code under test calls an ordinary JNI function
 * table, while a Jvm's State keeps the objects, the pending exception and a record of the calls. A
 * function of Natives finds its State through the table's reserved0 slot, takes the spin lock,
 * logs the call with enter, checks handles with expect, asks failure about an injected error and
 * then acts. Misuse of JNI becomes a violation string, and errors a Java program could see become
 * a pending exception. Tests use the Jvm methods to build objects, script failures and read the
 * record back. Method IDs and global class references sit in process-wide tables with a lock of
 * their own, taken after the State's lock where both are held.
 */
#include "FakeJni.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace fakejni {

namespace {

// Handles are small tagged numbers, never addresses: code that reads through a jobject or
// jmethodID faults at once instead of reading the fake's memory.
constexpr unsigned kTagBits = 4;
// The low four bits of a handle are its tag and the bits above them a slot number counted from 1,
// so the mask is 15.
constexpr std::uintptr_t kTagMask = (std::uintptr_t{1} << kTagBits) - 1;
// The tags differ so that a method ID passed where an object belongs is recognised as no object,
// and none is zero, so no handle equals null. The first object is 0x15, the first method ID 0x1A
// and the first global reference 0x1C.
constexpr std::uintptr_t kObjectTag = 0x5;
constexpr std::uintptr_t kMethodTag = 0xA;
constexpr std::uintptr_t kGlobalTag = 0xC;

// Without ASan a borrowed buffer sits between two guard zones, checked when it comes back.
// Under ASan it is allocated exactly to size, so ASan itself reports any access outside it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseGuards = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a compiler without __has_feature cannot parse
// __has_feature(address_sanitizer) in an #if, even behind a defined() check on the same line.
constexpr bool kUseGuards = false;
#else
constexpr bool kUseGuards = true;
#endif
#else
// Reached by a compiler that knows neither macro, so guard zones are the default.
constexpr bool kUseGuards = true;
#endif
// Bytes on each side of a buffer. A multiple of 16 keeps the data as well aligned as malloc's own
// pointer, which jlong elements need. A stray write that lands further than 32 bytes outside is
// not seen by the guards.
constexpr std::size_t kGuardSize = 32;
// Not zero, so that a terminating zero written one place too far changes a guard byte and shows
// up.
constexpr unsigned char kGuardByte = 0xA5;

// Sizes the arrays that are indexed by a Borrow cast to int. A further Borrow value needs a larger
// number here, or those arrays are indexed past their end.
constexpr int kBorrowKinds = 4;
// The JNI table begins with the pointers reserved0 to reserved3, which are no functions and so
// have no Fn. The size check below adds them back.
constexpr int kReservedSlots = 4;

// Generated from the same list as the stubs in Natives::install. fnName indexes it with an Fn's
// number, so the list's order has to be the order of the Fn values.
const char* const kFnNames[] = {
#define FAKEJNI_FN(name) #name,
#include "JniFunctions.inc"
#undef FAKEJNI_FN
};

static_assert(sizeof(kFnNames) / sizeof(kFnNames[0]) == static_cast<std::size_t>(kFnCount),
              "one name per function");
// A table entry is one pointer wide, so the size gives the number of entries. With a jni.h that
// has one function more, the build stops here instead of leaving a null slot that would crash when
// called.
static_assert(sizeof(JNINativeInterface_) == (kFnCount + kReservedSlots) * sizeof(void*),
              "JniFunctions.inc must list every function of this jni.h");

// The throwable flag decides whether ThrowNew accepts the class and whether GetMethodID finds
// constructors on it.
struct KnownClass {
  const char* name;
  bool throwable;
};

// The classes FindClass knows after a reset. Other names raise NoClassDefFoundError until
// defineClass adds them. The exceptions the fake raises itself belong here too, so that
// GetObjectClass on one of them gives a class marked throwable.
const KnownClass kKnownClasses[] = {
    {"java/lang/Object", false},
    {"java/lang/String", false},
    {"java/lang/Class", false},
    {"java/lang/Throwable", true},
    {"java/lang/Exception", true},
    {"java/lang/Error", true},
    {"java/lang/RuntimeException", true},
    {"java/lang/IllegalArgumentException", true},
    {"java/lang/IllegalStateException", true},
    {"java/lang/NullPointerException", true},
    {"java/lang/IndexOutOfBoundsException", true},
    {"java/lang/ArrayIndexOutOfBoundsException", true},
    {"java/lang/StringIndexOutOfBoundsException", true},
    {"java/lang/NegativeArraySizeException", true},
    {"java/lang/ArrayStoreException", true},
    {"java/lang/UnsupportedOperationException", true},
    {"java/lang/LinkageError", true},
    {"java/lang/UnsatisfiedLinkError", true},
    {"java/lang/NoClassDefFoundError", true},
    {"java/lang/NoSuchMethodError", true},
    {"java/lang/OutOfMemoryError", true},
    {"java/io/IOException", true},
    {"java/text/ParseException", true},
};

// The throwable that GetMethodID treats apart: its one accepted constructor takes a message and an
// int offset.
const char* const kParseException = "java/text/ParseException";

// Tells which of Object's content fields are in use, and is what expect compares an argument with.
enum class Kind { Class, String, ByteArray, LongArray, IntArray, ObjectArray, Throwable };

// Wording for violation messages. For a class or a throwable, expect appends the class name to
// this word. The return after the switch serves a value outside the enum.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Class: return "class";
    case Kind::String: return "java/lang/String";
    case Kind::ByteArray: return "byte[]";
    case Kind::LongArray: return "long[]";
    case Kind::IntArray: return "int[]";
    case Kind::ObjectArray: return "Object[]";
    case Kind::Throwable: return "throwable";
  }
  return "?";
}

bool isArray(Kind kind) {
  return kind == Kind::ByteArray || kind == Kind::LongArray || kind == Kind::IntArray || kind == Kind::ObjectArray;
}

// The parameter list behind a method ID. readArgs pulls exactly these arguments from a va_list, so
// a new constructor shape needs a value here and a branch there.
enum class Ctor { NoArgs, Message, MessageOffset };

// One struct serves as every kind of heap object. The kind says which vector or string carries the
// content, and the other fields keep their defaults.
struct Object {
  Kind kind = Kind::Class;
  std::string className;  // the class itself for Kind::Class, else the object's class
  // Copied from the class table when the class object is created, so defineClass has to correct it
  // on an object that already exists.
  bool throwableClass = false;
  std::u16string chars;
  std::vector<jbyte> bytes;
  std::vector<jlong> longs;
  std::vector<jint> ints;
  std::vector<jobject> elements;  // an object array's, null or local handles
  std::u16string message;
  // Separates a null message from an empty one: ThrowNew with a null message leaves this false,
  // and with "" sets it true while message is empty in both cases.
  bool hasMessage = false;
  jint errorOffset = 0;
  bool hasErrorOffset = false;
  // Filled in by newThrowable with the JNI function that made the exception. The default has no
  // meaning on other kinds of object.
  Fn raisedBy = Fn::GetVersion;
};

// Class, name and signature together identify a method. The constructor shape is stored with them
// so that NewObject can read its arguments from the ID alone.
struct Method {
  std::string className;
  std::string name;
  std::string signature;
  Ctor ctor;
};

// The constructor arguments in one form, whichever of the three NewObject variants supplied them.
struct CtorArgs {
  jobject message = nullptr;
  jint offset = 0;
};

// One buffer lent to native code. base is what malloc returned and what must be freed, data is
// what the code received. They differ by kGuardSize when guards are in use and are equal
// otherwise. size counts the contents without the guards.
struct BorrowRecord {
  Borrow kind;
  jobject source;
  unsigned char* base;
  unsigned char* data;
  std::size_t size;
};

std::string num(long long value) { return std::to_string(value); }

// Compares seven characters, the length of "Release", so every Release function in the list is
// covered without being named in allowedWithPending.
bool isRelease(Fn fn) { return std::strncmp(fnName(fn), "Release", 7) == 0; }

// The functions JNI permits while an exception is pending, so that cleanup code can run. For
// another function enter records a violation, but the call still goes ahead.
bool allowedWithPending(Fn fn) {
  switch (fn) {
    case Fn::ExceptionOccurred:
    case Fn::ExceptionCheck:
    case Fn::ExceptionClear:
    case Fn::ExceptionDescribe:
    case Fn::DeleteLocalRef:
    case Fn::DeleteGlobalRef:
    case Fn::DeleteWeakGlobalRef:
    case Fn::MonitorExit:
    case Fn::PopLocalFrame:
      return true;
    default:
      return isRelease(fn);
  }
}

// The functions whose bodies can carry out an injected failure. failure() ignores a request for
// one that is missing here, so failNth on GetArrayLength has no effect. A function that gains a
// failure path must be added to this list.
bool fallible(Fn fn) {
  switch (fn) {
    case Fn::FindClass:
    case Fn::GetMethodID:
    case Fn::NewObject:
    case Fn::ThrowNew:
    case Fn::NewString:
    case Fn::NewStringUTF:
    case Fn::GetStringChars:
    case Fn::GetStringUTFChars:
    case Fn::NewByteArray:
    case Fn::NewLongArray:
    case Fn::NewIntArray:
    case Fn::NewObjectArray:
    case Fn::GetByteArrayElements:
    case Fn::GetLongArrayElements:
    case Fn::GetByteArrayRegion:
    case Fn::SetByteArrayRegion:
    case Fn::GetLongArrayRegion:
    case Fn::SetLongArrayRegion:
    case Fn::GetIntArrayRegion:
    case Fn::SetIntArrayRegion:
    case Fn::GetObjectArrayElement:
    case Fn::SetObjectArrayElement:
    case Fn::NewGlobalRef:
    case Fn::NewLocalRef:
    case Fn::EnsureLocalCapacity:
    case Fn::PushLocalFrame:
      return true;
    default:
      return false;
  }
}

// Translates Failure::Natural into the error that fits the function. The default covers the
// allocating functions, where running out of memory is the plausible cause, and also ThrowNew and
// the reference-capacity calls.
Failure naturalFailure(Fn fn) {
  switch (fn) {
    case Fn::FindClass: return Failure::NoClassDefFound;
    case Fn::GetMethodID: return Failure::NoSuchMethod;
    case Fn::GetByteArrayRegion:
    case Fn::SetByteArrayRegion:
    case Fn::GetLongArrayRegion:
    case Fn::SetLongArrayRegion:
    case Fn::GetIntArrayRegion:
    case Fn::SetIntArrayRegion:
    case Fn::GetObjectArrayElement:
    case Fn::SetObjectArrayElement: return Failure::IndexOutOfBounds;
    case Fn::NewGlobalRef: return Failure::ReturnsNull;  // HotSpot: null, nothing pending
    default: return Failure::OutOfMemory;
  }
}

// A busy-wait lock: std::mutex is missing from MinGW's win32 thread model.
class SpinGuard {
 public:
  // Spins until the flag was clear before its own set. The lock is not reentrant: a thread that
  // takes the same flag twice waits forever. For that reason State's methods do not take
  // State::busy and rely on the caller in Natives or Jvm holding it.
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
  ~SpinGuard() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& flag_;
};

// What a JVM keeps across native calls and threads, and so across the fake's Jvm objects and
// their resets: method IDs, and global references (of classes, the only ones modelled; a
// global reference to another object is that object's handle). Deques: an entry's address
// stays valid while they grow.
struct GlobalRef {
  std::string className;
  // Deleting clears this flag and keeps the entry, so a slot number is not reused and a deleted
  // handle stays recognisable as dead.
  bool live;
};

// Shared by all Jvm objects, so its own flag guards it and not a State's. Entries are added and
// not removed, which keeps both slot numbers and addresses stable for the life of the process.
struct ProcessTables {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  std::deque<Method> methods;
  std::deque<GlobalRef> globals;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so a
// Jvm created during static initialisation finds the tables ready.
ProcessTables& processTables() {
  static ProcessTables tables;
  return tables;
}

}  // namespace

// Gives "?" for a number outside the list, so a bad Fn cannot index past the names in the middle
// of an error report.
const char* fnName(Fn fn) {
  const int index = static_cast<int>(fn);
  return index >= 0 && index < kFnCount ? kFnNames[index] : "?";
}

// Encodes each UTF-16 unit by itself as one to three bytes. For example U+20AC becomes E2 82 AC:
// 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C. No zero byte appears in the result, so it can be handed
// out as a C string.
std::string toModifiedUtf8(const std::u16string& units) {
  // Sized first: a reader list of 64 Ki units is converted on every NewString that logs it.
  std::size_t size = 0;
  // Must agree with the branches below, which write through out[i++] without a bounds check.
  // U+0041 needs 1 byte, U+0000 and U+00E9 need 2, U+20AC needs 3, and a surrogate pair needs 6.
  for (char16_t u : units) size += u != 0 && u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
  std::string out(size, '\0');
  std::size_t i = 0;
  for (char16_t u : units) {
    if (u != 0 && u < 0x80) {
      out[i++] = static_cast<char>(u);
    } else if (u < 0x800) {  // U+0000 lands here: C0 80
      // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
      out[i++] = static_cast<char>(0xC0 | (u >> 6));
      out[i++] = static_cast<char>(0x80 | (u & 0x3F));
    } else {  // surrogates are encoded one by one
      out[i++] = static_cast<char>(0xE0 | (u >> 12));
      out[i++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out[i++] = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Decodes as far as it can and reports trouble through valid, which may be null. A byte that
// starts no accepted sequence becomes U+FFFD and decoding resumes at the next byte, so the
// four-byte form F0 9F 98 80 yields four replacement characters and sets valid to false.
std::u16string fromModifiedUtf8(const std::string& bytes, bool* valid) {
  std::u16string out;
  out.reserve(bytes.size());
  bool ok = true;
  const std::size_t n = bytes.size();
  // A plain char may be signed, so the cast is needed before comparing with 0x80 and masking.
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Tests the length before the byte, so a sequence cut off at the end of the input counts as
  // malformed and nothing past the end is read.
  auto continuation = [&](std::size_t i) { return i < n && (at(i) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = at(i);
    if (b != 0 && b < 0x80) {
      out += static_cast<char16_t>(b);
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && continuation(i + 1)) {
      out += static_cast<char16_t>(((b & 0x1F) << 6) | (at(i + 1) & 0x3F));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
      out += static_cast<char16_t>(((b & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F));
      i += 3;
    } else {  // a raw NUL, a 4-byte form, a stray or cut sequence
      out += u'\uFFFD';
      ok = false;
      i += 1;
    }
  }
  if (valid != nullptr) *valid = ok;
  return out;
}

// Everything that belongs to one Jvm. Its methods expect the caller to hold busy already. The
// exceptions are calls that touch only the process tables, which take that lock themselves.
struct Jvm::State {
  // env points at this table and native code keeps a pointer to env, so both must stay at one
  // address. The deleted copy operations ensure that.
  JNINativeInterface_ table;
  JNIEnv env;
  // Mutable because the const query methods of Jvm must lock as well.
  mutable std::atomic_flag busy = ATOMIC_FLAG_INIT;

  std::deque<Object> heap;  // a deque: references stay valid while it grows
  std::map<std::string, bool> classes;  // name -> throwable, for FindClass
  bool classesDefined = false;          // defineClass changed them since the last clear
  // One class object per name, so that two FindClass calls for the same class return the same
  // handle.
  std::map<std::string, jobject> classHandles;
  jobject pending = nullptr;
  // The storage behind the pointer that pendingException returns. The next call that finds an
  // exception pending overwrites it.
  mutable ExceptionInfo pendingSnapshot;
  // A copy of each exception as it became pending, kept after it is cleared. Injected and
  // naturally raised ones are included.
  std::vector<ExceptionInfo> history;
  // Counts successful Throw and ThrowNew calls. Exceptions the fake raises itself, and those from
  // setPending, are in history but not counted here.
  int thrown = 0;
  int localFrames = 0;

  std::vector<BorrowRecord> borrows;
  // Addresses given back since the last reset. They let giveBack tell a second release from a
  // pointer that was not borrowed at all.
  std::set<const void*> released;
  int borrowCounts[kBorrowKinds] = {};
  int releaseCounts[kBorrowKinds] = {};
  // The release modes in call order, filled for byte and long elements. String releases have no
  // mode argument, so their lists stay empty.
  std::vector<jint> modes[kBorrowKinds];

  std::vector<std::string> violations;
  std::vector<Call> log;
  // Calls per function since the last reset. failure() reads the same number as the ordinal of the
  // current call.
  std::vector<int> counts = std::vector<int>(kFnCount, 0);

  // Keyed by function number and the ordinal of the call, where the first call is 1.
  std::map<std::pair<int, int>, Failure> nthFailures;
  std::map<std::string, Failure> classFailures;
  FailureHook hook;

  State();
  ~State() { freeBorrows(); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Takes the State from the table itself, so the static JNI functions need no global pointer to
  // the current Jvm. With a foreign JNIEnv there is no State to record a violation in, so the
  // process stops at once with a message.
  static State& from(JNIEnv* env) {
    if (env == nullptr || env->functions == nullptr || env->functions->reserved0 == nullptr) {
      std::fprintf(stderr, "fakejni: a JNI function was called with a JNIEnv that is not a fakejni::Jvm's\n");
      std::fflush(stderr);
      std::abort();
    }
    return *static_cast<State*>(env->functions->reserved0);
  }

  // Returns to the state of a new Jvm, including scripted failures, the hook and added classes.
  // The table and env stay, so native code may keep its JNIEnv, but handles and borrowed buffers
  // from before must no longer be used. The process-wide tables are left alone, and method IDs and
  // global references outlive the reset.
  void clear() {
    freeBorrows();
    heap.clear();
    // Rebuilt only when defineClass changed the table: a fuzz target resets the fake JVM
    // before every native call, and the table is the same every time.
    if (classes.empty() || classesDefined) {
      classes.clear();
      for (const KnownClass& k : kKnownClasses) classes[k.name] = k.throwable;
      classesDefined = false;
    }
    classHandles.clear();
    pending = nullptr;
    history.clear();
    thrown = 0;
    localFrames = 0;
    released.clear();
    for (int k = 0; k < kBorrowKinds; ++k) {
      borrowCounts[k] = 0;
      releaseCounts[k] = 0;
      modes[k].clear();
    }
    violations.clear();
    log.clear();
    counts.assign(kFnCount, 0);
    nthFailures.clear();
    classFailures.clear();
    hook = nullptr;
  }

  void freeBorrows() {
    // Frees base and not data, since with guards data points into the middle of the allocation.
    for (BorrowRecord& b : borrows) std::free(b.base);
    borrows.clear();
  }

  void violate(std::string message) { violations.push_back(std::move(message)); }

  // --- Calls.
  Call& enter(Fn fn) {
    // Raised before failure() looks at it, so the call in progress is already counted.
    counts[static_cast<int>(fn)] += 1;
    Call call;
    call.fn = fn;
    // Noted before the function acts, so a call that raises an exception itself is not logged as
    // having started with one.
    call.exceptionPending = pending != nullptr;
    log.push_back(call);
    if (pending != nullptr && !allowedWithPending(fn)) {
      violate(std::string("JNI call ") + fnName(fn) + " with exception pending");
    }
    // The reference points into a vector that the next enter may reallocate, so a function can
    // fill in className and text up to that point and no later.
    return log.back();
  }

  // Decides whether the current call must fail. A rule for this exact call is tried first, then
  // one for the class name, then the hook. After failNth(Fn::NewString, 2, Failure::Natural) the
  // first NewString finds no entry, and the second finds it and gets OutOfMemory. enter must have
  // run before, because the ordinal comes from counts.
  Failure failure(Fn fn, const std::string* className = nullptr) {
    if (!fallible(fn)) return Failure::None;
    const int nth = counts[static_cast<int>(fn)];
    Failure kind = Failure::None;
    auto byCount = nthFailures.find({static_cast<int>(fn), nth});
    if (byCount != nthFailures.end()) kind = byCount->second;
    if (kind == Failure::None && className != nullptr) {
      auto byClass = classFailures.find(*className);
      if (byClass != classFailures.end()) kind = byClass->second;
    }
    // The hook runs while the State's lock is held. It must decide from its two arguments, since
    // calling the Jvm or its JNIEnv from inside would wait forever on that lock.
    if (kind == Failure::None && hook) kind = hook(fn, nth);
    return kind == Failure::Natural ? naturalFailure(fn) : kind;
  }

  // Leaves the exception of an injected failure pending (none for ReturnsNull).
  void raise(Failure kind, Fn fn, const std::string& detail) {
    // Natural is listed for completeness: failure() has already turned it into a concrete kind.
    // The detail text becomes the message for the class, method and index errors, while the other
    // kinds use fixed texts.
    switch (kind) {
      case Failure::None:
      case Failure::Natural:
      case Failure::ReturnsNull:
        return;
      case Failure::OutOfMemory:
        raiseNew("java/lang/OutOfMemoryError", "Java heap space", fn);
        return;
      case Failure::NoClassDefFound:
        raiseNew("java/lang/NoClassDefFoundError", detail, fn);
        return;
      case Failure::NoSuchMethod:
        raiseNew("java/lang/NoSuchMethodError", detail, fn);
        return;
      case Failure::IndexOutOfBounds:
        raiseNew("java/lang/ArrayIndexOutOfBoundsException", detail, fn);
        return;
      case Failure::ConstructorThrows:
        raiseNew("java/lang/RuntimeException", "constructor threw", fn);
        return;
    }
  }

  // --- Heap.
  static jobject handleOf(std::size_t index) {
    // The slot is the index plus one, so the object at index 0 gets 0x15 and the one at index 1
    // gets 0x25.
    return reinterpret_cast<jobject>(static_cast<std::uintptr_t>(((index + 1) << kTagBits) | kObjectTag));
  }

  jobject add(Object object) {
    heap.push_back(std::move(object));
    return handleOf(heap.size() - 1);
  }

  // Turns a handle into its object, or null for a null handle, a foreign tag or a slot outside the
  // heap. A global reference holds just a class name, so it is resolved to this Jvm's own object
  // for that class, which is created if it is not there yet. A lookup can therefore make the heap
  // grow.
  Object* lookup(jobject handle) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & kTagMask) == kGlobalTag) {
      std::string className;
      if (!globalClass(handle, &className)) return nullptr;
      return lookup(classFor(className));
    }
    if ((value & kTagMask) != kObjectTag) return nullptr;
    const std::uintptr_t slot = value >> kTagBits;
    if (slot == 0 || slot > heap.size()) return nullptr;
    return &heap[slot - 1];
  }

  // The cast is needed because resolving a global reference may add a class object. The query
  // methods of Jvm are const and go through here.
  const Object* lookup(jobject handle) const { return const_cast<State*>(this)->lookup(handle); }

  // --- Global references.
  static bool isGlobal(jobject handle) {
    // Looks at the tag alone. Whether the reference is still live is for globalClass or
    // deleteGlobal to tell.
    return (reinterpret_cast<std::uintptr_t>(handle) & kTagMask) == kGlobalTag;
  }

  // The class a live global reference names.
  static bool globalClass(jobject handle, std::string* className) {
    const std::uintptr_t slot = reinterpret_cast<std::uintptr_t>(handle) >> kTagBits;
    ProcessTables& tables = processTables();
    SpinGuard guard(tables.busy);
    // Slot 0 is tested first because slot - 1 would wrap around for it.
    if (slot == 0 || slot > tables.globals.size() || !tables.globals[slot - 1].live) return false;
    *className = tables.globals[slot - 1].className;
    return true;
  }

  // Makes a new entry on each call, even for a class that has one already, so two global
  // references to one class are deleted independently of each other.
  static jobject newGlobal(const std::string& className) {
    ProcessTables& tables = processTables();
    SpinGuard guard(tables.busy);
    tables.globals.push_back({className, true});
    // After the push the size is the new entry's index plus one, which is its slot number: the
    // first reference is (1 << 4) | 0xC, or 0x1C.
    return reinterpret_cast<jobject>(static_cast<std::uintptr_t>((tables.globals.size() << kTagBits) | kGlobalTag));
  }

  // Returns false for a reference that was deleted before or did not exist, which deleteRef
  // reports as a violation.
  static bool deleteGlobal(jobject handle) {
    const std::uintptr_t slot = reinterpret_cast<std::uintptr_t>(handle) >> kTagBits;
    ProcessTables& tables = processTables();
    SpinGuard guard(tables.busy);
    if (slot == 0 || slot > tables.globals.size() || !tables.globals[slot - 1].live) return false;
    tables.globals[slot - 1].live = false;
    return true;
  }

  // The object behind an argument, or nullptr with a violation when it is null, no live handle
  // or of another kind.
  Object* expect(Fn fn, jobject handle, const char* what, Kind kind, Kind otherKind) {
    if (handle == nullptr) {
      violate(std::string(fnName(fn)) + ": " + what + " is null");
      return nullptr;
    }
    Object* object = lookup(handle);
    if (object == nullptr) {
      violate(std::string(fnName(fn)) + ": " + what + " is no live object handle");
      return nullptr;
    }
    if (object->kind != kind && object->kind != otherKind) {
      // With a long array passed to GetByteArrayRegion the text reads "GetByteArrayRegion: array
      // is a long[]". For classes and throwables the class name follows.
      violate(std::string(fnName(fn)) + ": " + what + " is a " + kindName(object->kind) +
              (object->kind == Kind::Class || object->kind == Kind::Throwable ? " " + object->className : ""));
      return nullptr;
    }
    return object;
  }

  Object* expect(Fn fn, jobject handle, const char* what, Kind kind) { return expect(fn, handle, what, kind, kind); }

  // Finds or creates the class object for a name and does not ask whether the class is defined.
  // FindClass checks that first, while GetObjectClass relies on it for names such as "[B" that are
  // not in the class table. An unlisted class counts as not throwable.
  jclass classFor(const std::string& name) {
    auto known = classHandles.find(name);
    if (known != classHandles.end()) return static_cast<jclass>(known->second);
    Object object;
    object.kind = Kind::Class;
    object.className = name;
    auto def = classes.find(name);
    object.throwableClass = def != classes.end() && def->second;
    jobject handle = add(std::move(object));
    classHandles[name] = handle;
    return static_cast<jclass>(handle);
  }

  jstring newString(std::u16string units) {
    Object object;
    object.kind = Kind::String;
    object.className = "java/lang/String";
    object.chars = std::move(units);
    return static_cast<jstring>(add(std::move(object)));
  }

  // An object array of elementClass ("java/lang/String", or an array's "[B"); its class name
  // is the JVM's, "[Ljava/lang/String;" or "[[B".
  jobjectArray newObjectArray(const std::string& elementClass, std::vector<jobject> values) {
    Object object;
    object.kind = Kind::ObjectArray;
    object.className = elementClass[0] == '[' ? "[" + elementClass : "[L" + elementClass + ";";
    object.elements = std::move(values);
    return static_cast<jobjectArray>(add(std::move(object)));
  }

  // Builds the exception without making it pending, because NewObject hands such an object to the
  // caller, who may throw it later. A null message pointer stands for a Java null.
  jobject newThrowable(const std::string& className, const std::u16string* message, Fn raisedBy) {
    Object object;
    object.kind = Kind::Throwable;
    object.className = className;
    if (message != nullptr) {
      object.message = *message;
      object.hasMessage = true;
    }
    object.raisedBy = raisedBy;
    return add(std::move(object));
  }

  // Replaces an exception that was pending before. The history gets a copy of the details as they
  // are now, so it does not depend on the object later.
  void makePending(jobject throwable) {
    pending = throwable;
    history.push_back(info(throwable));
  }

  // The class name is used as it stands and is not looked up, so an exception can be raised
  // whether or not FindClass would know its class.
  void raiseNew(const std::string& className, const std::string& message, Fn raisedBy) {
    const std::u16string units = fromModifiedUtf8(message);
    makePending(newThrowable(className, &units, raisedBy));
  }

  // Copies the details out, so the result stays usable after a reset. A handle that is no
  // throwable gives a default ExceptionInfo.
  ExceptionInfo info(jobject throwable) const {
    ExceptionInfo result;
    const Object* object = lookup(throwable);
    if (object == nullptr || object->kind != Kind::Throwable) return result;
    result.className = object->className;
    result.hasMessage = object->hasMessage;
    result.message = toModifiedUtf8(object->message);
    result.errorOffset = object->errorOffset;
    result.hasErrorOffset = object->hasErrorOffset;
    result.raisedBy = object->raisedBy;
    return result;
  }

  // --- Methods.
  // Method IDs are the process's: valid in any Jvm, across resets, as a JVM keeps them while
  // the class is loaded.
  static jmethodID methodHandle(const Method& method) {
    // Searches for the same class, name and signature and adds an entry if there is none, so
    // asking again for one constructor gives the same ID. Search and insertion happen under one
    // lock, or two threads could add the same method twice.
    ProcessTables& tables = processTables();
    SpinGuard guard(tables.busy);
    std::deque<Method>& methods = tables.methods;
    std::size_t index = 0;
    while (index < methods.size() && !(methods[index].className == method.className &&
                                       methods[index].name == method.name &&
                                       methods[index].signature == method.signature)) {
      ++index;
    }
    if (index == methods.size()) methods.push_back(method);
    return reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(((index + 1) << kTagBits) | kMethodTag));
  }

  // The returned pointer is used after the table's lock is released. That works because entries
  // stay in the deque unchanged and growth at its end does not move them.
  static const Method* method(jmethodID handle) {
    const std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & kTagMask) != kMethodTag) return nullptr;
    const std::uintptr_t slot = value >> kTagBits;
    ProcessTables& tables = processTables();
    SpinGuard guard(tables.busy);
    if (slot == 0 || slot > tables.methods.size()) return nullptr;
    return &tables.methods[slot - 1];
  }

  // --- Borrowed buffers.
  unsigned char* borrow(Borrow kind, jobject source, const void* contents, std::size_t size) {
    unsigned char* base = nullptr;
    unsigned char* data = nullptr;
    if (kUseGuards) {
      // The layout is front guard, contents, rear guard. For 5 bytes this allocates 69, the data
      // starts at offset 32 and the rear guard at offset 37.
      base = static_cast<unsigned char*>(std::malloc(size + 2 * kGuardSize));
      if (base == nullptr) return nullptr;
      std::memset(base, kGuardByte, kGuardSize);
      std::memset(base + kGuardSize + size, kGuardByte, kGuardSize);
      data = base + kGuardSize;
    } else {
      base = static_cast<unsigned char*>(std::malloc(size));
      // malloc(0) may return null, which would look like a failed allocation. One byte is
      // requested instead, so an empty array or string still gets a pointer that can be released.
      if (base == nullptr && size == 0) base = static_cast<unsigned char*>(std::malloc(1));
      if (base == nullptr) return nullptr;
      data = base;
    }
    // Skipped for an empty source, whose contents pointer may be null, which memcpy does not allow
    // even for zero bytes.
    if (size > 0) std::memcpy(data, contents, size);
    borrows.push_back({kind, source, base, data, size});
    released.erase(data);  // the allocator may hand out an address given back before
    borrowCounts[static_cast<int>(kind)] += 1;
    return data;
  }

  bool guardsIntact(const BorrowRecord& b) const {
    if (!kUseGuards) return true;
    for (std::size_t i = 0; i < kGuardSize; ++i) {
      // Checks both zones in one pass: base[i] lies before the contents and data[size + i] after
      // them.
      if (b.base[i] != kGuardByte || b.data[b.size + i] != kGuardByte) return false;
    }
    return true;
  }

  // Gives a buffer back. copyBack receives the buffer when the mode asks for it.
  template <typename CopyBack>
  void giveBack(Fn fn, Borrow kind, jobject source, const void* pointer, jint mode, CopyBack copyBack) {
    // Works from the pointer and not from the object the caller names, because the pointer
    // identifies the borrow. A null or unknown pointer, a wrong kind or an unknown mode ends the
    // call with the buffer untouched. A wrong object or damaged guards are recorded and the
    // release continues.
    const std::string name = fnName(fn);
    if (pointer == nullptr) {
      violate(name + ": buffer is null");
      return;
    }
    std::size_t index = 0;
    while (index < borrows.size() && borrows[index].data != pointer) ++index;
    if (index == borrows.size()) {
      // An address stays in released until borrow hands it out again, so a second release is told
      // apart from a pointer the fake did not issue.
      violate(name + (released.count(pointer) != 0 ? ": buffer was released before"
                                                   : ": pointer was never borrowed"));
      return;
    }
    BorrowRecord& b = borrows[index];
    // The mismatched buffer stays in borrows, so outstandingBorrows still shows it as not
    // returned.
    if (b.kind != kind) {
      violate(name + ": buffer was borrowed by another function");
      return;
    }
    if (source != b.source) violate(name + ": object is not the one the buffer was borrowed from");
    if (!guardsIntact(b)) violate(name + ": the code wrote outside the borrowed buffer");
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
      violate(name + ": unknown mode " + num(mode));
      return;  // as HotSpot: neither copied back nor freed
    }
    // JNI_COMMIT copies the contents and keeps the buffer, 0 copies and frees, JNI_ABORT frees
    // without copying. The copy has to come before the free further down.
    if (mode == 0 || mode == JNI_COMMIT) copyBack(b);
    // A JNI_COMMIT counts as a release too, so one borrow that is committed and then released with
    // 0 counts twice.
    releaseCounts[static_cast<int>(kind)] += 1;
    if (kind == Borrow::ByteElements || kind == Borrow::LongElements) modes[static_cast<int>(kind)].push_back(mode);
    if (mode == 0 || mode == JNI_ABORT) {
      std::free(b.base);
      released.insert(pointer);
      // The reference b is dead after this line, since erasing moves the later records down.
      borrows.erase(borrows.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }

  // --- Shared bodies of the JNI functions.
  // C++ callers' env->NewObject goes through NewObjectV, so all three are one function here.
  jobject newObject(jclass cls, jmethodID id, const CtorArgs& args) {
    // Logged and counted as NewObject for all three variants, so failNth and callCount need that
    // one name.
    const Fn fn = Fn::NewObject;
    Call& call = enter(fn);
    Object* klass = expect(fn, cls, "class", Kind::Class);
    if (klass == nullptr) return nullptr;
    call.className = klass->className;
    const Method* ctor = method(id);
    if (ctor == nullptr) {
      violate(std::string(fnName(fn)) + ": method ID is not one GetMethodID returned");
      return nullptr;
    }
    // A real JVM would run the wrong constructor on the object without a word, so the mismatch is
    // caught here by comparing class names.
    if (ctor->className != klass->className) {
      violate(std::string(fnName(fn)) + ": constructor of " + ctor->className + " used for " + klass->className);
      return nullptr;
    }
    const Object* message = nullptr;
    // A null message is legal and gives an exception without one. A handle that is not null has to
    // be a string.
    if (ctor->ctor != Ctor::NoArgs && args.message != nullptr) {
      message = expect(fn, args.message, "message", Kind::String);
      if (message == nullptr) return nullptr;
    }
    // Asked after the argument checks, so an injected failure does not hide a wrong handle.
    const Failure kind = failure(fn);
    if (kind != Failure::None) {
      raise(kind, fn, klass->className);
      return nullptr;
    }
    const std::u16string text = message != nullptr ? message->chars : std::u16string();
    call.text = toModifiedUtf8(text);
    jobject object = newThrowable(klass->className, message != nullptr ? &text : nullptr, fn);
    Object& created = *lookup(object);
    // The offset is stored separately from the message, as with ParseException. For the other
    // constructors hasErrorOffset stays false.
    if (ctor->ctor == Ctor::MessageOffset) {
      created.errorOffset = args.offset;
      created.hasErrorOffset = true;
    }
    return object;
  }

  // Creates a zero-filled array of the given kind. The checks run in a fixed order: a negative
  // length raises NegativeArraySizeException, then an injected failure is applied, then the size
  // limit. A test that scripts a failure therefore still sees the exception for a negative length.
  template <typename T>
  jarray newArray(Fn fn, jsize length, Kind kind) {
    enter(fn);
    if (length < 0) {
      raiseNew("java/lang/NegativeArraySizeException", num(length), fn);
      return nullptr;
    }
    const Failure failed = failure(fn);
    if (failed != Failure::None) {
      raise(failed, fn, "");
      return nullptr;
    }
    // Dividing the limit avoids the overflow that multiplying the length could cause. Without the
    // limit, a corrupt length from native code would make the test process itself allocate
    // gigabytes.
    if (static_cast<std::size_t>(length) > kMaxObjectBytes / sizeof(T)) {
      raiseNew("java/lang/OutOfMemoryError", "Java heap space", fn);
      return nullptr;
    }
    Object object;
    object.kind = kind;
    object.className = kind == Kind::ByteArray ? "[B" : kind == Kind::IntArray ? "[I" : "[J";
    if (kind == Kind::ByteArray) object.bytes.assign(static_cast<std::size_t>(length), 0);
    else if (kind == Kind::IntArray) object.ints.assign(static_cast<std::size_t>(length), 0);
    else object.longs.assign(static_cast<std::size_t>(length), 0);
    return static_cast<jarray>(add(std::move(object)));
  }

  // The unused pointer argument picks the vector by type at compile time, so region and the
  // element functions can be written once for several element types.
  static std::vector<jbyte>& elements(Object& o, jbyte*) { return o.bytes; }
  static std::vector<jlong>& elements(Object& o, jlong*) { return o.longs; }
  static std::vector<jint>& elements(Object& o, jint*) { return o.ints; }

  // Get/Set<Type>ArrayRegion: nothing is written unless the whole region lies in the array.
  template <typename T>
  void region(Fn fn, jarray array, jsize start, jsize length, T* buffer, bool write, Kind kind) {
    enter(fn);
    Object* object = expect(fn, array, "array", kind);
    if (object == nullptr) return;
    const Failure failed = failure(fn);
    if (failed != Failure::None) {
      raise(failed, fn, "injected failure");
      return;
    }
    // The null pointer carries a type and no value: it selects the elements overload for T.
    std::vector<T>& values = elements(*object, static_cast<T*>(nullptr));
    const long long size = static_cast<long long>(values.size());
    // Added as long long because the sum can exceed a jint: start 1 with length 2147483647 makes
    // 2147483648, which is then correctly larger than the array.
    if (start < 0 || length < 0 || static_cast<long long>(start) + length > size) {
      raiseNew("java/lang/ArrayIndexOutOfBoundsException",
               "Array region " + num(start) + ".." + num(static_cast<long long>(start) + length) +
                   " out of bounds for length " + num(size),
               fn);
      return;
    }
    // An empty region is still checked against the bounds above, but after that the buffer may be
    // null because nothing is copied.
    if (length == 0) return;
    if (buffer == nullptr) {
      violate(std::string(fnName(fn)) + ": buffer is null");
      return;
    }
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(T);
    // The write flag gives the direction: true copies from the caller's buffer into the array,
    // false the other way.
    if (write) std::memcpy(values.data() + start, buffer, bytes);
    else std::memcpy(buffer, values.data() + start, bytes);
  }

  // Lends out a copy of the elements. What native code writes there reaches the array when the
  // buffer is released with 0 or JNI_COMMIT, so code that forgets the release, or aborts by
  // mistake, loses its changes visibly.
  template <typename T>
  T* arrayElements(Fn fn, Borrow kind, jarray array, jboolean* isCopy, Kind arrayKind) {
    enter(fn);
    Object* object = expect(fn, array, "array", arrayKind);
    if (object == nullptr) return nullptr;
    const Failure failed = failure(fn);
    if (failed != Failure::None) {
      raise(failed, fn, "injected failure");
      return nullptr;
    }
    std::vector<T>& values = elements(*object, static_cast<T*>(nullptr));
    unsigned char* data = borrow(kind, array, values.data(), values.size() * sizeof(T));
    if (data == nullptr) {
      raiseNew("java/lang/OutOfMemoryError", "Java heap space", fn);
      return nullptr;
    }
    // Truthfully reported as a copy, since the array and the buffer are separate memory.
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return reinterpret_cast<T*>(data);
  }

  // The mode is logged before the checks, so calls() shows it even when the release is refused.
  template <typename T>
  void releaseArrayElements(Fn fn, Borrow kind, jarray array, T* pointer, jint mode, Kind arrayKind) {
    Call& call = enter(fn);
    call.hasMode = true;
    call.mode = mode;
    expect(fn, array, "array", arrayKind);  // a bad handle is recorded; the borrow still decides
    giveBack(fn, kind, array, pointer, mode, [&](const BorrowRecord& b) {
      // Copied into the array the buffer came from, whatever array the caller named.
      Object* target = lookup(b.source);
      if (target == nullptr) return;
      std::vector<T>& values = elements(*target, static_cast<T*>(nullptr));
      // The sizes match because the array's length does not change after creation. An empty array
      // is skipped since its data pointer may be null.
      if (b.size > 0) std::memcpy(values.data(), b.data, b.size);
    });
  }

  void releaseString(Fn fn, Borrow kind, jstring string, const void* pointer) {
    enter(fn);
    expect(fn, string, "string", Kind::String);
    // JNI_ABORT frees the buffer without copying, since a Java string cannot change. The empty
    // lambda merely satisfies the parameter.
    giveBack(fn, kind, string, pointer, JNI_ABORT, [](const BorrowRecord&) {});
  }
};

// The memset leaves the function slots null. Jvm's constructor fills them afterwards through
// Natives::install, so a State is not ready for JNI calls on its own.
Jvm::State::State() {
  std::memset(&table, 0, sizeof table);
  table.reserved0 = this;
  env.functions = &table;
  clear();
}

namespace {

using State = Jvm::State;

// Stops the process, since carrying on with an invented result would make a test meaningless. The
// earlier violations are printed first because no test code will run to report them. The JNIEnv is
// checked here before State::from, which would otherwise abort before the summary.
[[noreturn]] void unexpectedCall(JNIEnv* env, Fn fn) {
  const std::string message = std::string("unexpected JNI function ") + fnName(fn);
  std::fprintf(stderr, "fakejni: %s\n", message.c_str());
  if (env != nullptr && env->functions != nullptr && env->functions->reserved0 != nullptr) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.violate(message);
    for (const std::string& v : s.violations) std::fprintf(stderr, "fakejni violation: %s\n", v.c_str());
  }
  std::fflush(stderr);
  std::abort();
}

// Fills the slots of the functions the fake does not implement. It is called through the
// slot's own type; it never returns, so the differing signature does no harm.
template <int Index>
void JNICALL unexpectedStub(JNIEnv* env) {
  // The function's number is a template argument, so each slot gets a stub of its own that can
  // name the function that was called.
  unexpectedCall(env, static_cast<Fn>(Index));
}

using GenericFn = void (*)();

// The bodies behind the table's slots. They lock the State once at the entry point, and the State
// methods they call rely on that lock. An entry point must therefore not call another one while it
// holds the guard.
struct Natives {
  static jint JNICALL GetVersion(JNIEnv* env) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetVersion);
    return JNI_VERSION_10;
  }

  static jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::FindClass);
    if (name == nullptr) {
      s.violate("FindClass: name is null");
      return nullptr;
    }
    const std::string className = name;
    call.className = className;
    // Asked before the class table, so failFindClass can make a well-known class such as
    // java/lang/String fail.
    const Failure failed = s.failure(Fn::FindClass, &className);
    if (failed != Failure::None) {
      s.raise(failed, Fn::FindClass, className);
      return nullptr;
    }
    // JNI names use slashes. The dotted name is recorded as misuse and then looked up like another
    // name, which normally ends in NoClassDefFoundError as well.
    if (className.find('.') != std::string::npos) s.violate("FindClass: dotted name " + className);
    if (s.classes.count(className) == 0) {
      s.raiseNew("java/lang/NoClassDefFoundError", className, Fn::FindClass);
      return nullptr;
    }
    return s.classFor(className);
  }

  static jmethodID JNICALL GetMethodID(JNIEnv* env, jclass cls, const char* name, const char* sig) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::GetMethodID);
    Object* klass = s.expect(Fn::GetMethodID, cls, "class", Kind::Class);
    if (klass == nullptr) return nullptr;
    call.className = klass->className;
    if (name == nullptr || sig == nullptr) {
      s.violate("GetMethodID: name or signature is null");
      return nullptr;
    }
    const std::string methodName = name;
    const std::string signature = sig;
    call.text = methodName + " " + signature;
    const Failure failed = s.failure(Fn::GetMethodID);
    if (failed != Failure::None) {
      s.raise(failed, Fn::GetMethodID, methodName + signature);
      return nullptr;
    }
    bool found = false;
    Ctor ctor = Ctor::NoArgs;
    // Constructors of throwable classes are the only methods modelled. Another method name, or a
    // constructor of java/lang/Object, falls through to NoSuchMethodError.
    if (klass->throwableClass && methodName == "<init>") {
      // ParseException has no constructor with just a message, so "(Ljava/lang/String;)V" is
      // refused for it, as in Java.
      if (klass->className == kParseException) {
        found = signature == "(Ljava/lang/String;I)V";
        ctor = Ctor::MessageOffset;
      } else if (signature == "()V") {
        found = true;
        ctor = Ctor::NoArgs;
      } else if (signature == "(Ljava/lang/String;)V") {
        found = true;
        ctor = Ctor::Message;
      }
    }
    if (!found) {
      s.raiseNew("java/lang/NoSuchMethodError", methodName + signature, Fn::GetMethodID);
      return nullptr;
    }
    return s.methodHandle({klass->className, methodName, signature, ctor});
  }

  // Arguments are taken in the order and with the types of the constructor's signature, since a
  // va_list carries no type information. For an unknown ID nothing is read, and newObject then
  // reports the ID as a violation.
  static void readArgs(const Method* ctor, va_list args, CtorArgs& out) {
    if (ctor == nullptr || ctor->ctor == Ctor::NoArgs) return;
    out.message = va_arg(args, jobject);
    if (ctor->ctor == Ctor::MessageOffset) out.offset = va_arg(args, jint);
  }

  static jobject JNICALL NewObject(JNIEnv* env, jclass cls, jmethodID id, ...) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    CtorArgs ctorArgs;
    va_list args;
    va_start(args, id);
    readArgs(s.method(id), args, ctorArgs);
    va_end(args);
    return s.newObject(cls, id, ctorArgs);
  }

  static jobject JNICALL NewObjectV(JNIEnv* env, jclass cls, jmethodID id, va_list args) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    CtorArgs ctorArgs;
    readArgs(s.method(id), args, ctorArgs);
    return s.newObject(cls, id, ctorArgs);
  }

  static jobject JNICALL NewObjectA(JNIEnv* env, jclass cls, jmethodID id, const jvalue* args) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    CtorArgs ctorArgs;
    const Method* ctor = s.method(id);
    if (ctor != nullptr && ctor->ctor != Ctor::NoArgs) {
      if (args == nullptr) {
        // This path returns before newObject, which would otherwise log the call, so the entry is
        // made here. Missing arguments matter only for a constructor that takes some.
        s.enter(Fn::NewObject);
        s.violate("NewObject: arguments are null");
        return nullptr;
      }
      ctorArgs.message = args[0].l;
      if (ctor->ctor == Ctor::MessageOffset) ctorArgs.offset = args[1].i;
    }
    return s.newObject(cls, id, ctorArgs);
  }

  static jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetObjectClass);
    if (object == nullptr) {
      s.violate("GetObjectClass: object is null");
      return nullptr;
    }
    const Object* o = s.lookup(object);
    if (o == nullptr) {
      s.violate("GetObjectClass: object is no live object handle");
      return nullptr;
    }
    // The class of a class object is java/lang/Class. Its className field holds the class it
    // represents, not its own.
    return s.classFor(o->kind == Kind::Class ? std::string("java/lang/Class") : o->className);
  }

  static jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::IsSameObject);
    // Covers two nulls, which JNI treats as the same object.
    if (a == b) return JNI_TRUE;
    // A global reference and a local one of the same class; local handles are never duplicated.
    const Object* x = s.lookup(a);
    // Comparing object addresses resolves both forms: a global 0x1C and a local 0x15 for one class
    // lead to the same heap entry. The null test keeps two dead handles from counting as equal.
    return x != nullptr && x == s.lookup(b) ? JNI_TRUE : JNI_FALSE;
  }

  static jint JNICALL Throw(JNIEnv* env, jthrowable throwable) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::Throw);
    Object* t = s.expect(Fn::Throw, throwable, "throwable", Kind::Throwable);
    // JNI_ERR here means that nothing was thrown and an earlier pending exception, if there is
    // one, stays.
    if (t == nullptr) return JNI_ERR;
    call.className = t->className;
    call.text = toModifiedUtf8(t->message);
    s.makePending(throwable);
    s.thrown += 1;
    return JNI_OK;
  }

  static jint JNICALL ThrowNew(JNIEnv* env, jclass cls, const char* message) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::ThrowNew);
    Object* klass = s.expect(Fn::ThrowNew, cls, "class", Kind::Class);
    if (klass == nullptr) return JNI_ERR;
    call.className = klass->className;
    if (!klass->throwableClass) {
      s.violate("ThrowNew: " + klass->className + " is not a throwable class");
      return JNI_ERR;
    }
    std::u16string units;
    if (message != nullptr) {
      call.text = message;
      bool valid = true;
      units = fromModifiedUtf8(message, &valid);
      // The violation does not stop the throw. The message then contains U+FFFD where the bytes
      // were malformed.
      if (!valid) s.violate("ThrowNew: message is not modified UTF-8");
    }
    // A failed ThrowNew leaves the injected exception pending instead of the requested one and
    // returns JNI_ERR. With ReturnsNull nothing new is pending. Neither case raises the thrown
    // count.
    const Failure failed = s.failure(Fn::ThrowNew);
    if (failed != Failure::None) {
      s.raise(failed, Fn::ThrowNew, klass->className);
      return JNI_ERR;
    }
    s.makePending(s.newThrowable(klass->className, message != nullptr ? &units : nullptr, Fn::ThrowNew));
    s.thrown += 1;
    return JNI_OK;
  }

  static jthrowable JNICALL ExceptionOccurred(JNIEnv* env) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::ExceptionOccurred);
    return static_cast<jthrowable>(s.pending);
  }

  static jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::ExceptionCheck);
    return s.pending != nullptr ? JNI_TRUE : JNI_FALSE;
  }

  // Logs which exception was dropped, so the name is read before pending is reset. Clearing with
  // nothing pending is allowed and logs no class.
  static void clearPending(State& s, Fn fn) {
    Call& call = s.enter(fn);
    if (s.pending != nullptr) call.className = s.info(s.pending).className;
    s.pending = nullptr;
  }

  static void JNICALL ExceptionClear(JNIEnv* env) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    clearPending(s, Fn::ExceptionClear);
  }

  // HotSpot prints the exception and clears it; the fake only clears it.
  static void JNICALL ExceptionDescribe(JNIEnv* env) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    clearPending(s, Fn::ExceptionDescribe);
  }

  [[noreturn]] static void JNICALL FatalError(JNIEnv* env, const char* message) {
    {
      // The inner block ends the guard before abort, so a handler that runs on abort and queries
      // this Jvm does not wait on the lock.
      State& s = State::from(env);
      SpinGuard guard(s.busy);
      s.enter(Fn::FatalError);
      s.violate(std::string("FatalError: ") + (message != nullptr ? message : "(null)"));
      for (const std::string& v : s.violations) std::fprintf(stderr, "fakejni violation: %s\n", v.c_str());
    }
    std::fflush(stderr);
    std::abort();
  }

  // Returns the same handle it was given, since local references are not counted. Null passes
  // through as null without a violation.
  static jobject newRef(JNIEnv* env, Fn fn, jobject object) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(fn);
    if (object != nullptr && s.lookup(object) == nullptr) {
      s.violate(std::string(fnName(fn)) + ": object is no live object handle");
      return nullptr;
    }
    const Failure failed = s.failure(fn);
    if (failed != Failure::None) {
      s.raise(failed, fn, "");
      return nullptr;
    }
    return object;
  }

  // A global reference to a class is one of the process's, valid in every Jvm until deleted.
  static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
    jobject ref = newRef(env, Fn::NewGlobalRef, object);
    if (ref == nullptr) return nullptr;
    // newRef has released the lock by now, and it is taken again for the second step. Holding it
    // across both would block, as newRef locks for itself.
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    const Object* o = s.lookup(ref);
    return o->kind == Kind::Class ? State::newGlobal(o->className) : ref;
  }

  static jobject JNICALL NewLocalRef(JNIEnv* env, jobject object) { return newRef(env, Fn::NewLocalRef, object); }

  // Deleting an ordinary object handle is logged and checked, but the object stays in the heap and
  // the handle remains usable. Just a global reference to a class really dies, and only through
  // DeleteGlobalRef. Null is accepted in silence.
  static void deleteRef(JNIEnv* env, Fn fn, jobject object) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(fn);
    if (object == nullptr) return;
    if (State::isGlobal(object)) {
      if (fn != Fn::DeleteGlobalRef) s.violate(std::string(fnName(fn)) + ": object is a global reference");
      else if (!State::deleteGlobal(object)) s.violate("DeleteGlobalRef: no live global reference");
      return;
    }
    if (s.lookup(object) == nullptr) s.violate(std::string(fnName(fn)) + ": object is no live object handle");
  }

  static void JNICALL DeleteLocalRef(JNIEnv* env, jobject object) { deleteRef(env, Fn::DeleteLocalRef, object); }
  static void JNICALL DeleteGlobalRef(JNIEnv* env, jobject object) { deleteRef(env, Fn::DeleteGlobalRef, object); }
  static void JNICALL DeleteWeakGlobalRef(JNIEnv* env, jweak object) { deleteRef(env, Fn::DeleteWeakGlobalRef, object); }

  static jobjectRefType JNICALL GetObjectRefType(JNIEnv* env, jobject object) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetObjectRefType);
    if (object == nullptr || s.lookup(object) == nullptr) return JNIInvalidRefType;
    // A global reference to an object that is no class shares that object's handle, so it is
    // reported as a local one.
    return State::isGlobal(object) ? JNIGlobalRefType : JNILocalRefType;
  }

  // The capacity is checked for its sign and not kept. Pushed frames are counted so that
  // PopLocalFrame can detect a pop without a push.
  static jint reserveRefs(JNIEnv* env, Fn fn, jint capacity) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(fn);
    if (capacity < 0) {
      s.violate(std::string(fnName(fn)) + ": negative capacity " + num(capacity));
      return JNI_ERR;
    }
    const Failure failed = s.failure(fn);
    if (failed != Failure::None) {
      s.raise(failed, fn, "");
      return JNI_ERR;
    }
    if (fn == Fn::PushLocalFrame) s.localFrames += 1;
    return JNI_OK;
  }

  static jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity) {
    return reserveRefs(env, Fn::EnsureLocalCapacity, capacity);
  }
  static jint JNICALL PushLocalFrame(JNIEnv* env, jint capacity) { return reserveRefs(env, Fn::PushLocalFrame, capacity); }

  static jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::PopLocalFrame);
    if (s.localFrames == 0) s.violate("PopLocalFrame: no frame pushed");
    else s.localFrames -= 1;
    // Popping does not invalidate handles made inside the frame, so the result needs no new
    // reference and is returned as it came.
    return result;
  }

  // --- Strings.
  static jstring JNICALL NewString(JNIEnv* env, const jchar* units, jsize length) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::NewString);
    // A negative length is treated as a bug in the native code and recorded as a violation, unlike
    // the array functions, where Java defines an exception for it.
    if (length < 0) {
      s.violate("NewString: negative length " + num(length));
      return nullptr;
    }
    if (units == nullptr && length > 0) {
      s.violate("NewString: characters are null for length " + num(length));
      return nullptr;
    }
    const Failure failed = s.failure(Fn::NewString);
    if (failed != Failure::None) {
      s.raise(failed, Fn::NewString, "");
      return nullptr;
    }
    // The limit is turned into a number of units, so the comparison cannot overflow.
    if (static_cast<std::size_t>(length) > kMaxObjectBytes / sizeof(jchar)) {
      s.raiseNew("java/lang/OutOfMemoryError", "Java heap space", Fn::NewString);
      return nullptr;
    }
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    static_assert(sizeof(jchar) == sizeof(char16_t), "a jchar is one UTF-16 unit");
    // With length 0 the caller may pass null units, so nothing is copied then.
    if (length > 0) std::memcpy(&text[0], units, static_cast<std::size_t>(length) * sizeof(jchar));
    // The last log entry is this call's own, as no other enter has run since. The text is set
    // after the failure checks, so a failed call is logged without it.
    s.log.back().text = toModifiedUtf8(text);
    return s.newString(std::move(text));
  }

  static jstring JNICALL NewStringUTF(JNIEnv* env, const char* bytes) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::NewStringUTF);
    if (bytes == nullptr) {
      s.violate("NewStringUTF: bytes are null");
      return nullptr;
    }
    // The log keeps the raw bytes as passed, even where they are malformed, while the string
    // object receives the decoded units.
    call.text = bytes;
    bool valid = true;
    std::u16string units = fromModifiedUtf8(bytes, &valid);
    if (!valid) s.violate("NewStringUTF: bytes are not modified UTF-8");
    const Failure failed = s.failure(Fn::NewStringUTF);
    if (failed != Failure::None) {
      s.raise(failed, Fn::NewStringUTF, "");
      return nullptr;
    }
    return s.newString(std::move(units));
  }

  static jsize JNICALL GetStringLength(JNIEnv* env, jstring string) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetStringLength);
    const Object* o = s.expect(Fn::GetStringLength, string, "string", Kind::String);
    // The length is in UTF-16 units, so a character outside the basic plane counts as 2.
    return o != nullptr ? static_cast<jsize>(o->chars.size()) : 0;
  }

  static jsize JNICALL GetStringUTFLength(JNIEnv* env, jstring string) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetStringUTFLength);
    const Object* o = s.expect(Fn::GetStringUTFLength, string, "string", Kind::String);
    // Counts bytes without a terminating zero: a string of the single unit U+0000 has length 1
    // above and 2 here.
    return o != nullptr ? static_cast<jsize>(toModifiedUtf8(o->chars).size()) : 0;
  }

  static const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::GetStringUTFChars);
    const Object* o = s.expect(Fn::GetStringUTFChars, string, "string", Kind::String);
    if (o == nullptr) return nullptr;
    const std::string bytes = toModifiedUtf8(o->chars);
    call.text = bytes;
    const Failure failed = s.failure(Fn::GetStringUTFChars);
    if (failed != Failure::None) {
      s.raise(failed, Fn::GetStringUTFChars, "");
      return nullptr;
    }
    // One byte more than the text, for the terminating zero. Embedded U+0000 units are encoded as
    // C0 80, so this is the sole zero byte in the buffer.
    unsigned char* data = s.borrow(Borrow::StringUTFChars, string, bytes.c_str(), bytes.size() + 1);
    if (data == nullptr) {
      s.raiseNew("java/lang/OutOfMemoryError", "Java heap space", Fn::GetStringUTFChars);
      return nullptr;
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return reinterpret_cast<const char*>(data);
  }

  static void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring string, const char* chars) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.releaseString(Fn::ReleaseStringUTFChars, Borrow::StringUTFChars, string, chars);
  }

  // The units come without a terminating zero, so reading one more is an overrun.
  static const jchar* JNICALL GetStringChars(JNIEnv* env, jstring string, jboolean* isCopy) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    Call& call = s.enter(Fn::GetStringChars);
    const Object* o = s.expect(Fn::GetStringChars, string, "string", Kind::String);
    if (o == nullptr) return nullptr;
    call.text = toModifiedUtf8(o->chars);
    const Failure failed = s.failure(Fn::GetStringChars);
    if (failed != Failure::None) {
      s.raise(failed, Fn::GetStringChars, "");
      return nullptr;
    }
    // jchar and char16_t are different types of the same width, so the units are copied into a
    // vector of the JNI type before they are lent out.
    std::vector<jchar> units(o->chars.begin(), o->chars.end());
    unsigned char* data = s.borrow(Borrow::StringChars, string, units.data(), units.size() * sizeof(jchar));
    if (data == nullptr) {
      s.raiseNew("java/lang/OutOfMemoryError", "Java heap space", Fn::GetStringChars);
      return nullptr;
    }
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return reinterpret_cast<const jchar*>(data);
  }

  static void JNICALL ReleaseStringChars(JNIEnv* env, jstring string, const jchar* chars) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.releaseString(Fn::ReleaseStringChars, Borrow::StringChars, string, chars);
  }

  // Returns the string's units, or null when the range lies outside it.
  static const Object* stringRange(State& s, Fn fn, jstring string, jsize start, jsize length) {
    const Object* o = s.expect(fn, string, "string", Kind::String);
    if (o == nullptr) return nullptr;
    const long long size = static_cast<long long>(o->chars.size());
    // The sum is formed as long long, so a large start and length cannot wrap to a small end and
    // pass the check.
    if (start < 0 || length < 0 || static_cast<long long>(start) + length > size) {
      s.raiseNew("java/lang/StringIndexOutOfBoundsException",
                 "begin " + num(start) + ", end " + num(static_cast<long long>(start) + length) + ", length " +
                     num(size),
                 fn);
      return nullptr;
    }
    return o;
  }

  static void JNICALL GetStringRegion(JNIEnv* env, jstring string, jsize start, jsize length, jchar* buffer) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetStringRegion);
    const Object* o = stringRange(s, Fn::GetStringRegion, string, start, length);
    if (o == nullptr || length == 0) return;
    if (buffer == nullptr) {
      s.violate("GetStringRegion: buffer is null");
      return;
    }
    for (jsize i = 0; i < length; ++i) buffer[i] = o->chars[static_cast<std::size_t>(start + i)];
  }

  static void JNICALL GetStringUTFRegion(JNIEnv* env, jstring string, jsize start, jsize length, char* buffer) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetStringUTFRegion);
    const Object* o = stringRange(s, Fn::GetStringUTFRegion, string, start, length);
    if (o == nullptr) return;
    // Checked even for length 0, unlike in GetStringRegion, because the terminating zero is
    // written in that case too.
    if (buffer == nullptr) {
      s.violate("GetStringUTFRegion: buffer is null");
      return;
    }
    const std::string bytes =
        toModifiedUtf8(o->chars.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length)));
    // The buffer has to hold up to three bytes per unit plus the zero: a range of 4 units can need
    // 13 bytes.
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);  // with its terminating zero, as HotSpot
  }

  // --- Arrays.
  static jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetArrayLength);
    // Four kinds are acceptable here, more than expect can test for, so the check is made by hand
    // and expect is called just to word the violation.
    const Object* o = array == nullptr ? nullptr : s.lookup(array);
    if (o == nullptr || !isArray(o->kind)) {
      // As expect() reports it: null, no live handle, or the kind it is.
      s.expect(Fn::GetArrayLength, array, "array", Kind::ByteArray);
      return 0;
    }
    switch (o->kind) {
      case Kind::ByteArray: return static_cast<jsize>(o->bytes.size());
      case Kind::IntArray: return static_cast<jsize>(o->ints.size());
      case Kind::ObjectArray: return static_cast<jsize>(o->elements.size());
      default: return static_cast<jsize>(o->longs.size());
    }
  }

  static jintArray JNICALL NewIntArray(JNIEnv* env, jsize length) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    return static_cast<jintArray>(s.newArray<jint>(Fn::NewIntArray, length, Kind::IntArray));
  }

  static void JNICALL GetIntArrayRegion(JNIEnv* env, jintArray a, jsize start, jsize len, jint* buf) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.region<jint>(Fn::GetIntArrayRegion, a, start, len, buf, false, Kind::IntArray);
  }

  static void JNICALL SetIntArrayRegion(JNIEnv* env, jintArray a, jsize start, jsize len, const jint* buf) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    // region has one pointer parameter for both directions. With write set to true it only reads
    // from the buffer, so removing the const does no harm.
    s.region<jint>(Fn::SetIntArrayRegion, a, start, len, const_cast<jint*>(buf), true, Kind::IntArray);
  }

  // The elements' class is kept as the array's element type, as "java/lang/String" or "[B".
  static jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize length, jclass elementClass, jobject initial) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    const Fn fn = Fn::NewObjectArray;
    Call& call = s.enter(fn);
    Object* klass = s.expect(fn, elementClass, "element class", Kind::Class);
    if (klass == nullptr) return nullptr;
    call.className = klass->className;
    // The initial element may be null, but another value must be a handle the fake knows before it
    // is stored in the slots.
    if (initial != nullptr && s.lookup(initial) == nullptr) {
      s.violate("NewObjectArray: initial element is no live object handle");
      return nullptr;
    }
    if (length < 0) {
      s.raiseNew("java/lang/NegativeArraySizeException", num(length), fn);
      return nullptr;
    }
    const Failure failed = s.failure(fn);
    if (failed != Failure::None) {
      s.raise(failed, fn, "");
      return nullptr;
    }
    if (static_cast<std::size_t>(length) > kMaxObjectBytes / sizeof(jobject)) {
      s.raiseNew("java/lang/OutOfMemoryError", "Java heap space", fn);
      return nullptr;
    }
    return s.newObjectArray(klass->className, std::vector<jobject>(static_cast<std::size_t>(length), initial));
  }

  // The object array's element at index, or null with an index exception pending.
  static Object* elementAt(State& s, Fn fn, jobjectArray array, jsize index) {
    // Returns the array object once the index has been found valid. The callers then read or write
    // the slot themselves.
    Object* o = s.expect(fn, array, "array", Kind::ObjectArray);
    if (o == nullptr) return nullptr;
    const Failure failed = s.failure(fn);
    if (failed != Failure::None) {
      s.raise(failed, fn, "injected failure");
      return nullptr;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= o->elements.size()) {
      s.raiseNew("java/lang/ArrayIndexOutOfBoundsException",
                 "Index " + num(index) + " out of bounds for length " + num(static_cast<long long>(o->elements.size())),
                 fn);
      return nullptr;
    }
    return o;
  }

  static jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.enter(Fn::GetObjectArrayElement);
    Object* o = elementAt(s, Fn::GetObjectArrayElement, array, index);
    return o == nullptr ? nullptr : o->elements[static_cast<std::size_t>(index)];
  }

  static void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    const Fn fn = Fn::SetObjectArrayElement;
    s.enter(fn);
    // The value is checked before the array and the index, so a bad handle is recorded even when
    // the call would fail anyway.
    const Object* element = value == nullptr ? nullptr : s.lookup(value);
    if (value != nullptr && element == nullptr) {
      s.violate("SetObjectArrayElement: value is no live object handle");
      return;
    }
    Object* o = elementAt(s, fn, array, index);
    if (o == nullptr) return;
    // The store is judged by class names and not by inheritance. An Object[] takes anything, a
    // "[Ljava/lang/String;" takes java/lang/String, and a "[[B" takes an element whose class is
    // "[B", since "[" + "[B" matches. A subclass of the element type is refused unless the array
    // is an Object[]. Null fits in everywhere.
    if (element != nullptr && o->className != "[Ljava/lang/Object;" && o->className != "[L" + element->className + ";" &&
        o->className != "[" + element->className) {
      s.raiseNew("java/lang/ArrayStoreException", element->className, fn);
      return;
    }
    o->elements[static_cast<std::size_t>(index)] = value;
  }

  static jbyteArray JNICALL NewByteArray(JNIEnv* env, jsize length) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    return static_cast<jbyteArray>(s.newArray<jbyte>(Fn::NewByteArray, length, Kind::ByteArray));
  }

  static jlongArray JNICALL NewLongArray(JNIEnv* env, jsize length) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    return static_cast<jlongArray>(s.newArray<jlong>(Fn::NewLongArray, length, Kind::LongArray));
  }

  static void JNICALL GetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize len, jbyte* buf) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.region<jbyte>(Fn::GetByteArrayRegion, a, start, len, buf, false, Kind::ByteArray);
  }

  static void JNICALL SetByteArrayRegion(JNIEnv* env, jbyteArray a, jsize start, jsize len, const jbyte* buf) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    // The const is removed as in SetIntArrayRegion, and region does not write to the buffer here.
    s.region<jbyte>(Fn::SetByteArrayRegion, a, start, len, const_cast<jbyte*>(buf), true, Kind::ByteArray);
  }

  static void JNICALL GetLongArrayRegion(JNIEnv* env, jlongArray a, jsize start, jsize len, jlong* buf) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.region<jlong>(Fn::GetLongArrayRegion, a, start, len, buf, false, Kind::LongArray);
  }

  static void JNICALL SetLongArrayRegion(JNIEnv* env, jlongArray a, jsize start, jsize len, const jlong* buf) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.region<jlong>(Fn::SetLongArrayRegion, a, start, len, const_cast<jlong*>(buf), true, Kind::LongArray);
  }

  static jbyte* JNICALL GetByteArrayElements(JNIEnv* env, jbyteArray a, jboolean* isCopy) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    return s.arrayElements<jbyte>(Fn::GetByteArrayElements, Borrow::ByteElements, a, isCopy, Kind::ByteArray);
  }

  static void JNICALL ReleaseByteArrayElements(JNIEnv* env, jbyteArray a, jbyte* elems, jint mode) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.releaseArrayElements<jbyte>(Fn::ReleaseByteArrayElements, Borrow::ByteElements, a, elems, mode,
                                  Kind::ByteArray);
  }

  static jlong* JNICALL GetLongArrayElements(JNIEnv* env, jlongArray a, jboolean* isCopy) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    return s.arrayElements<jlong>(Fn::GetLongArrayElements, Borrow::LongElements, a, isCopy, Kind::LongArray);
  }

  static void JNICALL ReleaseLongArrayElements(JNIEnv* env, jlongArray a, jlong* elems, jint mode) {
    State& s = State::from(env);
    SpinGuard guard(s.busy);
    s.releaseArrayElements<jlong>(Fn::ReleaseLongArrayElements, Borrow::LongElements, a, elems, mode,
                                  Kind::LongArray);
  }

  // The list first puts an aborting stub into each slot, and the assignments then replace those
  // the fake implements. The order matters, because the stubs would otherwise overwrite the real
  // functions.
  static void install(JNINativeInterface_& t) {
// The cast goes through GenericFn because a direct cast between unrelated function types draws
// compiler warnings.
#define FAKEJNI_FN(name)                                       \
  t.name = reinterpret_cast<decltype(t.name)>(                 \
      reinterpret_cast<GenericFn>(&unexpectedStub<static_cast<int>(Fn::name)>));
#include "JniFunctions.inc"
#undef FAKEJNI_FN
    // A newly written function has to be assigned here as well, or calls to it still end in the
    // stub. The assignments have no casts, so a signature that differs from jni.h does not
    // compile.
    t.GetVersion = &GetVersion;
    t.FindClass = &FindClass;
    t.GetMethodID = &GetMethodID;
    t.NewObject = &NewObject;
    t.NewObjectV = &NewObjectV;
    t.NewObjectA = &NewObjectA;
    t.GetObjectClass = &GetObjectClass;
    t.IsSameObject = &IsSameObject;
    t.Throw = &Throw;
    t.ThrowNew = &ThrowNew;
    t.ExceptionOccurred = &ExceptionOccurred;
    t.ExceptionCheck = &ExceptionCheck;
    t.ExceptionClear = &ExceptionClear;
    t.ExceptionDescribe = &ExceptionDescribe;
    t.FatalError = &FatalError;
    t.NewGlobalRef = &NewGlobalRef;
    t.NewLocalRef = &NewLocalRef;
    t.DeleteLocalRef = &DeleteLocalRef;
    t.DeleteGlobalRef = &DeleteGlobalRef;
    t.DeleteWeakGlobalRef = &DeleteWeakGlobalRef;
    t.GetObjectRefType = &GetObjectRefType;
    t.EnsureLocalCapacity = &EnsureLocalCapacity;
    t.PushLocalFrame = &PushLocalFrame;
    t.PopLocalFrame = &PopLocalFrame;
    t.NewString = &NewString;
    t.NewStringUTF = &NewStringUTF;
    t.GetStringLength = &GetStringLength;
    t.GetStringUTFLength = &GetStringUTFLength;
    t.GetStringUTFChars = &GetStringUTFChars;
    t.ReleaseStringUTFChars = &ReleaseStringUTFChars;
    t.GetStringChars = &GetStringChars;
    t.ReleaseStringChars = &ReleaseStringChars;
    t.GetStringRegion = &GetStringRegion;
    t.GetStringUTFRegion = &GetStringUTFRegion;
    t.GetArrayLength = &GetArrayLength;
    t.NewByteArray = &NewByteArray;
    t.NewLongArray = &NewLongArray;
    t.GetByteArrayRegion = &GetByteArrayRegion;
    t.SetByteArrayRegion = &SetByteArrayRegion;
    t.GetLongArrayRegion = &GetLongArrayRegion;
    t.SetLongArrayRegion = &SetLongArrayRegion;
    t.GetByteArrayElements = &GetByteArrayElements;
    t.ReleaseByteArrayElements = &ReleaseByteArrayElements;
    t.GetLongArrayElements = &GetLongArrayElements;
    t.ReleaseLongArrayElements = &ReleaseLongArrayElements;
    t.NewIntArray = &NewIntArray;
    t.GetIntArrayRegion = &GetIntArrayRegion;
    t.SetIntArrayRegion = &SetIntArrayRegion;
    t.NewObjectArray = &NewObjectArray;
    t.GetObjectArrayElement = &GetObjectArrayElement;
    t.SetObjectArrayElement = &SetObjectArrayElement;
  }
};

}  // namespace

// --- Jvm.

Jvm::Jvm() : state_(std::make_unique<State>()) { Natives::install(state_->table); }

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Jvm::~Jvm() = default;

// The pointer stays the same for the life of the Jvm, across resets too.
JNIEnv* Jvm::env() { return &state_->env; }

void Jvm::reset() {
  SpinGuard guard(state_->busy);
  state_->clear();
}

// n counts from 1 and from the last reset, including calls made before this one. If two NewString
// calls have already happened, the next is number 3. A second rule for the same call replaces the
// first.
void Jvm::failNth(Fn fn, int n, Failure kind) {
  SpinGuard guard(state_->busy);
  state_->nthFailures[{static_cast<int>(fn), n}] = kind;
}

// Applies to all later lookups of this class until a reset, unless a failNth rule for the
// particular call comes first.
void Jvm::failFindClass(const std::string& className, Failure kind) {
  SpinGuard guard(state_->busy);
  state_->classFailures[className] = kind;
}

void Jvm::setFailureHook(FailureHook hook) {
  SpinGuard guard(state_->busy);
  state_->hook = std::move(hook);
}

void Jvm::defineClass(const std::string& className, bool throwable) {
  SpinGuard guard(state_->busy);
  state_->classes[className] = throwable;
  state_->classesDefined = true;
  // FindClass may have created the class object already with the old flag, so it is corrected in
  // place. Without this, ThrowNew on that handle would go by the former definition.
  auto handle = state_->classHandles.find(className);
  if (handle != state_->classHandles.end()) state_->lookup(handle->second)->throwableClass = throwable;
}

// The result points into the State and is overwritten by the next call of this method, so a test
// that wants to compare two exceptions must copy it. Null means that none is pending.
const ExceptionInfo* Jvm::pendingException() const {
  SpinGuard guard(state_->busy);
  if (state_->pending == nullptr) return nullptr;
  state_->pendingSnapshot = state_->info(state_->pending);
  return &state_->pendingSnapshot;
}

int Jvm::thrownCount() const {
  SpinGuard guard(state_->busy);
  return state_->thrown;
}

std::vector<ExceptionInfo> Jvm::exceptionHistory() const {
  SpinGuard guard(state_->busy);
  return state_->history;
}

ExceptionInfo Jvm::exceptionInfo(jobject throwable) const {
  SpinGuard guard(state_->busy);
  return state_->info(throwable);
}

// Zero at the end of a test means that every borrowed buffer was freed. A release with JNI_COMMIT
// alone leaves its buffer in this count.
std::size_t Jvm::outstandingBorrows() const {
  SpinGuard guard(state_->busy);
  return state_->borrows.size();
}

std::size_t Jvm::outstandingBorrows(Borrow kind) const {
  SpinGuard guard(state_->busy);
  std::size_t n = 0;
  for (const BorrowRecord& b : state_->borrows) n += b.kind == kind ? 1 : 0;
  return n;
}

int Jvm::borrowCount(Borrow kind) const {
  SpinGuard guard(state_->busy);
  return state_->borrowCounts[static_cast<int>(kind)];
}

// Counts accepted releases, commits included, so it can exceed borrowCount without a fault in the
// pairing.
int Jvm::releaseCount(Borrow kind) const {
  SpinGuard guard(state_->busy);
  return state_->releaseCounts[static_cast<int>(kind)];
}

std::vector<jint> Jvm::releaseModes(Borrow kind) const {
  SpinGuard guard(state_->busy);
  return state_->modes[static_cast<int>(kind)];
}

std::vector<std::string> Jvm::violations() const {
  SpinGuard guard(state_->busy);
  return state_->violations;
}

// One violation per line, and an empty string when there was none, which a test can compare with
// "" to get the details in its failure message.
std::string Jvm::report() const {
  SpinGuard guard(state_->busy);
  std::string out;
  for (const std::string& v : state_->violations) out += v + "\n";
  return out;
}

std::vector<Call> Jvm::calls() const {
  SpinGuard guard(state_->busy);
  return state_->log;
}

int Jvm::callCount(Fn fn) const {
  SpinGuard guard(state_->busy);
  return state_->counts[static_cast<int>(fn)];
}

// Objects made through the Jvm skip enter, so a test's setup does not show up in calls() or shift
// the numbers failNth counts by. Injected failures do not affect them either.
jstring Jvm::newString(const std::u16string& units) {
  SpinGuard guard(state_->busy);
  return state_->newString(units);
}

jstring Jvm::newString(const std::string& modifiedUtf8) {
  SpinGuard guard(state_->busy);
  return state_->newString(fromModifiedUtf8(modifiedUtf8));
}

namespace {

// Serves int, int8_t and uint8_t values alike. The step through unsigned char keeps the low eight
// bits, so a test may write 200 or -56 and gets the same byte, C8.
template <typename Values>
Object byteArrayOf(const Values& values) {
  Object object;
  object.kind = Kind::ByteArray;
  object.className = "[B";
  for (auto v : values) object.bytes.push_back(static_cast<jbyte>(static_cast<unsigned char>(v)));
  return object;
}

}  // namespace

jbyteArray Jvm::newByteArray(std::initializer_list<int> values) {
  SpinGuard guard(state_->busy);
  return static_cast<jbyteArray>(state_->add(byteArrayOf(values)));
}

jbyteArray Jvm::newByteArray(const std::vector<std::int8_t>& values) {
  SpinGuard guard(state_->busy);
  return static_cast<jbyteArray>(state_->add(byteArrayOf(values)));
}

jbyteArray Jvm::newByteArray(const std::vector<std::uint8_t>& values) {
  SpinGuard guard(state_->busy);
  return static_cast<jbyteArray>(state_->add(byteArrayOf(values)));
}

jlongArray Jvm::newLongArray(jsize length) {
  // A negative length becomes an empty array. The lock is left to the other overload, since taking
  // it here as well would block.
  return newLongArray(std::vector<jlong>(static_cast<std::size_t>(length < 0 ? 0 : length), 0));
}

jlongArray Jvm::newLongArray(const std::vector<jlong>& values) {
  SpinGuard guard(state_->busy);
  Object object;
  object.kind = Kind::LongArray;
  object.className = "[J";
  object.longs = values;
  return static_cast<jlongArray>(state_->add(std::move(object)));
}

jintArray Jvm::newIntArray(const std::vector<jint>& values) {
  SpinGuard guard(state_->busy);
  Object object;
  object.kind = Kind::IntArray;
  object.className = "[I";
  object.ints = values;
  return static_cast<jintArray>(state_->add(std::move(object)));
}

jobjectArray Jvm::newObjectArray(const std::string& elementClass, const std::vector<jobject>& elements) {
  SpinGuard guard(state_->busy);
  // The element class is written as for NewObjectArray: "java/lang/String" for strings, "[B" for
  // byte arrays. The elements are stored without being checked against it.
  return state_->newObjectArray(elementClass, elements);
}

jclass Jvm::classHandle(const std::string& className) {
  SpinGuard guard(state_->busy);
  // An unknown class gives null without an exception, since this is a test's query and not a JNI
  // call.
  if (state_->classes.count(className) == 0) return nullptr;
  return state_->classFor(className);
}

// Lets a test start native code with an exception already pending. It appears in the history with
// Throw as its origin, but thrownCount stays as it was.
void Jvm::setPending(const std::string& className, const std::string& message) {
  SpinGuard guard(state_->busy);
  state_->raiseNew(className, message, Fn::Throw);
}

std::vector<std::uint8_t> Jvm::bytes(jbyteArray array) const {
  SpinGuard guard(state_->busy);
  const Object* o = state_->lookup(array);
  if (o == nullptr || o->kind != Kind::ByteArray) return {};
  // Converts signed bytes to unsigned, so a stored -1 reads as 255. A handle of another kind gives
  // an empty vector, the same result as an empty array.
  return std::vector<std::uint8_t>(o->bytes.begin(), o->bytes.end());
}

std::vector<jlong> Jvm::longs(jlongArray array) const {
  SpinGuard guard(state_->busy);
  const Object* o = state_->lookup(array);
  if (o == nullptr || o->kind != Kind::LongArray) return {};
  return o->longs;
}

std::vector<jint> Jvm::ints(jintArray array) const {
  SpinGuard guard(state_->busy);
  const Object* o = state_->lookup(array);
  if (o == nullptr || o->kind != Kind::IntArray) return {};
  return o->ints;
}

std::vector<jobject> Jvm::objects(jobjectArray array) const {
  SpinGuard guard(state_->busy);
  const Object* o = state_->lookup(array);
  if (o == nullptr || o->kind != Kind::ObjectArray) return {};
  return o->elements;
}

std::u16string Jvm::utf16(jstring string) const {
  SpinGuard guard(state_->busy);
  const Object* o = state_->lookup(string);
  if (o == nullptr || o->kind != Kind::String) return {};
  return o->chars;
}

std::string Jvm::modifiedUtf8(jstring string) const {
  // utf16 takes the lock and returns a copy, so the conversion runs without it.
  return toModifiedUtf8(utf16(string));
}

}  // namespace fakejni
