// The fake JVM's own semantics, as the bridge tests rely on them.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "FakeJni.h"

using fakejni::Borrow;
using fakejni::Failure;
using fakejni::Fn;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// GCC announces ASan with a macro, clang through __has_feature. The feature test sits in its own
// nested #if because a compiler without __has_feature could not parse that expression, even behind
// a defined() check on the same line.
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// Copies the name out at once, because the pointer from pendingException() is valid only until the
// next call on the Jvm. The "(none)" text lets a test compare the pending and the nothing-pending
// outcome with the same EXPECT_EQ.
std::string pendingClass(const fakejni::Jvm& jvm) {
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  return e != nullptr ? e->className : std::string("(none)");
}

// --- Borrowed elements are copies; the release mode decides what reaches the array.

struct ReleaseCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and made
  // of letters and digits.
  const char* name;
  jint mode;
  // Contents of the array {1, 2, 3} once a copy with its first element set to 9 has been released
  // with this mode.
  std::vector<std::uint8_t> arrayAfter;
  std::size_t outstandingAfter;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ReleaseCase.
// Without it a failing case would be shown as a dump of raw bytes.
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class ReleaseModes : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseModes, CopyBackAndFreeFollowTheMode) {
  const ReleaseCase& c = GetParam();
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jbyteArray array = jvm.newByteArray({1, 2, 3});

  jboolean isCopy = JNI_FALSE;
  jbyte* elements = env->GetByteArrayElements(array, &isCopy);
  ASSERT_NE(elements, nullptr);
  EXPECT_EQ(isCopy, JNI_TRUE);
  elements[0] = 9;
  // Has to be checked before the release: afterwards, modes 0 and JNI_COMMIT have written the 9
  // into the array and a copy could no longer be told from direct access.
  EXPECT_EQ(jvm.bytes(array), (std::vector<std::uint8_t>{1, 2, 3})) << "a copy, not the array";

  env->ReleaseByteArrayElements(array, elements, c.mode);
  EXPECT_EQ(jvm.bytes(array), c.arrayAfter);
  EXPECT_EQ(jvm.outstandingBorrows(Borrow::ByteElements), c.outstandingAfter);
  // Must run before the clean-up release below, which would add JNI_ABORT as a second entry.
  EXPECT_EQ(jvm.releaseModes(Borrow::ByteElements), std::vector<jint>{c.mode});
  // Only the JNI_COMMIT case still holds its borrow here. Releasing it with JNI_ABORT frees the
  // copy, so the next check can ask for zero borrows in all three cases.
  if (c.outstandingAfter > 0) env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
}

// The test writes 9 over the 1 in {1, 2, 3}. Mode 0 and JNI_COMMIT both give {9, 2, 3} and differ
// only in the borrow count, 0 against 1; JNI_ABORT gives 0 borrows and leaves {1, 2, 3}.
INSTANTIATE_TEST_SUITE_P(
    Fake, ReleaseModes,
    ::testing::Values(ReleaseCase{"CopyBackAndFree", 0, {9, 2, 3}, 0},
                      ReleaseCase{"CommitKeepsBorrow", JNI_COMMIT, {9, 2, 3}, 1},
                      ReleaseCase{"AbortDropsChanges", JNI_ABORT, {1, 2, 3}, 0}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

TEST(FakeJni, BadReleasesAreViolations) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jbyteArray array = jvm.newByteArray({1, 2});
  jstring string = jvm.newString(std::string("x"));

  jbyte* elements = env->GetByteArrayElements(array, nullptr);
  env->ReleaseByteArrayElements(array, elements, 0);
  // The pointer is already freed and is passed only as a value. The expected text differs from the
  // one for an unknown pointer, so the fake has to remember buffers it has taken back.
  env->ReleaseByteArrayElements(array, elements, 0);
  jbyte local[2] = {};
  env->ReleaseByteArrayElements(array, local, JNI_ABORT);
  const char* chars = env->GetStringUTFChars(string, nullptr);
  // A live borrow handed to the wrong release function. The casts are needed because the parameter
  // types would otherwise reject it. The refused call must leave the string borrow in place, which
  // is why the count is still 1 and the proper release after it succeeds.
  env->ReleaseByteArrayElements(array, reinterpret_cast<jbyte*>(const_cast<char*>(chars)), 0);
  EXPECT_EQ(jvm.outstandingBorrows(Borrow::StringUTFChars), 1u);
  env->ReleaseStringUTFChars(string, chars);

  EXPECT_EQ(jvm.violations(),
            (std::vector<std::string>{"ReleaseByteArrayElements: buffer was released before",
                                      "ReleaseByteArrayElements: pointer was never borrowed",
                                      "ReleaseByteArrayElements: buffer was borrowed by another function"}));
  // One successful borrow and one accepted release: the three refused releases raise neither
  // count.
  EXPECT_EQ(jvm.borrowCount(Borrow::ByteElements), 1);
  EXPECT_EQ(jvm.releaseCount(Borrow::ByteElements), 1);
  EXPECT_EQ(jvm.releaseCount(Borrow::StringUTFChars), 1);
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
}

TEST(FakeJni, WriteOutsideBorrowedBufferIsCaught) {
  // Under ASan the copy is exactly sized with no guard zone, so the stray write would end the test
  // process before any violation could be recorded.
  if (kAsan) GTEST_SKIP() << "ASan reports the write itself";
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jbyteArray array = jvm.newByteArray({1, 2, 3});
  jbyte* elements = env->GetByteArrayElements(array, nullptr);
  // Index 3 is the first byte past the three-byte copy, so the write lands in the guard zone.
  // Nothing notices it until the release, which checks the guards even for JNI_ABORT.
  elements[3] = 0;
  env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
  EXPECT_EQ(jvm.violations(),
            std::vector<std::string>{"ReleaseByteArrayElements: the code wrote outside the borrowed buffer"});
}

// --- Strings: UTF-16 inside, modified UTF-8 at the JNI boundary.

struct Utf8Case {
  const char* name;
  std::u16string units;
  std::string modifiedUtf8;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class ModifiedUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Encodes the units and compares with the bytes, then decodes the same bytes and compares with the
// units. Each direction is held against the table, so two errors that cancel out in a round trip
// would still show.
TEST_P(ModifiedUtf8, BothDirections) {
  const Utf8Case& c = GetParam();
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();

  jstring fromUnits = jvm.newString(c.units);
  const char* chars = env->GetStringUTFChars(fromUnits, nullptr);
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(std::string(chars), c.modifiedUtf8);  // one terminating zero, no raw NUL inside
  // The lengths count different things: encoded bytes without the terminator, and UTF-16 units.
  // The Nul case gives 4 and 3, the Supplementary case 6 and 2.
  EXPECT_EQ(env->GetStringUTFLength(fromUnits), static_cast<jsize>(c.modifiedUtf8.size()));
  EXPECT_EQ(env->GetStringLength(fromUnits), static_cast<jsize>(c.units.size()));
  env->ReleaseStringUTFChars(fromUnits, chars);

  jstring fromBytes = env->NewStringUTF(c.modifiedUtf8.c_str());
  EXPECT_EQ(jvm.utf16(fromBytes), c.units);
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
}

// U+1F600 is the surrogate pair D83D DE00; each half is encoded alone, giving ED A0 BD and ED B8
// 80. The Nul case passes the length 3 because the constructor would otherwise stop at the
// embedded zero, and its byte literal is split before "b" because b would be read as another hex
// digit of \x80.
INSTANTIATE_TEST_SUITE_P(
    Fake, ModifiedUtf8,
    ::testing::Values(Utf8Case{"Ascii", u"SCardConnect+ ", "SCardConnect+ "},
                      Utf8Case{"Nul", std::u16string(u"a\0b", 3), "a\xC0\x80" "b"},
                      Utf8Case{"TwoBytes", u"\u00E4", "\xC3\xA4"},
                      Utf8Case{"ThreeBytes", u"\u20AC", "\xE2\x82\xAC"},
                      Utf8Case{"Supplementary", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
                      Utf8Case{"Empty", u"", ""}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// These four bytes are standard UTF-8 for U+1F600, the character that the Supplementary case above
// spells as six bytes. Modified UTF-8 has no four-byte sequences.
TEST(FakeJni, NewStringUtfRejectsStandardFourByteForm) {
  fakejni::Jvm jvm;
  jvm.env()->NewStringUTF("\xF0\x9F\x98\x80");
  EXPECT_EQ(jvm.violations(), std::vector<std::string>{"NewStringUTF: bytes are not modified UTF-8"});
}

// --- Injected failures leave what HotSpot leaves: a pending error and a zero result.

struct FailureCase {
  const char* name;
  // The function whose second call fails. Calls are counted per function, so other JNI functions
  // used inside the same callable do not shift the number.
  Fn fn;
  Failure kind;
  std::function<bool(fakejni::Jvm&, JNIEnv*)> call;  // true when the call returned its zero value
  // Class expected to be pending after the second call, or "(none)" when the failure returns zero
  // without an exception.
  const char* pending;
};

// Goes through the whole lookup and construction, yet only NewObject is made to fail by the cases
// that use it. The message string is created while the arguments are evaluated, hence before
// NewObject is entered and with nothing pending.
bool makeParseException(fakejni::Jvm&, JNIEnv* env) {
  jclass cls = env->FindClass("java/text/ParseException");
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;I)V");
  return env->NewObject(cls, ctor, env->NewStringUTF("m"), 7) == nullptr;
}

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InjectedFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InjectedFailure, OnlyTheNthCallFails) {
  const FailureCase& c = GetParam();
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jvm.failNth(c.fn, 2, c.kind);

  EXPECT_FALSE(c.call(jvm, env)) << "first call";
  EXPECT_EQ(pendingClass(jvm), "(none)");
  EXPECT_TRUE(c.call(jvm, env)) << "second call";
  EXPECT_EQ(pendingClass(jvm), c.pending);
  // The bool turns into 0 or 1. In the two borrowing cases the first call succeeds and its pointer
  // is dropped without a release, so one borrow stays open; a total of 2 would mean that the
  // failed call had borrowed as well.
  EXPECT_EQ(jvm.outstandingBorrows(), 1u * (c.fn == Fn::GetByteArrayElements || c.fn == Fn::GetStringUTFChars));
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
}

// Makes a new array for each call, so the region case starts from 1 again on its second run. It
// goes through the Jvm rather than env, so it adds nothing to the count of NewByteArray.
jbyteArray bytes3(fakejni::Jvm& jvm) { return jvm.newByteArray({1, 2, 3}); }

INSTANTIATE_TEST_SUITE_P(
    Fake, InjectedFailure,
    ::testing::Values(
        FailureCase{"NewByteArray", Fn::NewByteArray, Failure::Natural,
                    [](fakejni::Jvm&, JNIEnv* env) { return env->NewByteArray(4) == nullptr; },
                    "java/lang/OutOfMemoryError"},
        FailureCase{"NewString", Fn::NewString, Failure::Natural,
                    [](fakejni::Jvm&, JNIEnv* env) {
                      const jchar units[] = {'a'};
                      return env->NewString(units, 1) == nullptr;
                    },
                    "java/lang/OutOfMemoryError"},
        FailureCase{"NewStringUTF", Fn::NewStringUTF, Failure::Natural,
                    [](fakejni::Jvm&, JNIEnv* env) { return env->NewStringUTF("a") == nullptr; },
                    "java/lang/OutOfMemoryError"},
        FailureCase{"GetByteArrayElements", Fn::GetByteArrayElements, Failure::Natural,
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return env->GetByteArrayElements(bytes3(jvm), nullptr) == nullptr;
                    },
                    "java/lang/OutOfMemoryError"},
        FailureCase{"GetStringUTFChars", Fn::GetStringUTFChars, Failure::Natural,
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return env->GetStringUTFChars(jvm.newString(std::string("r")), nullptr) == nullptr;
                    },
                    "java/lang/OutOfMemoryError"},
        FailureCase{"FindClass", Fn::FindClass, Failure::Natural,
                    [](fakejni::Jvm&, JNIEnv* env) { return env->FindClass("java/lang/String") == nullptr; },
                    "java/lang/NoClassDefFoundError"},
        FailureCase{"GetMethodID", Fn::GetMethodID, Failure::Natural,
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return env->GetMethodID(jvm.classHandle("java/text/ParseException"), "<init>",
                                              "(Ljava/lang/String;I)V") == nullptr;
                    },
                    "java/lang/NoSuchMethodError"},
        FailureCase{"SetByteArrayRegion", Fn::SetByteArrayRegion, Failure::Natural,
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      jbyteArray a = bytes3(jvm);
                      const jbyte b = 5;
                      env->SetByteArrayRegion(a, 0, 1, &b);
                      // The function returns void, so its failure is read from the array: the
                      // first call stores 5 and this yields false, the failed one leaves the 1 and
                      // this yields true. Reading through the Jvm is no JNI call and so is allowed
                      // with the exception pending.
                      return jvm.bytes(a)[0] == 1;
                    },
                    "java/lang/ArrayIndexOutOfBoundsException"},
        FailureCase{"SetLongArrayRegion", Fn::SetLongArrayRegion, Failure::Natural,
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      jlongArray a = jvm.newLongArray(1);
                      const jlong v = 5;
                      env->SetLongArrayRegion(a, 0, 1, &v);
                      return jvm.longs(a)[0] == 0;
                    },
                    "java/lang/ArrayIndexOutOfBoundsException"},
        FailureCase{"NewObjectOutOfMemory", Fn::NewObject, Failure::Natural, makeParseException,
                    "java/lang/OutOfMemoryError"},
        FailureCase{"NewObjectConstructorThrows", Fn::NewObject, Failure::ConstructorThrows, makeParseException,
                    "java/lang/RuntimeException"},
        FailureCase{"NewObjectReturnsNull", Fn::NewObject, Failure::ReturnsNull, makeParseException, "(none)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(FakeJni, FindClassFailsByNameAndHookSeesEachCall) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jvm.failFindClass("java/text/ParseException");
  std::vector<int> asked;
  // Runs under the fake's lock, so it touches only its own vector and never the Jvm. Call 2 fails
  // by name and is not offered to the hook, but it is still counted, so the next FindClass arrives
  // as number 3. Call 4 gets None and then fails because the class is unknown.
  jvm.setFailureHook([&](Fn fn, int nth) {
    if (fn == Fn::FindClass) asked.push_back(nth);
    return fn == Fn::FindClass && nth == 3 ? Failure::OutOfMemory : Failure::None;
  });

  EXPECT_NE(env->FindClass("java/lang/UnsatisfiedLinkError"), nullptr);
  EXPECT_EQ(env->FindClass("java/text/ParseException"), nullptr);
  EXPECT_EQ(pendingClass(jvm), "java/lang/NoClassDefFoundError");
  env->ExceptionClear();
  EXPECT_EQ(env->FindClass("java/lang/String"), nullptr);
  EXPECT_EQ(pendingClass(jvm), "java/lang/OutOfMemoryError");
  env->ExceptionClear();
  EXPECT_EQ(env->FindClass("no/such/Class"), nullptr);
  EXPECT_EQ(pendingClass(jvm), "java/lang/NoClassDefFoundError");
  EXPECT_EQ(asked, (std::vector<int>{1, 3, 4})) << "by name fails before the hook is asked";
}

// --- Exceptions the code raises.

TEST(FakeJni, ParseExceptionCarriesMessageAndOffset) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jclass cls = env->FindClass("java/text/ParseException");
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;I)V");
  ASSERT_NE(ctor, nullptr);
  jobject e = env->NewObject(cls, ctor, env->NewStringUTF("SCardTransmit+ "), static_cast<jint>(0x80100069));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(env->Throw(static_cast<jthrowable>(e)), JNI_OK);

  const fakejni::ExceptionInfo* pending = jvm.pendingException();
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->className, "java/text/ParseException");
  EXPECT_EQ(pending->message, "SCardTransmit+ ");
  EXPECT_TRUE(pending->hasErrorOffset);
  EXPECT_EQ(pending->errorOffset, static_cast<jint>(0x80100069));
  // All reads through the pending pointer are done by this point, since a further call may
  // invalidate it.
  EXPECT_EQ(env->ExceptionOccurred(), e);
  EXPECT_EQ(jvm.thrownCount(), 1);

  env->ExceptionClear();
  // ParseException has no constructor taking only a message, so the lookup fails, while other
  // throwable classes in the fake accept this signature. An unknown method is an ordinary Java
  // error and not a violation.
  EXPECT_EQ(env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V"), nullptr);
  EXPECT_EQ(pendingClass(jvm), "java/lang/NoSuchMethodError");
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
}

TEST(FakeJni, CallsWithExceptionPendingAreViolationsExceptTheAllowedOnes) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jstring s = jvm.newString(std::string("reader"));
  const char* chars = env->GetStringUTFChars(s, nullptr);
  // FindClass is evaluated as an argument and so is logged before ThrowNew. With GetStringUTFChars
  // as entry 0 and FindClass as entry 1, ThrowNew is entry 2; making the string through the Jvm
  // adds no entry.
  env->ThrowNew(env->FindClass("java/lang/NullPointerException"), "reader name is null");

  EXPECT_TRUE(env->ExceptionCheck());
  env->ReleaseStringUTFChars(s, chars);
  env->DeleteLocalRef(s);
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();

  // The misuse is recorded but the call still runs and returns the class, so the code under test
  // carries on along its own path.
  EXPECT_NE(env->FindClass("java/lang/UnsatisfiedLinkError"), nullptr) << "performed all the same";
  env->ExceptionClear();
  env->NewByteArray(1);
  EXPECT_EQ(jvm.violations(), std::vector<std::string>{"JNI call FindClass with exception pending"});

  const std::vector<fakejni::Call> calls = jvm.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[2].fn, Fn::ThrowNew);
  EXPECT_EQ(calls[2].className, "java/lang/NullPointerException");
  EXPECT_EQ(calls[2].text, "reader name is null");
  EXPECT_FALSE(calls[2].exceptionPending);
  // Entry 3 is the ExceptionCheck made right after the throw. ThrowNew itself shows false because
  // the flag holds the state on entry, before the call raised anything.
  EXPECT_TRUE(calls[3].exceptionPending);
  EXPECT_FALSE(calls.back().exceptionPending);
}

// --- Regions: all of it or nothing.

struct RegionCase {
  jsize start;
  jsize length;
  bool inBounds;
};

// This suite has no name generator, so this text is what identifies a failing case.
void PrintTo(const RegionCase& c, std::ostream* os) { *os << "start " << c.start << ", length " << c.length; }

class Regions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Regions, OutOfBoundsWritesNothing) {
  const RegionCase& c = GetParam();
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jbyteArray bytes = jvm.newByteArray({0, 0, 0});
  jlongArray longs = jvm.newLongArray(3);
  const jbyte b[3] = {7, 7, 7};
  const jlong l[3] = {7, 7, 7};

  env->SetByteArrayRegion(bytes, c.start, c.length, b);
  EXPECT_EQ(pendingClass(jvm), c.inBounds ? "(none)" : "java/lang/ArrayIndexOutOfBoundsException");
  // Needed between the two halves: with the first error still pending, the long[] call would be a
  // violation and its check could pass on the old exception. Clearing when nothing is pending is
  // allowed.
  env->ExceptionClear();
  env->SetLongArrayRegion(longs, c.start, c.length, l);
  EXPECT_EQ(pendingClass(jvm), c.inBounds ? "(none)" : "java/lang/ArrayIndexOutOfBoundsException");
  env->ExceptionClear();

  std::vector<std::uint8_t> expectBytes(3, 0);
  std::vector<jlong> expectLongs(3, 0);
  if (c.inBounds) {
    // Runs only for cases in bounds, so start + length is never computed for INT_MAX and 1, which
    // would overflow. For start 2 and length 1 the expected contents are {0, 0, 7}.
    for (jsize i = c.start; i < c.start + c.length; ++i) {
      expectBytes[static_cast<std::size_t>(i)] = 7;
      expectLongs[static_cast<std::size_t>(i)] = 7;
    }
  }
  EXPECT_EQ(jvm.bytes(bytes), expectBytes);
  EXPECT_EQ(jvm.longs(longs), expectLongs);
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
}

// The arrays have length 3. An empty region may start at 3, just past the end, but not at 4. Start
// 2 with length 2 fits only in part, and its valid element must stay unwritten too. INT_MAX with
// length 1 catches a bounds check that adds the two as jsize and wraps.
INSTANTIATE_TEST_SUITE_P(Fake, Regions,
                         ::testing::Values(RegionCase{0, 3, true}, RegionCase{2, 1, true}, RegionCase{3, 0, true},
                                           RegionCase{2, 2, false}, RegionCase{-1, 1, false},
                                           RegionCase{0, -1, false}, RegionCase{4, 0, false},
                                           RegionCase{INT_MAX, 1, false}));

TEST(FakeJni, NegativeLengths) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  EXPECT_EQ(env->NewByteArray(-1), nullptr);
  EXPECT_EQ(pendingClass(jvm), "java/lang/NegativeArraySizeException");
  // Without this the NewString call would add a violation of its own for the pending exception.
  // The exact list below also shows that the negative array length was reported as a Java
  // exception only.
  env->ExceptionClear();
  const jchar units[] = {'a'};
  EXPECT_EQ(env->NewString(units, -1), nullptr);
  EXPECT_EQ(jvm.violations(), std::vector<std::string>{"NewString: negative length -1"});
}

// --- Handles HotSpot would crash on.

TEST(FakeJni, NullAndWrongKindHandlesAreViolationsWithZeroResults) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  jstring string = jvm.newString(std::string("abc"));
  jbyteArray array = jvm.newByteArray({1});

  EXPECT_EQ(env->GetArrayLength(nullptr), 0);
  // jstring and jarray are unrelated types in C++, so a wrong-kind handle can be passed only
  // through reinterpret_cast.
  EXPECT_EQ(env->GetArrayLength(reinterpret_cast<jarray>(string)), 0);
  EXPECT_EQ(env->GetStringUTFChars(reinterpret_cast<jstring>(array), nullptr), nullptr);
  // String is a class the fake knows, so FindClass succeeds and the refusal comes from ThrowNew.
  // It answers JNI_ERR here, because zero would be JNI_OK.
  EXPECT_EQ(env->ThrowNew(env->FindClass("java/lang/String"), "x"), JNI_ERR);
  EXPECT_EQ(jvm.violations(),
            (std::vector<std::string>{"GetArrayLength: array is null",
                                      "GetArrayLength: array is a java/lang/String",
                                      "GetStringUTFChars: string is a byte[]",
                                      "ThrowNew: java/lang/String is not a throwable class"}));
  EXPECT_EQ(jvm.pendingException(), nullptr);
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
}

TEST(FakeJni, ResetGivesAFreshJvmBehindTheSameEnv) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  env->GetByteArrayElements(jvm.newByteArray({1}), nullptr);
  env->ThrowNew(env->FindClass("java/lang/IllegalArgumentException"), "x");
  // Called with the exception still pending, to leave a violation for reset() to remove.
  env->NewByteArray(1);
  // NewByteArray has already been called once, so this can strike only if the count restarts.
  // After reset() the next call is number 1 again, and a failure that survived would hit the last
  // check.
  jvm.failNth(Fn::NewByteArray, 1);
  jvm.reset();

  EXPECT_EQ(jvm.env(), env);
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
  EXPECT_EQ(jvm.pendingException(), nullptr);
  EXPECT_TRUE(jvm.violations().empty());
  // Must come before the final NewByteArray, which is logged as a call.
  EXPECT_TRUE(jvm.calls().empty());
  EXPECT_NE(env->NewByteArray(1), nullptr) << "injected failures are gone";
}

TEST(FakeJniDeathTest, UnimplementedFunctionAborts) {
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  // The statement runs in a child process, so the abort does not end the test run. The text is
  // matched as a pattern anywhere in stderr, so it also fits the name CallStaticVoidMethodV, the
  // table entry that the C++ wrapper in jni.h calls.
  EXPECT_DEATH(env->CallStaticVoidMethod(nullptr, nullptr), "unexpected JNI function CallStaticVoidMethod");
}

}  // namespace
