// The CT-API bridge's natives driven through the fake JNI environment against the fake CT-API
// library, whose control functions the test looks up in the same file the bridge loads: the JNI failures a real JVM cannot be made to show (FindClass failing at the start
// of each native, GetStringUTFChars and GetByteArrayElements running out of memory), and for
// every row the result, the pending exception, the CT-API calls made, each borrow released
// exactly once, and no JNI call made while an exception was pending.

#include <gtest/gtest.h>
#include <jni.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "FakeJni.h"
#include "dynlib.h"

extern "C" {
// Declared by hand so that the natives can be called directly with the fake environment; the
// parameter lists must match the bridge's definitions.
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_initLib(JNIEnv*, jclass, jstring);
JNIEXPORT void JNICALL Java_talvoric_smartcard_ctapi_CtApi_unloadLib(JNIEnv*, jclass, jint);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_init(JNIEnv*, jclass, jint, jint, jint);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_close(JNIEnv*, jclass, jint, jint);
JNIEXPORT jint JNICALL Java_talvoric_smartcard_ctapi_CtApi_data(JNIEnv*, jclass, jint, jint, jint, jint, jint,
                                                                jbyteArray, jint, jbyteArray);
}

using fakejni::Borrow;
using fakejni::Failure;
using fakejni::Fn;

namespace {

// Has to equal the size of the bridge's slot table: the rows use 49 as the last valid index and 50
// as the first invalid one, and TearDown walks the whole range.
constexpr int kSlots = 50;
constexpr const char* kLinkError = "java/lang/UnsatisfiedLinkError";
constexpr const char* kNoClassDef = "java/lang/NoClassDefFoundError";
constexpr const char* kOutOfMemory = "java/lang/OutOfMemoryError";
constexpr const char* kNullPointer = "java/lang/NullPointerException";
constexpr const char* kIllegalArgument = "java/lang/IllegalArgumentException";

// The full fake's control functions. The test keeps its own reference for the whole run, so
// the library and what it recorded outlive every unloadLib of the bridge.
struct FakeControl {
  int (*set)(const char*, int64_t) = nullptr;
  int64_t (*get)(const char*) = nullptr;
  int (*setBytes)(const char*, const uint8_t*, int32_t) = nullptr;
  int32_t (*getBytes)(const char*, uint8_t*, int32_t) = nullptr;
  void (*reset)() = nullptr;

  // Leaves the pointers null if the library or a function is missing; SetUp then fails through
  // complete() before anything is called through them.
  FakeControl() {
    dynlib::Handle module = dynlib::load(FAKE_CTAPI_FULL);
    if (module == nullptr) return;
    set = reinterpret_cast<decltype(set)>(dynlib::symbol(module, "fake_ctapi_set"));
    get = reinterpret_cast<decltype(get)>(dynlib::symbol(module, "fake_ctapi_get"));
    setBytes = reinterpret_cast<decltype(setBytes)>(dynlib::symbol(module, "fake_ctapi_set_bytes"));
    getBytes = reinterpret_cast<decltype(getBytes)>(dynlib::symbol(module, "fake_ctapi_get_bytes"));
    reset = reinterpret_cast<decltype(reset)>(dynlib::symbol(module, "fake_ctapi_reset"));
  }
  bool complete() const { return set && get && setBytes && getBytes && reset; }
};

// Built at the first use and shared by all tests, so scripts and call records persist until
// someone calls reset.
FakeControl& fake() {
  static FakeControl control;
  return control;
}

void fakeSet(const char* key, int64_t value) { ASSERT_EQ(0, fake().set(key, value)) << key; }

int64_t fakeGet(const char* key) { return fake().get(key); }

// Reads a recorded byte string in one call. The buffer exceeds the largest 16-bit length, 65535,
// and an unknown key (-1) comes back as an empty vector.
std::vector<uint8_t> fakeBytes(const char* key) {
  std::vector<uint8_t> out(70000);
  const int32_t n = fake().getBytes(key, out.data(), static_cast<int32_t>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

void fakeSetBytes(const char* key, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(0, fake().setBytes(key, bytes.data(), static_cast<int32_t>(bytes.size()))) << key;
}

// What every row must show: nothing borrowed any more, each borrow released once, and no JNI
// call the fake counts as misuse (a call with an exception pending among them).
void expectCleanJni(const fakejni::Jvm& jvm) {
  EXPECT_EQ(jvm.outstandingBorrows(), 0u);
  for (Borrow kind : {Borrow::ByteElements, Borrow::StringUTFChars}) {
    EXPECT_EQ(jvm.borrowCount(kind), jvm.releaseCount(kind));
  }
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
}

// The pending exception's class, and its message when the bridge raised it.
void expectPending(const fakejni::Jvm& jvm, const char* className, const char* message) {
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  if (className == nullptr) {
    // The streamed text is evaluated only when the expectation fails, and then e is not null.
    EXPECT_EQ(e, nullptr) << "unexpected " << e->className << ": " << e->message;
    return;
  }
  ASSERT_NE(e, nullptr) << "no exception pending, expected " << className;
  EXPECT_EQ(e->className, className);
  if (message != nullptr) {
    EXPECT_EQ(e->message, message);
  }
}

// The slot table lives as long as the process: each test gives back what it took, through a
// JVM of its own so that its records stay clean.
class CtApiBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake().complete()) << "cannot open the control functions of " << FAKE_CTAPI_FULL;
    // Must come before each test, since the fake's scripts and counters belong to the process and
    // the tests compare absolute values such as calls.total.
    fake().reset();
    env = jvm.env();
  }

  void TearDown() override {
    // A second JVM, because the test's own may still hold a pending exception or a scripted
    // failure that would disturb the unloading.
    fakejni::Jvm cleanup;
    for (jint index : loaded) {
      Java_talvoric_smartcard_ctapi_CtApi_unloadLib(cleanup.env(), nullptr, index);
      EXPECT_EQ(cleanup.pendingException(), nullptr) << "slot " << index << " could not be given back";
    }
    // Every slot free again: a free slot has no CT_init.
    for (jint i = 0; i < kSlots; ++i) {
      // The init of a free slot leaves an exception pending, so it is cleared before the next
      // native call.
      cleanup.reset();
      // Checks all 50 slots, including those the test never recorded in loaded, so a slot leaked
      // by a failed initLib is noticed here and not in a later test.
      ASSERT_EQ(-1, Java_talvoric_smartcard_ctapi_CtApi_init(cleanup.env(), nullptr, i, 0, 0)) << "slot " << i;
    }
  }

  // Loads a library through a JVM of its own and remembers the slot for TearDown.
  jint load(const char* path) {
    fakejni::Jvm loader;
    const jint index = Java_talvoric_smartcard_ctapi_CtApi_initLib(loader.env(), nullptr, loader.newString(std::string(path)));
    EXPECT_EQ(loader.pendingException(), nullptr) << path;
    if (index >= 0) loaded.push_back(index);
    return index;
  }

  // To be called once the test has unloaded a slot itself; otherwise TearDown would unload it a
  // second time and report an error.
  void forget(jint index) {
    for (size_t i = 0; i < loaded.size(); ++i) {
      if (loaded[i] == index) {
        loaded.erase(loaded.begin() + static_cast<long>(i));
        return;
      }
    }
  }

  fakejni::Jvm jvm;
  JNIEnv* env = nullptr;
  std::vector<jint> loaded;
};

// --- initLib

enum class Library { Full, NoCtInit, NoCtData, NoCtClose, NoCtInitCtData, Unloadable, Null };

// Each variant lacks the functions its name says. Null yields a null path, which the test turns
// into a null jstring.
const char* pathOf(Library library) {
  switch (library) {
    case Library::Full: return FAKE_CTAPI_FULL;
    case Library::NoCtInit: return FAKE_CTAPI_NO_CT_INIT;
    case Library::NoCtData: return FAKE_CTAPI_NO_CT_DATA;
    case Library::NoCtClose: return FAKE_CTAPI_NO_CT_CLOSE;
    case Library::NoCtInitCtData: return FAKE_CTAPI_NO_CT_INIT_CT_DATA;
    case Library::Unloadable: return "no-such-ctapi-library.so";
    case Library::Null: return nullptr;
  }
  return nullptr;
}

// One initLib call and all that must be seen afterwards. pathBorrows tells how far the call got: 0
// means it ended before it held the path's characters, 1 that it had them and gave them back.
struct InitLibCase {
  const char* name;
  Library library;
  bool allTaken;              // the 50 slots are filled first
  Fn failing;                 // GetVersion: nothing fails
  jint result;                // with one slot taken before the call: 1 on success
  const char* exceptionClass;
  const char* message;        // nullptr: the JVM's own exception
  int pathBorrows;
  bool slotTakenAfter;
};

void PrintTo(const InitLibCase& c, std::ostream* os) { *os << c.name; }

class InitLib : public CtApiBridge, public ::testing::WithParamInterface<InitLibCase> {};

// Occupies slot 0 first, so a successful call must return 1 and a wrongly returned default of 0
// would be noticed. Afterwards it probes slot 1 to see whether a failed load left anything in the
// table.
TEST_P(InitLib, ResultExceptionAndSlot) {
  const InitLibCase& c = GetParam();
  ASSERT_EQ(0, load(FAKE_CTAPI_FULL));
  if (c.allTaken) {
    // Asserting each index also shows that the slots are handed out in ascending order.
    for (jint i = 1; i < kSlots; ++i) ASSERT_EQ(i, load(FAKE_CTAPI_FULL));
  }
  const char* path = pathOf(c.library);
  jstring jPath = path == nullptr ? nullptr : jvm.newString(std::string(path));
  // The script names the error a failing class lookup is for, while the row expects
  // NoClassDefFoundError: the lookup's own exception must remain pending, not the one the bridge
  // wanted to raise.
  if (c.failing == Fn::FindClass) jvm.failFindClass(kLinkError);
  if (c.failing == Fn::GetStringUTFChars) jvm.failNth(Fn::GetStringUTFChars, 1);

  const jint result = Java_talvoric_smartcard_ctapi_CtApi_initLib(env, nullptr, jPath);
  // Recorded before the checks, so that TearDown gives the slot back even if an expectation fails.
  if (result >= 0) loaded.push_back(result);

  EXPECT_EQ(result, c.result);
  expectPending(jvm, c.exceptionClass, c.message);
  EXPECT_EQ(jvm.borrowCount(Borrow::StringUTFChars), c.pathBorrows);
  // A row may raise one exception at most; a second throw would hide the first cause.
  EXPECT_LE(jvm.thrownCount(), 1);
  expectCleanJni(jvm);
  EXPECT_EQ(fakeGet("calls.total"), 0) << "initLib calls no CT-API function";

  // Slot 1 is free after every failure, whatever the failure left behind.
  if (!c.allTaken) {
    fakejni::Jvm probe;
    // A free slot answers -1 without reaching the library, while a taken one passes on the fake's
    // own result, so the value tells the two apart.
    const jint ctInit = Java_talvoric_smartcard_ctapi_CtApi_init(probe.env(), nullptr, 1, 0, 0);
    EXPECT_EQ(ctInit == -1, !c.slotTakenAfter);
    if (!c.slotTakenAfter) {
      // Clears the exception left by the init above, so that the next one can only come from
      // unloadLib.
      probe.reset();
      // Looks at the slot from the other side: unloading it must fail too, which would not happen
      // if a rejected library were still held there.
      Java_talvoric_smartcard_ctapi_CtApi_unloadLib(probe.env(), nullptr, 1);
      expectPending(probe, kLinkError, "CT-API DLL index 1 could not be unloaded");
    }
  }
}

// GetVersion serves as "no failure" because the test only acts on FindClass and GetStringUTFChars.
const Fn kNone = Fn::GetVersion;
const char* const kAllTaken =
    "Cannot load more CT-API libraries. All slots in the Talvoric CT-API wrapper DLL are occupied.";

// clang-format off
INSTANTIATE_TEST_SUITE_P(CtApi, InitLib, ::testing::Values(
  InitLibCase{"Loads", Library::Full, false, kNone, 1, nullptr, nullptr, 1, true},
  InitLibCase{"FindClassFails", Library::Full, false, Fn::FindClass, -1, kNoClassDef, nullptr, 0, false},
  InitLibCase{"FindClassFailsBeforeTheFullTableIsSeen", Library::Full, true, Fn::FindClass, -1, kNoClassDef, nullptr, 0, false},
  InitLibCase{"AllTaken", Library::Full, true, kNone, -1, kLinkError, kAllTaken, 0, false},
  InitLibCase{"AllTakenNullPath", Library::Null, true, kNone, -1, kLinkError, kAllTaken, 0, false},
  InitLibCase{"NullPath", Library::Null, false, kNone, -1, kNullPointer, "CT-API library path is null", 0, false},
  InitLibCase{"PathBytesOutOfMemory", Library::Full, false, Fn::GetStringUTFChars, -1, kOutOfMemory, nullptr, 0, false},
  InitLibCase{"Unloadable", Library::Unloadable, false, kNone, -1, kLinkError, "CT-API DLL not found", 1, false},
  InitLibCase{"NoCtInit", Library::NoCtInit, false, kNone, -1, kLinkError, "CT_init missing in DLL", 1, false},
  InitLibCase{"NoCtData", Library::NoCtData, false, kNone, -1, kLinkError, "CT_data missing in DLL", 1, false},
  InitLibCase{"NoCtClose", Library::NoCtClose, false, kNone, -1, kLinkError, "CT_close missing in DLL", 1, false},
  InitLibCase{"NoCtInitNoCtData", Library::NoCtInitCtData, false, kNone, -1, kLinkError, "CT_init missing in DLL", 1, false}),
  [](const ::testing::TestParamInfo<InitLibCase>& info) { return std::string(info.param.name); });
// clang-format on

// --- unloadLib, init and close

enum class Native { UnloadLib, Init, Close };

constexpr jint kLoadedSlot = -1000;  // stands for the slot the test loaded

// One call of unloadLib, init or close on a given index. ctCalls is the number of calls that
// reached the library, which is 0 for every rejected index, and slotTakenAfter is the state of the
// loaded slot, not of the index called.
struct SlotCallCase {
  const char* name;
  Native native;
  jint index;
  bool findClassFails;
  int64_t scripted;           // the fake's result
  jint result;                // unloadLib: unused
  const char* exceptionClass;
  const char* message;
  int ctCalls;
  bool slotTakenAfter;
};

void PrintTo(const SlotCallCase& c, std::ostream* os) { *os << c.name; }

class SlotCall : public CtApiBridge, public ::testing::WithParamInterface<SlotCallCase> {};

// Loads one library into slot 0, makes the call on the row's index and then checks that the loaded
// slot is free only where it was really unloaded.
TEST_P(SlotCall, ResultExceptionAndCalls) {
  const SlotCallCase& c = GetParam();
  const jint slot = load(FAKE_CTAPI_FULL);
  ASSERT_EQ(0, slot);
  const jint index = c.index == kLoadedSlot ? slot : c.index;
  // Both functions get the same scripted result, so the row needs no distinction. It is a byte to
  // the library: 0x80 must reach Java as -128 and 0xFE as -2, widened with the sign.
  fakeSet("rv.CT_init", c.scripted);
  fakeSet("rv.CT_close", c.scripted);
  if (c.findClassFails) jvm.failFindClass(kLinkError);

  switch (c.native) {
    case Native::UnloadLib:
      Java_talvoric_smartcard_ctapi_CtApi_unloadLib(env, nullptr, index);
      // Only a successful unload takes the slot off the list. In the other rows it is still held
      // and TearDown has to return it.
      if (index == slot && !c.findClassFails) forget(slot);
      break;
    case Native::Init:
      // The arguments carry extra high bits on purpose. Only the low 16 bits may reach the
      // library, so 0x10003 arrives as 3 and 0xFFFF0004 as 4, as checked below.
      EXPECT_EQ(c.result, Java_talvoric_smartcard_ctapi_CtApi_init(env, nullptr, index, 0x10003, 0xFFFF0004));
      break;
    case Native::Close:
      EXPECT_EQ(c.result, Java_talvoric_smartcard_ctapi_CtApi_close(env, nullptr, index, 0x10003));
      break;
  }
  expectPending(jvm, c.exceptionClass, c.message);
  EXPECT_EQ(fakeGet("calls.total"), c.ctCalls);
  if (c.ctCalls > 0) {
    EXPECT_EQ(fakeGet("in.ctn"), 3);
    if (c.native == Native::Init) {
      EXPECT_EQ(fakeGet("in.pn"), 4);
    }
  }
  expectCleanJni(jvm);

  fakejni::Jvm probe;
  // Replaces the row's scripted result with 0, so the probe below can only give 0 for a loaded
  // slot and -1 for a free one.
  fakeSet("rv.CT_init", 0);
  EXPECT_EQ(Java_talvoric_smartcard_ctapi_CtApi_init(probe.env(), nullptr, slot, 0, 0), c.slotTakenAfter ? 0 : -1);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(CtApi, SlotCall, ::testing::Values(
  SlotCallCase{"UnloadLibGivesBack", Native::UnloadLib, kLoadedSlot, false, 0, 0, nullptr, nullptr, 0, false},
  SlotCallCase{"UnloadLibFindClassFails", Native::UnloadLib, kLoadedSlot, true, 0, 0, kNoClassDef, nullptr, 0, true},
  SlotCallCase{"UnloadLib50", Native::UnloadLib, 50, false, 0, 0, kLinkError, "libParamIndex too large in unloadLib", 0, true},
  SlotCallCase{"UnloadLibNegative", Native::UnloadLib, -1, false, 0, 0, kLinkError, "libParamIndex too large in unloadLib", 0, true},
  SlotCallCase{"UnloadLibMinimum", Native::UnloadLib, INT32_MIN, false, 0, 0, kLinkError, "libParamIndex too large in unloadLib", 0, true},
  SlotCallCase{"UnloadLibFree49", Native::UnloadLib, 49, false, 0, 0, kLinkError, "CT-API DLL index 49 could not be unloaded", 0, true},
  SlotCallCase{"InitCalls", Native::Init, kLoadedSlot, false, 0, 0, nullptr, nullptr, 1, true},
  SlotCallCase{"InitWidens", Native::Init, kLoadedSlot, false, 0x80, -128, nullptr, nullptr, 1, true},
  SlotCallCase{"InitFindClassFails", Native::Init, kLoadedSlot, true, 0, -1, kNoClassDef, nullptr, 0, true},
  SlotCallCase{"Init50", Native::Init, 50, false, 0, -1, kLinkError, "libParamIndex too large in CT_init", 0, true},
  SlotCallCase{"InitNegative", Native::Init, -1, false, 0, -1, kLinkError, "libParamIndex too large in CT_init", 0, true},
  SlotCallCase{"InitFree49", Native::Init, 49, false, 0, -1, kLinkError, "reference to CT_init is NULL", 0, true},
  SlotCallCase{"CloseCalls", Native::Close, kLoadedSlot, false, 0, 0, nullptr, nullptr, 1, true},
  SlotCallCase{"CloseWidens", Native::Close, kLoadedSlot, false, 0xFE, -2, nullptr, nullptr, 1, true},
  SlotCallCase{"CloseFindClassFails", Native::Close, kLoadedSlot, true, 0, -1, kNoClassDef, nullptr, 0, true},
  SlotCallCase{"Close50", Native::Close, 50, false, 0, -1, kLinkError, "libParamIndex too large in CT_close", 0, true},
  SlotCallCase{"CloseNegative", Native::Close, INT32_MIN, false, 0, -1, kLinkError, "libParamIndex too large in CT_close", 0, true},
  SlotCallCase{"CloseFree49", Native::Close, 49, false, 0, -1, kLinkError, "reference to CT_close is NULL", 0, true}),
  [](const ::testing::TestParamInfo<SlotCallCase>& info) { return std::string(info.param.name); });
// clang-format on

// --- data

const std::vector<uint8_t> kCommand = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F};
// Shorter than the command, so a test can see that the first two bytes changed and the rest
// stayed.
const std::vector<uint8_t> kWrittenCommand = {0xC1, 0xC2};  // what the library writes over it
// Fills the response array beforehand; a byte that still has this value was not written by the
// bridge.
constexpr uint8_t kSentinel = 0x5A;
constexpr jint kResponseLength = 8;

// One CT_data exchange. elementBorrows shows where the native stopped: 0 before it had the
// command's bytes, 1 with the command alone, 2 once the response was borrowed as well.
struct DataCase {
  const char* name;
  jint index;
  bool nullCommand;
  bool nullResponse;
  jint lenc;
  int failingElements;         // the n-th GetByteArrayElements fails; 0: none
  bool findClassFails;
  int64_t scripted;            // CT_data's result
  jint result;
  const char* exceptionClass;
  const char* message;
  int ctDataCalls;
  int elementBorrows;
  bool responseCopied;
};

void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class Data : public CtApiBridge, public ::testing::WithParamInterface<DataCase> {};

// Scripts a three-byte answer and an overwritten command, makes the call with room for two
// response bytes and then compares both arrays. The rows also fix the order of the checks: a null
// command wins over a bad index, and a free slot over a null response.
TEST_P(Data, ResultExceptionBorrowsAndArrays) {
  const DataCase& c = GetParam();
  const jint slot = load(FAKE_CTAPI_FULL);
  ASSERT_EQ(0, slot);
  const jint index = c.index == kLoadedSlot ? slot : c.index;
  fakeSet("rv.CT_data", c.scripted);
  fakeSetBytes("out.response", {0x90, 0x00, 0x61});
  fakeSetBytes("out.command", kWrittenCommand);
  jbyteArray command = c.nullCommand ? nullptr : jvm.newByteArray(kCommand);
  jbyteArray response =
      c.nullResponse ? nullptr : jvm.newByteArray(std::vector<uint8_t>(kResponseLength, kSentinel));
  // The first borrow is the command's and the second the response's. The second comes after the
  // exchange, so its failure still shows one CT_data call, and the result is -1 although the
  // library answered.
  if (c.failingElements > 0) jvm.failNth(Fn::GetByteArrayElements, c.failingElements);
  if (c.findClassFails) jvm.failFindClass(kLinkError);

  // The 2 is the caller's limit for the response, smaller than the three bytes answered. On
  // success the native returns 3, the reported length, and copies just 2.
  const jint result =
      Java_talvoric_smartcard_ctapi_CtApi_data(env, nullptr, index, 1, 0x12, 0x02, c.lenc, command, 2, response);

  EXPECT_EQ(result, c.result);
  expectPending(jvm, c.exceptionClass, c.message);
  EXPECT_EQ(fakeGet("calls.CT_data"), c.ctDataCalls);
  EXPECT_EQ(jvm.borrowCount(Borrow::ByteElements), c.elementBorrows);
  // Mode 0 for both arrays, on every path.
  EXPECT_EQ(jvm.releaseModes(Borrow::ByteElements), std::vector<jint>(static_cast<size_t>(c.elementBorrows), 0));
  expectCleanJni(jvm);

  if (!c.nullCommand) {
    std::vector<uint8_t> expected = kCommand;
    // Releasing the command with mode 0 copies the library's changes back to Java, so the array
    // becomes C1 C2 04 00 02 3F after any call that reached CT_data. On the earlier exits it is
    // unchanged.
    if (c.ctDataCalls > 0) std::copy(kWrittenCommand.begin(), kWrittenCommand.end(), expected.begin());
    EXPECT_EQ(jvm.bytes(command), expected) << "command array";
  }
  if (!c.nullResponse) {
    // Starts from an untouched array, so the comparison also proves that nothing was written
    // behind the two copied bytes.
    std::vector<uint8_t> expected(kResponseLength, kSentinel);
    if (c.responseCopied) {
      expected[0] = 0x90;  // maxLenr 2 of the 3 bytes reported
      expected[1] = 0x00;
    }
    EXPECT_EQ(jvm.bytes(response), expected) << "response array";
  }
  if (c.ctDataCalls > 0) {
    // The library is offered the bridge's own 65000 byte buffer and not the caller's limit of 2,
    // which applies only to the copy afterwards.
    EXPECT_EQ(fakeGet("in.lenrIn"), 65000);
    // The length is cut to 16 bits before it is used and checked: 0x10006 becomes 6, which just
    // fits the six-byte command, while -1 becomes 65535 and is refused.
    EXPECT_EQ(fakeGet("in.lenc"), c.lenc & 0xFFFF);
    EXPECT_EQ(fakeGet("in.dad"), 0x12);
    EXPECT_EQ(fakeGet("in.sad"), 0x02);
    // Compared with the original bytes, as the array itself has been overwritten by now.
    const std::vector<uint8_t> sent(kCommand.begin(), kCommand.begin() + (c.lenc & 0xFFFF));
    EXPECT_EQ(fakeBytes("in.command"), sent);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(CtApi, Data, ::testing::Values(
  DataCase{"Exchanges", kLoadedSlot, false, false, 5, 0, false, 0, 3, nullptr, nullptr, 1, 2, true},
  DataCase{"NegativeResultLeavesTheResponse", kLoadedSlot, false, false, 5, 0, false, -1, -1, nullptr, nullptr, 1, 1, false},
  DataCase{"ResultByte0x80", kLoadedSlot, false, false, 5, 0, false, 0x80, -128, nullptr, nullptr, 1, 1, false},
  DataCase{"NullCommand", kLoadedSlot, true, false, 5, 0, false, 0, -1, kNullPointer, "command is null", 0, 0, false},
  DataCase{"NullCommandBeforeTheIndex", 50, true, false, 5, 0, false, 0, -1, kNullPointer, "command is null", 0, 0, false},
  DataCase{"CommandElementsOutOfMemory", kLoadedSlot, false, false, 5, 1, false, 0, -1, kOutOfMemory, nullptr, 0, 0, false},
  DataCase{"FindClassFails", kLoadedSlot, false, false, 5, 0, true, 0, -1, kNoClassDef, nullptr, 0, 1, false},
  DataCase{"Index50", 50, false, false, 5, 0, false, 0, -1, kLinkError, "libParamIndex too large in CT_data", 0, 1, false},
  DataCase{"IndexNegative", -1, false, false, 5, 0, false, 0, -1, kLinkError, "libParamIndex too large in CT_data", 0, 1, false},
  DataCase{"FreeSlot", 49, false, false, 5, 0, false, 0, -1, kLinkError, "reference to CT_data is NULL", 0, 1, false},
  DataCase{"FreeSlotNullResponse", 49, false, true, 5, 0, false, 0, -1, kLinkError, "reference to CT_data is NULL", 0, 1, false},
  DataCase{"LencBeyondCommand", kLoadedSlot, false, false, 7, 0, false, 0, -1, kIllegalArgument, "lenc is larger than the command array", 0, 1, false},
  DataCase{"LencNegative", kLoadedSlot, false, false, -1, 0, false, 0, -1, kIllegalArgument, "lenc is larger than the command array", 0, 1, false},
  DataCase{"LencLow16Bits", kLoadedSlot, false, false, 0x10006, 0, false, 0, 3, nullptr, nullptr, 1, 2, true},
  DataCase{"NullResponse", kLoadedSlot, false, true, 5, 0, false, 0, -1, kNullPointer, "response is null", 0, 1, false},
  DataCase{"ResponseElementsOutOfMemory", kLoadedSlot, false, false, 5, 2, false, 0, -1, kOutOfMemory, nullptr, 1, 1, false}),
  [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });
// clang-format on

// A library that reports more than the 65000 bytes it was given: the copy stops at the
// buffer's end (the sanitizer build sees any read past it) and lenr comes back as reported.
TEST_F(CtApiBridge, DataNeverCopiesPastTheResponseBuffer) {
  const jint slot = load(FAKE_CTAPI_FULL);
  std::vector<uint8_t> answer(65000);
  // A changing pattern (1, 14, 27, ...) that repeats only after 256 bytes, so a shifted or partly
  // copied answer does not match by chance.
  for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 13 + 1);
  fakeSetBytes("out.response", answer);
  // Claims 535 bytes more than the buffer holds.
  fakeSet("out.lenr", 65535);
  jbyteArray command = jvm.newByteArray({0});
  // Larger than the buffer and the claimed length, so neither the array nor the limit of 70000
  // stops the copy; only the bridge's bound at 65000 can.
  jbyteArray response = jvm.newByteArray(std::vector<uint8_t>(70000, kSentinel));

  EXPECT_EQ(65535, Java_talvoric_smartcard_ctapi_CtApi_data(env, nullptr, slot, 1, 0, 2, 1, command, 70000, response));
  std::vector<uint8_t> expected = answer;
  // The last 5000 bytes must still be the sentinel, including those from 65000 to 65534 that the
  // library claimed to have written.
  expected.resize(70000, kSentinel);
  EXPECT_EQ(jvm.bytes(response), expected);
  expectPending(jvm, nullptr, nullptr);
  expectCleanJni(jvm);
}

// The table is shared by every slot: the same library twice, and each index its own.
TEST_F(CtApiBridge, OneLibraryInTwoSlotsUntilBothAreUnloaded) {
  ASSERT_EQ(0, load(FAKE_CTAPI_FULL));
  ASSERT_EQ(1, load(FAKE_CTAPI_FULL));
  Java_talvoric_smartcard_ctapi_CtApi_unloadLib(env, nullptr, 0);
  forget(0);
  expectPending(jvm, nullptr, nullptr);
  EXPECT_EQ(0, Java_talvoric_smartcard_ctapi_CtApi_init(env, nullptr, 1, 0, 0));
  EXPECT_EQ(1, fakeGet("calls.CT_init"));
  ASSERT_EQ(0, load(FAKE_CTAPI_FULL));
  expectCleanJni(jvm);
}

#if defined(_WIN32)
// A CT-API DLL given by its full path finds the DLL it imports in its own folder, which no
// search path names: its CT_init answers 42 through that DLL. The path with '/' as the tests
// build it, and with '\\'.
TEST_F(CtApiBridge, DllByFullPathFindsItsDependenciesBesideIt) {
  std::string backslashed = FAKE_CTAPI_DEPENDENT;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  for (const std::string& path : {std::string(FAKE_CTAPI_DEPENDENT), backslashed}) {
    SCOPED_TRACE(path);
    const jint slot = load(path.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(42, Java_talvoric_smartcard_ctapi_CtApi_init(env, nullptr, slot, 1, 1));
    expectPending(jvm, nullptr, nullptr);
  }
  expectCleanJni(jvm);
}
#endif

}  // namespace
