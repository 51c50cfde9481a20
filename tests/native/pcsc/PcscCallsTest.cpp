// The PcscCalls natives bound to the fake PC/SC library: the JNI failures a real JVM cannot
// produce, what reaches the library on this build, and libraries that report more than they
// were offered (nothing read past a buffer: under the sanitizers every buffer is exactly
// sized). Every test binds the full library first.

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "PcscTestSupport.h"

#if defined(_WIN32)
#include <cwctype>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace {

using fakejni::Borrow;
using fakejni::Failure;
using fakejni::Fn;
using namespace pcsc_test;

// The two handles the fake library hands out when a test scripts neither out.context nor out.card;
// establishContext and connect are expected to return exactly these.
constexpr jlong kContext = 0x1234;
constexpr jlong kCard = 0x5678;
constexpr jint kT1 = 2;
constexpr jint kControlCode = 0x42000C00;
constexpr jint kAttrId = 0x00090303;
// PC/SC codes are kept in 64 bits because the fake library is scripted with 64-bit values. A code
// such as 0x80100008 has bit 31 set, so it must be cast to jint, where it is negative, before it
// is compared with a ParseException's code.
constexpr std::int64_t kNoReaders = 0x8010002E;
constexpr std::int64_t kInsufficientBuffer = 0x80100008;
constexpr std::int64_t kTimeout = 0x8010000A;
// The sum of bind's result bits: 1 for SCardGetStatusChange, 2 for SCardCancel, 4 for
// SCardGetAttrib. Java reads the same bits, so their values are part of the contract with it.
constexpr jint kAll = 7;  // every optional call
constexpr const char* kIllegalArgument = "java/lang/IllegalArgumentException";
constexpr const char* kNoSuchMethod = "java/lang/NoSuchMethodError";
constexpr const char* kRuntime = "java/lang/RuntimeException";

// The size of the reader-state structure this build passes: pcsc-lite's SCARD_READERSTATE
// with unsigned long DWORDs and a 33-byte ATR array, WinSCard's SCARD_READERSTATEW with 4-byte
// DWORDs and a 36-byte one.
#if defined(_WIN64)
constexpr std::int64_t kStateSize = 64;
// The 64 bytes are two 8-byte pointers, three 4-byte DWORDs and the 36-byte array: 16 + 12 + 36.
// The array's size is also what status is expected to offer for the ATR.
constexpr std::size_t kAtrArray = 36;
#elif defined(_WIN32)
// Two 4-byte pointers, three 4-byte DWORDs and the array: 8 + 12 + 36 = 56.
constexpr std::int64_t kStateSize = 56;
constexpr std::size_t kAtrArray = 36;
#elif defined(__x86_64__) || defined(__aarch64__)
// Two 8-byte pointers, three 8-byte DWORDs and 33 bytes make 73, padded to 80 for the 8-byte
// alignment.
constexpr std::int64_t kStateSize = 80;
constexpr std::size_t kAtrArray = 33;
#elif defined(__i386__)
// 8 + 12 + 33 = 53, padded to 56 for the 4-byte alignment. It equals the 32-bit Windows size by
// chance of padding only: the ATR arrays differ.
constexpr std::int64_t kStateSize = 56;
constexpr std::size_t kAtrArray = 33;
#endif

// A short command of seven bytes. None of them is 0xEE, so a single byte scribbled over it and
// carried back into the Java array shows in the comparison.
const std::vector<std::uint8_t> kCommand = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
// What the fake library writes over the command it was sent. It is as long as kCommand, so the
// whole command is covered; a change to one length needs the other changed too.
const std::vector<std::uint8_t> kScribble = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// Opened on first use and shared by the tests of this process, so its counters and scripts outlive
// a test. SetUp resets them; a test must not rely on what an earlier one scripted.
const FakePcsc& fullLibrary() {
  static const FakePcsc library("");
  return library;
}

// Binds PcscCalls to the library at path through a JVM of its own: the exception left pending
// ("" for none) and bind's result.
std::string bindCalls(const std::string& path, jint* bits = nullptr) {
  // A JVM of its own keeps bind's lookups out of the counts of the fixture's JVM, which
  // expectNoLookups needs to be zero.
  fakejni::Jvm jvm;
  // What bind sets up belongs to the process and not to this JVM: the fixture binds here and then
  // calls the natives through another JVM.
  const jint result = Java_talvoric_smartcard_pcsc_PcscCalls_bind(jvm.env(), nullptr, jvm.newString(path));
  // Written on failure too, so a caller can tell a result of 0 from a value it set beforehand.
  if (bits != nullptr) *bits = result;
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
  // The class name and message are copied into the returned string while the JVM that owns the
  // exception is still alive.
  return e == nullptr ? std::string() : e->className + ": " + e->message;
}

using Arrange = std::function<void(fakejni::Jvm&, const FakePcsc&)>;

// Makes the nth call of fn fail in the given way. The values are captured by copy because the
// returned function sits in a parameter table and runs only when its test does.
Arrange failing(Fn fn, int n = 1, Failure kind = Failure::Natural) {
  return [=](fakejni::Jvm& jvm, const FakePcsc&) { jvm.failNth(fn, n, kind); };
}

// Scripts one value of the fake library. Only the pointer to key is kept, so key must outlive the
// table: pass a string literal.
Arrange scripting(const char* key, std::int64_t value) {
  return [key, value](fakejni::Jvm&, const FakePcsc& lib) { lib.set(key, value); };
}

// Runs a, then b, on the same JVM and library, for a row that needs two things scripted at once.
Arrange both(Arrange a, Arrange b) {
  return [a, b](fakejni::Jvm& jvm, const FakePcsc& lib) {
    a(jvm, lib);
    b(jvm, lib);
  };
}

Outcome illegalArgument(const char* message) { return {kIllegalArgument, message, 0}; }
Outcome nullPointer(const char* message) { return {kNullPointer, message, 0}; }
Outcome outOfMemory(const char* message) { return {kOutOfMemory, message, 0}; }

// The fixture under every test here. SetUp leaves the full library reset and bound, the test
// drives the natives through jvm_, and TearDown checks how that JVM was used. A test that needs
// another library binds it itself, after SetUp.
class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp keeps the test body from running, so no native is called against
    // a library that did not open.
    ASSERT_TRUE(fullLibrary().ok()) << "cannot open " << fullLibrary().path();
    // The reset comes before the bind and clears what the test before left: its scripted failures
    // would otherwise strike here, and its counts would spoil this test's.
    fullLibrary().reset();
    jint bits = 0;
    // Bound anew for each test because the binding is shared by the process, and a test such as
    // AreReportedAndRaiseTheirOwnLinkError leaves a variant bound.
    ASSERT_EQ("", bindCalls(fullLibrary().path(), &bits));
    ASSERT_EQ(kAll, bits);
  }
  // Each command that reached the library was copied out once, and nothing else was.
  void TearDown() override { expectJniDiscipline(jvm_, static_cast<int>(lib().get("calls.SCardTransmit"))); }

  JNIEnv* env() { return jvm_.env(); }
  const FakePcsc& lib() const { return fullLibrary(); }

  // A ParseException came about without a class or method lookup: the references bind took.
  void expectNoLookups() const {
    // These counts start at zero with each test's jvm_, and bind ran in another JVM, so any lookup
    // seen here was made by the call under test.
    EXPECT_EQ(0, jvm_.callCount(Fn::FindClass));
    EXPECT_EQ(0, jvm_.callCount(Fn::GetMethodID));
  }

  fakejni::Jvm jvm_;
};

// The fixture joined to a table of cases. One case type can serve several suites: TransmitPaths
// and ControlPaths are both CallsTable of ExchangeCase and differ only in their suite name and
// rows.
template <typename Case>
class CallsTable : public Calls, public ::testing::WithParamInterface<Case> {};

// Names a test after its row. GoogleTest accepts letters and digits here and needs each name to be
// unique within its table, which binds the first field of each row.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// --- The references bind took: no call looks anything up, whichever JVM it runs in.

TEST_F(Calls, APcscFailureIsReportedThroughTheReferencesBindTook) {
  // The fake library returns this code from the next SCardBeginTransaction, so the native has to
  // raise a ParseException naming the call and carrying the code.
  lib().set("rv.SCardBeginTransaction", kRemovedCard);
  Java_talvoric_smartcard_pcsc_PcscCalls_beginTransaction(env(), nullptr, kCard);
  // The last argument says whether the native returned its failure value. beginTransaction returns
  // nothing, so there is nothing to compare and true is passed.
  expectOutcome(jvm_, parseException("SCardBeginTransaction", kRemovedCardCode), true);
  expectNoLookups();
  // A second bind takes nothing again.
  fakejni::Jvm again;
  // This JVM has never been seen by the native code, yet the bind through it must succeed without
  // finding a class or making a global reference: those from the first bind serve the process.
  EXPECT_EQ(kAll, Java_talvoric_smartcard_pcsc_PcscCalls_bind(again.env(), nullptr,
                                                              again.newString(fullLibrary().path())));
  EXPECT_EQ(0, again.callCount(Fn::FindClass));
  EXPECT_EQ(0, again.callCount(Fn::NewGlobalRef));
  EXPECT_EQ(nullptr, again.pendingException());
}

// The ParseException itself cannot be made: the JVM's error stays, or one of ours says so.
struct ReportCase {
  const char* name;
  Arrange arrange;
  Outcome expected;
};

// GoogleTest finds this overload by the argument's type and prints the row's name in a failure,
// where it would otherwise dump the struct's bytes. The PrintTo functions of the other case types
// serve the same end.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

using ReportFailures = CallsTable<ReportCase>;

// disconnect takes only numbers and returns nothing, so a failing NewStringUTF or NewObject can
// only strike while the ParseException is being made.
TEST_P(ReportFailures, LeaveExactlyOneExceptionPending) {
  const ReportCase& c = GetParam();
  lib().set("rv.SCardDisconnect", kRemovedCard);
  // Called without a check for an empty function: each row of this table arranges something, and a
  // new row has to as well.
  c.arrange(jvm_, lib());
  Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(env(), nullptr, kCard, 0);
  expectOutcome(jvm_, c.expected, true);
  // The PC/SC call was made once and not repeated, whatever went wrong in reporting its failure.
  EXPECT_EQ(1, lib().get("calls.SCardDisconnect"));
  // At most one exception was ever raised, so none was thrown and then replaced. Checking only the
  // pending one would miss that.
  EXPECT_LE(jvm_.exceptionHistory().size(), 1u);
}

// The rows differ in who raises the error. When NewStringUTF fails or the constructor throws, the
// JVM already has an exception pending and it must stay. When NewObject gives null with nothing
// pending, the native has to raise an OutOfMemoryError itself, or Java would see a success.
INSTANTIATE_TEST_SUITE_P(
    ParseException, ReportFailures,
    ::testing::Values(ReportCase{"MessageStringFails", failing(Fn::NewStringUTF), jvmError(kOutOfMemory)},
                      ReportCase{"ConstructorThrows", failing(Fn::NewObject, 1, Failure::ConstructorThrows),
                                 jvmError(kRuntime)},
                      ReportCase{"NoObjectCreated", failing(Fn::NewObject, 1, Failure::ReturnsNull),
                                 outOfMemory("ParseException not created")}),
    caseName<ReportCase>);

// --- bind: the link errors it raises, and the JVM's errors on their way.

struct BindCase {
  const char* name;
  Arrange arrange;
  std::u16string path;  // u"-": null
  Outcome expected;
  std::string messagePrefix;  // the message's start, when it holds more
  bool reasonFollows;         // the loader's own words after the prefix
};

// Widens byte by byte, which is right for ASCII only; a character beyond it would become several
// wrong units.
std::u16string units(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

using BindPaths = CallsTable<BindCase>;

TEST_P(BindPaths, RefuseAndKeepTheBindingBefore) {
  const BindCase& c = GetParam();
  // Rows that need no preparation hold an empty function, and calling one would throw
  // std::bad_function_call.
  if (c.arrange) c.arrange(jvm_, lib());
  jstring path = c.path == u"-" ? nullptr : jvm_.newString(c.path);
  const jint bits = Java_talvoric_smartcard_pcsc_PcscCalls_bind(env(), nullptr, path);
  // A refused bind returns 0, but so does a good bind to a library without any optional call, as
  // in the WithoutAny row further on. The pending exception is what tells the two apart.
  expectOutcome(jvm_, c.expected, bits == 0);
  // A message that depends on the path or the platform's loader cannot be given whole in the
  // table; such rows pass linkError(nullptr) and have the start of their message checked here.
  if (!c.messagePrefix.empty()) {
    const fakejni::ExceptionInfo* e = jvm_.pendingException();
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.messagePrefix, e->message.substr(0, c.messagePrefix.size())) << e->message;
    // The loader's wording differs between platforms, so only its presence is tested: the message
    // must be longer than the prefix.
    if (c.reasonFollows) {
      EXPECT_GT(e->message.size(), c.messagePrefix.size()) << "the loader's reason is missing";
    }
  }
  // The full library is still the one bound.
  fakejni::Jvm after;
  // A fresh JVM, because jvm_ may have an exception pending or a failure still armed. The count of
  // 1 on the full library shows that the refused bind did not unbind or replace it.
  EXPECT_EQ(kContext, Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(after.env(), nullptr));
  EXPECT_EQ(1, lib().get("calls.SCardEstablishContext"));
  expectJniDiscipline(after);
}

// The rows run from a path refused unread, through a library that cannot be loaded, to one lacking
// a required call. The four NotLoaded rows with a suffix each break one step in making the link
// error (class, constructor, message, object) and expect the JVM's own error to stay. NulInPath
// gives its length of 8 because a string built from the literal alone would stop at the NUL and be
// the plain name "lib".
INSTANTIATE_TEST_SUITE_P(
    Bind, BindPaths,
    ::testing::Values(
        BindCase{"NullPath", nullptr, u"-", nullPointer("PC/SC library path is null"), "", false},
        BindCase{"NulInPath", nullptr, std::u16string(u"lib\0pcsc", 8),
                 illegalArgument("the PC/SC library's path holds U+0000"), "", false},
        BindCase{"NotLoaded", nullptr, units(missingLibraryPath()), linkError(nullptr),
                 "cannot load the PC/SC library " + missingLibraryPath() + ": ", true},
        BindCase{"NotLoadedLinkErrorClassMissing",
                 [](fakejni::Jvm& jvm, const FakePcsc&) { jvm.failFindClass(kLinkError); },
                 units(missingLibraryPath()), jvmError(kNoClassDef), "", false},
        BindCase{"NotLoadedConstructorMissing", failing(Fn::GetMethodID), units(missingLibraryPath()),
                 jvmError(kNoSuchMethod), "", false},
        BindCase{"NotLoadedMessageFails", failing(Fn::NewString), units(missingLibraryPath()),
                 jvmError(kOutOfMemory), "", false},
        BindCase{"NotLoadedErrorFails", failing(Fn::NewObject, 1, Failure::ConstructorThrows),
                 units(missingLibraryPath()), jvmError(kRuntime), "", false},
        BindCase{"RequiredCallMissing", nullptr, units(fakePcscPath("no_SCardTransmit")), linkError(nullptr),
                 "SCardTransmit missing in the PC/SC library " + fakePcscPath("no_SCardTransmit"), false}),
    caseName<BindCase>);

// Compares the whole message, so anything added after the path would show; the RequiredCallMissing
// row compares only the message's start.
TEST_F(Calls, AMissingCallIsNamedWithThePathExactly) {
  const std::string path = fakePcscPath("no_SCardEstablishContext");
  EXPECT_EQ(std::string(kLinkError) + ": SCardEstablishContext missing in the PC/SC library " + path,
            bindCalls(path));
}

// The variants without the optional calls bind; the calls they lack raise a link error of
// their own, without calling anything.
struct OptionalCase {
  const char* name;
  const char* variant;
  jint bits;
};

void PrintTo(const OptionalCase& c, std::ostream* os) { *os << c.name; }

using OptionalCalls = CallsTable<OptionalCase>;

TEST_P(OptionalCalls, AreReportedAndRaiseTheirOwnLinkError) {
  const OptionalCase& c = GetParam();
  // A second fake library with counters of its own, so a call can be traced to the library it
  // reached.
  const FakePcsc variant(c.variant);
  ASSERT_TRUE(variant.ok()) << variant.path();
  variant.reset();
  // Starts at -1, so that the 0 expected of WithoutAny must have been written by bind.
  jint bits = -1;
  ASSERT_EQ("", bindCalls(variant.path(), &bits));
  EXPECT_EQ(c.bits, bits);

  // One reader and arrays of one element make a valid request: with the arguments in order, the
  // only thing left to fail is the missing call.
  jobjectArray readers = jvm_.newObjectArray("java/lang/String", {jvm_.newString(std::string("Fake Reader 0"))});
  const jboolean reported = Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
      env(), nullptr, kContext, 0, readers, jvm_.newIntArray({0}), jvm_.newIntArray({0}), nullptr);
  if ((c.bits & 1) == 0) expectOutcome(jvm_, linkError("SCardGetStatusChange is not in the bound PC/SC library"), true);
  else EXPECT_TRUE(reported);
  // Checked before the reset, which would wipe the counts and the exception it looks at.
  expectJniDiscipline(jvm_);
  // Takes the pending exception away. The next native would otherwise start with one, and its own
  // outcome could not be told from the earlier one. Objects made before the reset are not used
  // after it.
  jvm_.reset();
  Java_talvoric_smartcard_pcsc_PcscCalls_cancel(env(), nullptr, kContext);
  if ((c.bits & 2) == 0) expectOutcome(jvm_, linkError("SCardCancel is not in the bound PC/SC library"), true);
  else EXPECT_EQ(nullptr, jvm_.pendingException());
  expectJniDiscipline(jvm_);
  jvm_.reset();
  const jbyteArray attribute = Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(env(), nullptr, kCard, kAttrId);
  if ((c.bits & 4) == 0) {
    expectOutcome(jvm_, linkError("SCardGetAttrib is not in the bound PC/SC library"), attribute == nullptr);
  } else {
    EXPECT_NE(nullptr, attribute);
  }
  // Compares two truths, so it works both ways: a call the variant has must have reached it once,
  // and a call it lacks must not be counted. The next two lines do the same for bits 2 and 4.
  EXPECT_EQ((c.bits & 1) != 0, variant.get("calls.SCardGetStatusChange") == 1);
  EXPECT_EQ((c.bits & 2) != 0, variant.get("calls.SCardCancel") == 1);
  EXPECT_EQ((c.bits & 4) != 0, variant.get("calls.SCardGetAttrib") == 1);
  // The required calls are the variant's.
  EXPECT_EQ(kContext, Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(env(), nullptr));
  // Shows that the required calls were bound anew too, and not left pointing at the full library.
  EXPECT_EQ(1, variant.get("calls.SCardEstablishContext"));
  // Neither SetUp's bind nor anything done through the variant called the full library: binding
  // looks functions up without running them.
  EXPECT_EQ(0, lib().get("calls.total"));
}

// Each row's bits are 7 less the bit of the missing call: without SCardGetStatusChange 7 - 1 = 6,
// without SCardCancel 7 - 2 = 5, without SCardGetAttrib 7 - 4 = 3.
INSTANTIATE_TEST_SUITE_P(Bind, OptionalCalls,
                         ::testing::Values(OptionalCase{"WithoutAny", "no_optional", 0},
                                           OptionalCase{"WithoutStatusChange", "no_SCardGetStatusChange", 6},
                                           OptionalCase{"WithoutCancel", "no_SCardCancel", 5},
                                           OptionalCase{"WithoutAttrib", "no_SCardGetAttrib", 3}),
                         caseName<OptionalCase>);

// --- transmit and control: the command read once, never written back (transmit copies it
// out, control borrows it and gives it back with JNI_ABORT); an answer only from a clean
// exchange.

// How an exchange reads its command: copied out with GetByteArrayRegion, or borrowed.
enum class CommandRead { Copied, Borrowed };

// One row of an exchange, used for both transmit and control; the suite that runs it decides which
// native and which way of reading the command are meant.
struct ExchangeCase {
  const char* name;
  Arrange arrange;
  bool nullCommand;
  jint receiveSize;
  Outcome expected;
  // How often the library must have been called: 0 where an argument is refused or the command
  // cannot be read, 1 otherwise. It is never 2, since a repeated exchange could run a command on
  // the card twice.
  int exchanges;
  // Reads that succeeded: the borrow that fails in ElementsUnavailable counts as 0.
  int commandReads;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// The checks transmit and control share. The caller passes the native as a function from the
// command array to the answer array, and the key under which the fake library counts that call.
// Anything the caller scripts for the answer has to be set before this is called.
void expectExchange(fakejni::Jvm& jvm, const FakePcsc& lib, const ExchangeCase& c, const char* callsKey,
                    CommandRead read, const std::function<jbyteArray(jbyteArray)>& exchange,
                    const std::vector<std::uint8_t>& answer) {
  // The fake library overwrites its input after recording it. A native that copied a borrowed
  // command back on release would carry the 0xEE bytes into the Java array, and the comparison
  // with kCommand below would fail.
  lib.setBytes("out.sendOverwrite", kScribble);
  // Runs before the command array is made and the native is called, so a scripted failure is in
  // place for the exchange.
  if (c.arrange) c.arrange(jvm, lib);
  jbyteArray command = c.nullCommand ? nullptr : jvm.newByteArray(kCommand);
  jbyteArray result = exchange(command);
  expectOutcome(jvm, c.expected, result == nullptr);
  EXPECT_EQ(c.exchanges, lib.get(callsKey));
  const bool copied = read == CommandRead::Copied;
  // Both ways of reading are counted for both natives: the expected one must match the row and the
  // other must be zero, so a command read in both ways is noticed.
  EXPECT_EQ(copied ? c.commandReads : 0, jvm.callCount(Fn::GetByteArrayRegion));
  EXPECT_EQ(copied ? 0 : c.commandReads, jvm.borrowCount(Borrow::ByteElements));
  if (command != nullptr) {
    EXPECT_EQ(kCommand, jvm.bytes(command)) << "the command array was written";
  }
  // Without an exchange the fake library has recorded no input to compare.
  if (c.exchanges > 0) {
    EXPECT_EQ(kCommand, lib.bytes("in.send"));
  }
  // A row without an exception class expects an answer; in the others the result is null and
  // cannot be read.
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(answer, jvm.bytes(result));
  }
}

using TransmitPaths = CallsTable<ExchangeCase>;

TEST_P(TransmitPaths, ReadTheCommandOnceAndAnswerOnlyWhenClean) {
  const ExchangeCase& c = GetParam();
  // 90 00 is what the fake library answers when no test scripts out.recv.
  expectExchange(
      jvm_, lib(), c, "calls.SCardTransmit", CommandRead::Copied,
      [&](jbyteArray command) {
        return Java_talvoric_smartcard_pcsc_PcscCalls_transmit(env(), nullptr, kCard, kT1, command, c.receiveSize);
      },
      {0x90, 0x00});
  if (c.exchanges > 0) {
    // The library must be offered the size Java asked for and not the capacity of the native's own
    // buffer, or it could fill in more than the caller allowed.
    EXPECT_EQ(c.receiveSize, lib().get("in.recvLenIn"));
  }
}

// Both limits are tested with their neighbours: 2 and 65538 pass, 1 and 65539 are refused before
// the command is read. 2 leaves room for the status word alone, 65538 for 65536 bytes of data and
// the status word. PcscFailsOnTheHeapArea returns the insufficient buffer code, which makes
// listReaders ask again; transmit must report it after one exchange. In the last two rows the card
// has already answered and only the handover to Java fails.
INSTANTIATE_TEST_SUITE_P(
    Transmit, TransmitPaths,
    ::testing::Values(
        ExchangeCase{"Answered", nullptr, false, 258, answered(), 1, 1},
        ExchangeCase{"SmallestArea", nullptr, false, 2, answered(), 1, 1},
        ExchangeCase{"LargestArea", nullptr, false, 65538, answered(), 1, 1},
        ExchangeCase{"NullCommand", nullptr, true, 258, nullPointer("command is null"), 0, 0},
        ExchangeCase{"AreaTooSmall", nullptr, false, 1, illegalArgument("receive size outside 2 to 65538"), 0, 0},
        ExchangeCase{"AreaTooLarge", nullptr, false, 65539, illegalArgument("receive size outside 2 to 65538"), 0, 0},
        ExchangeCase{"NegativeArea", nullptr, false, -1, illegalArgument("receive size outside 2 to 65538"), 0, 0},
        ExchangeCase{"PcscFails", scripting("rv.SCardTransmit", kRemovedCard), false, 258,
                     parseException("SCardTransmit", kRemovedCardCode), 1, 1},
        ExchangeCase{"PcscFailsOnTheHeapArea", scripting("rv.SCardTransmit", kInsufficientBuffer), false, 20000,
                     parseException("SCardTransmit", static_cast<jint>(kInsufficientBuffer)), 1, 1},
        ExchangeCase{"AnswerArrayFails", failing(Fn::NewByteArray), false, 258, jvmError(kOutOfMemory), 1, 1},
        ExchangeCase{"AnswerCopyFails", failing(Fn::SetByteArrayRegion), false, 258, jvmError(kIndexOutOfBounds),
                     1, 1}),
    caseName<ExchangeCase>);

// A command of any length reaches the library whole, from the stack area or from the heap
// beyond it, and its array is left as it was (the library scribbles on what it was sent).
struct CommandLengthCase {
  const char* name;
  std::size_t length;
};

void PrintTo(const CommandLengthCase& c, std::ostream* os) { *os << c.name; }

using CommandLengths = CallsTable<CommandLengthCase>;

TEST_P(CommandLengths, ReachTheLibraryWhole) {
  std::vector<std::uint8_t> bytes(GetParam().length);
  // Steps by 7 modulo 256: 1, 8, 15 and so on. As 7 is odd, the values repeat only after 256
  // bytes, so a lost, doubled or shifted piece of the command changes the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  lib().setBytes("out.sendOverwrite", kScribble);
  jbyteArray command = jvm_.newByteArray(bytes);
  jbyteArray answer = Java_talvoric_smartcard_pcsc_PcscCalls_transmit(env(), nullptr, kCard, kT1, command, 258);
  expectOutcome(jvm_, answered(), answer == nullptr);
  // The length is checked apart from the bytes, so a wrong count is reported as a number and not
  // only as a difference between long arrays.
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), lib().get("in.sendLen"));
  EXPECT_EQ(bytes, lib().bytes("in.send"));
  EXPECT_EQ(bytes, jvm_.bytes(command)) << "the command array was written";
  // One copy for any length: the command is not fetched again when it moves from the stack to the
  // heap.
  EXPECT_EQ(1, jvm_.callCount(Fn::GetByteArrayRegion));
}

// 8194 and 8195 lie on either side of the change from the stack area to the heap. If the native's
// stack area changes size, these two must follow it or the boundary is no longer tested.
INSTANTIATE_TEST_SUITE_P(Transmit, CommandLengths,
                         ::testing::Values(CommandLengthCase{"Shortest", 4}, CommandLengthCase{"WholeStackArea", 8194},
                                           CommandLengthCase{"HeapByOne", 8195},
                                           CommandLengthCase{"LongestExtended", 65545}),
                         caseName<CommandLengthCase>);

using ControlPaths = CallsTable<ExchangeCase>;

TEST_P(ControlPaths, ReadTheCommandOnceAndAnswerOnlyWhenClean) {
  const ExchangeCase& c = GetParam();
  const std::vector<std::uint8_t> answer = {0x01, 0x02, 0x03};
  // Three bytes are ready for every row, so an empty answer in NoArea comes from the size that was
  // offered and not from a library with nothing to say.
  lib().setBytes("out.control", answer);
  // The expected answer depends on the row: with a receive size of 0 the exchange still takes
  // place and gives an empty array, not null.
  expectExchange(
      jvm_, lib(), c, "calls.SCardControl", CommandRead::Borrowed,
      [&](jbyteArray command) {
        return Java_talvoric_smartcard_pcsc_PcscCalls_control(env(), nullptr, kCard, kControlCode, command,
                                                              c.receiveSize);
      },
      c.receiveSize == 0 ? std::vector<std::uint8_t>() : answer);
  if (c.exchanges > 0) {
    EXPECT_EQ(c.receiveSize, lib().get("in.controlRecvLen"));
    EXPECT_EQ(std::int64_t{static_cast<std::uint32_t>(kControlCode)}, lib().get("in.controlCode"));
  }
}

// Control accepts 0 where transmit starts at 2, because its answer carries no status word. In
// ElementsUnavailable the command cannot be borrowed, so the library must not be called at all; in
// AnswerArrayFails the call is already made when the JVM's error comes.
INSTANTIATE_TEST_SUITE_P(
    Control, ControlPaths,
    ::testing::Values(
        ExchangeCase{"Answered", nullptr, false, 258, answered(), 1, 1},
        ExchangeCase{"NoArea", nullptr, false, 0, answered(), 1, 1},
        ExchangeCase{"HeapArea", nullptr, false, 65538, answered(), 1, 1},
        ExchangeCase{"NullCommand", nullptr, true, 258, nullPointer("command is null"), 0, 0},
        ExchangeCase{"NegativeArea", nullptr, false, -1, illegalArgument("receive size outside 0 to 65538"), 0, 0},
        ExchangeCase{"AreaTooLarge", nullptr, false, 65539, illegalArgument("receive size outside 0 to 65538"), 0, 0},
        ExchangeCase{"ElementsUnavailable", failing(Fn::GetByteArrayElements), false, 258, jvmError(kOutOfMemory),
                     0, 0},
        ExchangeCase{"PcscFails", scripting("rv.SCardControl", kRemovedCard), false, 258,
                     parseException("SCardControl", kRemovedCardCode), 1, 1},
        ExchangeCase{"AnswerArrayFails", failing(Fn::NewByteArray), false, 258, jvmError(kOutOfMemory), 1, 1}),
    caseName<ExchangeCase>);

// A library that reports more received bytes than the area it was given: the answer is the
// area, nothing beyond it is read (on the stack and on the heap alike).
struct OverreportCase {
  const char* name;
  jint receiveSize;
  // Wider than a jint, because 0xFFFFFFFF has to reach the fake library as a positive length.
  std::int64_t reported;
};

void PrintTo(const OverreportCase& c, std::ostream* os) { *os << c.name; }

using Overreports = CallsTable<OverreportCase>;

TEST_P(Overreports, AreCutToTheArea) {
  const OverreportCase& c = GetParam();
  // Fills the area exactly, so an answer cut to the area equals these bytes, and one byte more or
  // less shows in the array's length.
  const std::vector<std::uint8_t> full(static_cast<std::size_t>(c.receiveSize), 0x61);
  lib().setBytes("out.recv", full);
  // The length the library reports is scripted apart from the bytes it writes: it stays within the
  // area but claims more. The same is done for control below.
  lib().set("out.recvLen", c.reported);
  lib().setBytes("out.control", full);
  lib().set("out.controlLen", c.reported);
  // Both natives run in one test on the same row, since both have to limit the reported length to
  // the size they offered.
  jbyteArray answer = Java_talvoric_smartcard_pcsc_PcscCalls_transmit(env(), nullptr, kCard, kT1,
                                                                        jvm_.newByteArray(kCommand), c.receiveSize);
  EXPECT_EQ(full, jvm_.bytes(answer));
  jbyteArray reply = Java_talvoric_smartcard_pcsc_PcscCalls_control(env(), nullptr, kCard, kControlCode,
                                                                     jvm_.newByteArray(kCommand), c.receiveSize);
  EXPECT_EQ(full, jvm_.bytes(reply));
  EXPECT_EQ(nullptr, jvm_.pendingException());
}

// The first four rows pair an area with a claim just beyond it or the largest claim possible; the
// area sizes 8194 and 8195 again lie on either side of the stack's limit. 0xFFFFFFFF becomes -1
// when narrowed to a signed 32-bit number, so the limit has to be applied before the length is
// narrowed.
INSTANTIATE_TEST_SUITE_P(Exchange, Overreports,
                         ::testing::Values(OverreportCase{"StackAreaByOne", 258, 259},
                                           OverreportCase{"WholeStackArea", 8194, 8195},
                                           OverreportCase{"HeapAreaByOne", 8195, 8196},
                                           OverreportCase{"LargestArea", 65538, 0xFFFFFFFF},
                                           OverreportCase{"HugeClaim", 300, 0x7FFFFFFF}),
                         caseName<OverreportCase>);

// --- status: the ATR array first, the state and protocol after it.

struct StatusCase {
  const char* name;
  Arrange arrange;
  jsize arrayLength;  // -1: null
  Outcome expected;
  // 0 for rows refused on their arguments, 1 for rows that fail in or after the PC/SC call.
  int statusCalls;
  bool written;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

using StatusPaths = CallsTable<StatusCase>;

TEST_P(StatusPaths, WriteOnlyOnSuccess) {
  const StatusCase& c = GetParam();
  // A state with its upper bits set: it must arrive in the Java array bit for bit, as a negative
  // jint.
  lib().set("out.state", 0xFFFF0034);
  if (c.arrange) c.arrange(jvm_, lib());
  // -7 is neither the scripted state nor the protocol, so an element still holding it was not
  // written.
  jintArray values = c.arrayLength < 0 ? nullptr : jvm_.newIntArray(std::vector<jint>(c.arrayLength, -7));
  jbyteArray atr = Java_talvoric_smartcard_pcsc_PcscCalls_status(env(), nullptr, kCard, values);
  expectOutcome(jvm_, c.expected, atr == nullptr);
  EXPECT_EQ(c.statusCalls, lib().get("calls.SCardStatus"));
  if (c.arrayLength >= 2) {
    // The state goes to element 0 and the protocol, 2 from the fake library, to element 1. On any
    // failure both must keep their -7, so Java never sees one without the other.
    const std::vector<jint> expected =
        c.written ? std::vector<jint>{static_cast<jint>(0xFFFF0034), 2} : std::vector<jint>{-7, -7};
    const std::vector<jint> written = jvm_.ints(values);
    EXPECT_EQ(expected, std::vector<jint>(written.begin(), written.begin() + 2));
  }
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(lib().bytes("out.atr"), jvm_.bytes(atr));
  }
}

// The last three rows fail after SCardStatus has succeeded. The values stay unwritten when the ATR
// array cannot be made or filled, which fixes the order: the ATR first, the values last. If
// writing the values fails, the finished ATR is dropped and null is returned.
INSTANTIATE_TEST_SUITE_P(
    Status, StatusPaths,
    ::testing::Values(
        StatusCase{"Answered", nullptr, 2, answered(), 1, true},
        StatusCase{"NullArray", nullptr, -1, nullPointer("state and protocol array is null"), 0, false},
        StatusCase{"ShortArray", nullptr, 1, illegalArgument("state and protocol array has fewer than two elements"),
                   0, false},
        StatusCase{"PcscFails", scripting("rv.SCardStatus", kRemovedCard), 2,
                   parseException("SCardStatus", kRemovedCardCode), 1, false},
        StatusCase{"AtrArrayFails", failing(Fn::NewByteArray), 2, jvmError(kOutOfMemory), 1, false},
        StatusCase{"AtrCopyFails", failing(Fn::SetByteArrayRegion), 2, jvmError(kIndexOutOfBounds), 1, false},
        StatusCase{"ValuesWriteFails", failing(Fn::SetIntArrayRegion), 2, jvmError(kIndexOutOfBounds), 1, false}),
    caseName<StatusCase>);

TEST_F(Calls, StatusOffersThePlatformsAtrArrayAndCutsALongerClaim) {
  // 40 bytes are more than either platform's array of 33 or 36 holds, and the claimed length is
  // larger still, so both the bytes and the length have to be cut.
  const std::vector<std::uint8_t> longAtr(40, 0x3B);
  lib().setBytes("out.atr", longAtr);
  lib().set("out.atrLen", 0xFFFFFFFF);
  jbyteArray atr = Java_talvoric_smartcard_pcsc_PcscCalls_status(env(), nullptr, kCard, jvm_.newIntArray({0, 0}));
  expectOutcome(jvm_, answered(), atr == nullptr);
  // The offered length is the platform's own array size, which is why the expected ATR below is
  // kAtrArray bytes long and not 40.
  EXPECT_EQ(static_cast<std::int64_t>(kAtrArray), lib().get("in.atrLenIn"));
  EXPECT_EQ(0, lib().get("in.readerNameLenIn")) << "the reader's name is not asked for";
  EXPECT_EQ(std::vector<std::uint8_t>(kAtrArray, 0x3B), jvm_.bytes(atr));
}

// --- connect: the name's native form; the protocol written only on success.

struct ConnectCase {
  const char* name;
  Arrange arrange;
  bool nullName;
  std::u16string reader;
  jsize arrayLength;  // -1: null
  Outcome expected;
  // 0 for rows refused on their arguments; these must not open a connection that nobody would hold
  // the handle of.
  int connects;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

using ConnectPaths = CallsTable<ConnectCase>;

TEST_P(ConnectPaths, CheckBeforeConnectingAndWriteOnlyOnSuccess) {
  const ConnectCase& c = GetParam();
  if (c.arrange) c.arrange(jvm_, lib());
  jstring name = c.nullName ? nullptr : jvm_.newString(c.reader);
  jintArray protocol = c.arrayLength < 0 ? nullptr : jvm_.newIntArray(std::vector<jint>(c.arrayLength, -7));
  // The share mode 2 and the protocols 3 differ from each other, so swapped arguments show when
  // they are read back below.
  const jlong card = Java_talvoric_smartcard_pcsc_PcscCalls_connect(env(), nullptr, kContext, name, 2, 3, protocol);
  expectOutcome(jvm_, c.expected, card == 0);
  EXPECT_EQ(c.connects, lib().get("calls.SCardConnect"));
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(kCard, card);
    // The active protocol the fake library reports replaces the -7.
    EXPECT_EQ(std::vector<jint>{2}, jvm_.ints(protocol));
    EXPECT_EQ(2, lib().get("in.shareMode"));
    EXPECT_EQ(3, lib().get("in.preferredProtocols"));
  } else if (c.arrayLength > 0 && c.connects == 0) {
    // A row refused before SCardConnect leaves the caller's array as it was.
    EXPECT_EQ(std::vector<jint>{-7}, jvm_.ints(protocol));
  }
}

// An empty name is passed on and left to the library to judge. A name holding U+0000 is refused
// because the library reads up to the first NUL: "A", NUL, "B" would connect to a reader named
// "A". The protocol array is checked before connecting too, since afterwards there would be an
// open card and nowhere to put its protocol.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectPaths,
    ::testing::Values(
        ConnectCase{"Connected", nullptr, false, u"Fake Reader 0", 1, answered(), 1},
        ConnectCase{"EmptyName", nullptr, false, u"", 1, answered(), 1},
        ConnectCase{"NullName", nullptr, true, u"", 1, nullPointer("reader name is null"), 0},
        ConnectCase{"NulInName", nullptr, false, std::u16string(u"A\0B", 3), 1,
                    illegalArgument("the reader name holds U+0000"), 0},
        ConnectCase{"NullArray", nullptr, false, u"R", -1, nullPointer("active protocol array is null"), 0},
        ConnectCase{"EmptyArray", nullptr, false, u"R", 0, illegalArgument("active protocol array is empty"), 0},
        ConnectCase{"PcscFails", scripting("rv.SCardConnect", kRemovedCard), false, u"R", 1,
                    parseException("SCardConnect", kRemovedCardCode), 1},
        ConnectCase{"ProtocolWriteFails", failing(Fn::SetIntArrayRegion), false, u"R", 1,
                    jvmError(kIndexOutOfBounds), 1}),
    caseName<ConnectCase>);

// A name of any length, beyond the stack's room for it too, and with characters beyond the
// BMP: the library gets its UTF-8 (pcsc-lite) or its UTF-16 units (WinSCard).
TEST_F(Calls, ConnectPassesTheWholeNameInTheLibrarysForm) {
  // 3000 characters of one UTF-16 unit and two UTF-8 bytes, then one of two units and four bytes,
  // then four ASCII characters: 3006 units or 6008 bytes. The two lengths differ, so a buffer
  // sized by the wrong one would show.
  std::u16string name(3000, u'\u00E4');
  name += u"\U0001F600 end";
  Java_talvoric_smartcard_pcsc_PcscCalls_connect(env(), nullptr, kContext, jvm_.newString(name), 1, 0,
                                                 jvm_.newIntArray({0}));
  EXPECT_EQ(nullptr, jvm_.pendingException());
  std::string utf8;
  for (int i = 0; i < 3000; ++i) utf8 += "\xC3\xA4";
  // The emoji must arrive as one four-byte sequence. JNI's modified UTF-8 would write its two
  // surrogates as three bytes each, which is not valid UTF-8 and names no reader.
  utf8 += "\xF0\x9F\x98\x80 end";
  const std::vector<std::uint8_t> reader = lib().bytes("in.reader");
  EXPECT_EQ(utf8, std::string(reader.begin(), reader.end()));
#if defined(_WIN32)
  const std::vector<std::uint8_t> units = lib().bytes("in.readerUnits");
  // Two bytes for each of the 3006 units, 6012 in all; asserted first, because the comparison
  // after it reads that much from the recorded bytes.
  ASSERT_EQ(name.size() * 2, units.size());
  EXPECT_TRUE(std::equal(name.begin(), name.end(), reinterpret_cast<const char16_t*>(units.data())));
#endif
}

// --- listReaders: the names up to what the library filled, never past the buffer it was given.

struct ListCase {
  const char* name;
  Arrange arrange;
  std::vector<std::uint8_t> list;  // out.readers, UTF-8
  Outcome expected;
  std::vector<std::u16string> names;
  // 1 when the list fits the stack's buffer, 3 when it does not (the first fill, the question for
  // the size, the second fill), 2 when the question for the size fails.
  int listCalls;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

using ListPaths = CallsTable<ListCase>;

TEST_P(ListPaths, GiveTheNamesTheLibraryFilledIn) {
  const ListCase& c = GetParam();
  lib().setBytes("out.readers", c.list);
  if (c.arrange) c.arrange(jvm_, lib());
  jobjectArray readers = Java_talvoric_smartcard_pcsc_PcscCalls_listReaders(env(), nullptr, kContext);
  expectOutcome(jvm_, c.expected, readers == nullptr);
  EXPECT_EQ(c.listCalls, lib().get("calls.SCardListReaders"));
  // A failed call returns null, so there is no array to read names from.
  if (c.expected.exceptionClass != nullptr) return;
  std::vector<std::u16string> names;
  for (jobject name : jvm_.objects(readers)) names.push_back(jvm_.utf16(static_cast<jstring>(name)));
  EXPECT_EQ(c.names, names);
}

// Keeps NULs inside the text, provided the string was built with an explicit length as the callers
// do.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// A list longer than the stack's 2048: "A...A" (2999 units) and "B", each NUL-terminated.
std::vector<std::uint8_t> longList() {
  // 2999 letters, a NUL, "B" and two NULs make 3003 units, so the first fill with 2048 cannot hold
  // it.
  std::string text(2999, 'A');
  text += std::string("\0B\0\0", 4);
  return bytesOf(text);
}

// NoReaders shows a PC/SC code that becomes an empty array and not an exception. In FillClaimsMore
// the library claims 5000 units for a list of five; 5000 exceeds the stack's 2048, so the size is
// asked for and the list filled again, three calls, and the result is still "A" and "B". In
// Unterminated only two units count as filled, so "ABCD" gives "AB". NameFails strikes at the
// second name, after the first was made, and still no partial array is returned.
INSTANTIATE_TEST_SUITE_P(
    ListReaders, ListPaths,
    ::testing::Values(
        ListCase{"Listed", nullptr, bytesOf(std::string("A\0\xC3\xA4\0\0", 6)), answered(), {u"A", u"\u00E4"}, 1},
        ListCase{"NoReaders", scripting("rv.SCardListReaders.fill", kNoReaders), {}, answered(), {}, 1},
        ListCase{"EmptyList", nullptr, {0}, answered(), {}, 1},
        ListCase{"PcscFails", scripting("rv.SCardListReaders.fill", kRemovedCard), {},
                 parseException("SCardListReaders", kRemovedCardCode), {}, 1},
        ListCase{"Longer", nullptr, longList(), answered(), {std::u16string(2999, u'A'), u"B"}, 3},
        ListCase{"LongerQueryFails",
                 both(scripting("rv.SCardListReaders.fill", kInsufficientBuffer),
                      scripting("rv.SCardListReaders.query", kRemovedCard)),
                 longList(), parseException("SCardListReaders", kRemovedCardCode), {}, 2},
        // Reported longer than offered, every time: what was offered and no more.
        ListCase{"FillClaimsMore", scripting("out.readers.fillLen", 5000), bytesOf(std::string("A\0B\0\0", 5)),
                 answered(), {u"A", u"B"}, 3},
        ListCase{"LongerFillClaimsMore", scripting("out.readers.fillLen", 0x7FFFFFFF), longList(), answered(),
                 {std::u16string(2999, u'A'), u"B"}, 3},
        // No terminator within what was filled: the last name ends with the buffer.
        ListCase{"Unterminated", scripting("out.readers.fillLen", 2), bytesOf("ABCD"), answered(), {u"AB"}, 1},
        ListCase{"ArrayFails", failing(Fn::NewObjectArray), bytesOf(std::string("A\0\0", 3)), jvmError(kOutOfMemory),
                 {}, 1},
        ListCase{"NameFails", failing(Fn::NewString, 2), bytesOf(std::string("A\0B\0\0", 5)),
                 jvmError(kOutOfMemory), {}, 1},
        ListCase{"StoreFails", failing(Fn::SetObjectArrayElement), bytesOf(std::string("A\0B\0\0", 5)),
                 jvmError(kIndexOutOfBounds), {}, 1}),
    caseName<ListCase>);

// --- getStatusChange: everything checked before the library is called, nothing written
// unless the states were reported.

struct StateCase {
  const char* name;
  Arrange arrange;
  int readerCount;      // -1: null reader array
  int nullNameAt;       // -1: none
  jsize currentLength;  // -1: null
  jsize eventLength;    // -1: null
  int atrLength;        // -2: null atr array, else its length (-1: as many as readers)
  Outcome expected;
  // Whether the native must return true. It is false without an exception in TimedOut: a timeout
  // is an ordinary result here.
  bool reported;
  int libraryCalls;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

using StatePaths = CallsTable<StateCase>;

TEST_P(StatePaths, WriteOnlyWhatWasReported) {
  const StateCase& c = GetParam();
  // The fake library knows these two readers; the double NUL ends its list.
  lib().setBytes("out.readers", bytesOf(std::string("R0\0R1\0\0", 7)));
  // Hexadecimal states by reader name. The upper half is the event counter, 1 for R0 and 2 for R1;
  // the lower half says card present (0x20) for R0 and empty (0x10) for R1, with the changed bit 2
  // in both.
  lib().setBytes("out.readerStates", bytesOf("R0=10022\nR1=20012"));
  if (c.arrange) c.arrange(jvm_, lib());
  jobjectArray readers = nullptr;
  if (c.readerCount >= 0) {
    std::vector<jobject> names;
    for (int i = 0; i < c.readerCount; ++i) {
      names.push_back(i == c.nullNameAt ? nullptr : jvm_.newString(std::string("R") + std::to_string(i)));
    }
    readers = jvm_.newObjectArray("java/lang/String", names);
  }
  jintArray current = c.currentLength < 0 ? nullptr : jvm_.newIntArray(std::vector<jint>(c.currentLength, 0));
  jintArray events = c.eventLength < 0 ? nullptr : jvm_.newIntArray(std::vector<jint>(c.eventLength, -7));
  // -1 stands for the reader count. A row with a null reader array has a count of -1 itself and
  // must therefore give a real length, as NullReaders does with 2, or the vector below would be
  // asked for a huge size.
  const int atrLength = c.atrLength == -1 ? c.readerCount : c.atrLength;
  jobjectArray atrs =
      c.atrLength == -2 ? nullptr : jvm_.newObjectArray("[B", std::vector<jobject>(static_cast<std::size_t>(atrLength)));
  const jboolean reported = Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(env(), nullptr, kContext, 0,
                                                                                    readers, current, events, atrs);
  // Only rows with an exception go through expectOutcome; the others may rightly return false, so
  // the result is compared with the row's own flag.
  if (c.expected.exceptionClass != nullptr) {
    expectOutcome(jvm_, c.expected, reported == JNI_FALSE);
  } else {
    EXPECT_EQ(nullptr, jvm_.pendingException());
    EXPECT_EQ(c.reported, reported == JNI_TRUE);
  }
  EXPECT_EQ(c.libraryCalls, lib().get("calls.SCardGetStatusChange"));
  if (events != nullptr && c.eventLength >= 2 && c.readerCount >= 2) {
    // After a report both events are there; in any other outcome each element still holds -7. This
    // includes rows where storing an ATR fails, so the events have to be written after the ATRs,
    // in one piece.
    const std::vector<jint> expected = c.reported ? std::vector<jint>{0x10022 | 2, 0x20012 | 2}
                                                  : std::vector<jint>(static_cast<std::size_t>(c.eventLength), -7);
    EXPECT_EQ(expected, jvm_.ints(events));
  }
  if (atrs != nullptr && atrLength >= 2 && c.readerCount >= 2) {
    const std::vector<jobject> written = jvm_.objects(atrs);
    // A reader without a card gets an empty ATR array and not null, so Java can tell "no card"
    // from "not written".
    if (c.reported) {
      EXPECT_EQ(lib().bytes("out.atr"), jvm_.bytes(static_cast<jbyteArray>(written[0])));
      EXPECT_EQ(std::vector<std::uint8_t>(), jvm_.bytes(static_cast<jbyteArray>(written[1]))) << "no card in R1";
    } else if (c.libraryCalls == 0) {
      // Null elements are expected only where the library was not called. A failure while the ATRs
      // are being stored may come after R0's is already in the array.
      EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](jobject o) { return o == nullptr; }));
    }
  }
}

// The rows with 0 library calls prove that each argument is checked first. For two readers the
// names are fetched twice, calls 1 and 2 in the first pass and 3 and 4 in the second, so
// NameFetchFails at 2 and SecondPassNameFetchFails at 3 strike one pass each, both before the
// library is called. AtrArrayFails hits the second reader's array, when the first has been made.
// NoReaders still calls the library, once, with an empty list.
INSTANTIATE_TEST_SUITE_P(
    GetStatusChange, StatePaths,
    ::testing::Values(
        StateCase{"Reported", nullptr, 2, -1, 2, 2, -1, answered(), true, 1},
        StateCase{"ReportedWithoutAtrs", nullptr, 2, -1, 2, 2, -2, answered(), true, 1},
        StateCase{"NoReaders", nullptr, 0, -1, 0, 0, -1, answered(), true, 1},
        StateCase{"TimedOut", scripting("rv.SCardGetStatusChange", kTimeout), 2, -1, 2, 2, -1, answered(), false, 1},
        StateCase{"PcscFails", scripting("rv.SCardGetStatusChange", kRemovedCard), 2, -1, 2, 2, -1,
                  parseException("SCardGetStatusChange", kRemovedCardCode), false, 1},
        StateCase{"NullReaders", nullptr, -1, -1, 2, 2, 2, nullPointer("reader array is null"), false, 0},
        StateCase{"NullName", nullptr, 2, 1, 2, 2, -1, nullPointer("a reader name is null"), false, 0},
        StateCase{"NullCurrent", nullptr, 2, -1, -1, 2, -1, nullPointer("current state array is null"), false, 0},
        StateCase{"ShortCurrent", nullptr, 2, -1, 1, 2, -1,
                  illegalArgument("current state array is shorter than the reader array"), false, 0},
        StateCase{"NullEvents", nullptr, 2, -1, 2, -1, -1, nullPointer("event state array is null"), false, 0},
        StateCase{"ShortEvents", nullptr, 2, -1, 2, 1, -1,
                  illegalArgument("event state array is shorter than the reader array"), false, 0},
        StateCase{"ShortAtrs", nullptr, 2, -1, 2, 2, 1, illegalArgument("ATR array is shorter than the reader array"),
                  false, 0},
        StateCase{"CurrentReadFails", failing(Fn::GetIntArrayRegion), 2, -1, 2, 2, -1, jvmError(kIndexOutOfBounds),
                  false, 0},
        StateCase{"NameFetchFails", failing(Fn::GetObjectArrayElement, 2), 2, -1, 2, 2, -1,
                  jvmError(kIndexOutOfBounds), false, 0},
        StateCase{"SecondPassNameFetchFails", failing(Fn::GetObjectArrayElement, 3), 2, -1, 2, 2, -1,
                  jvmError(kIndexOutOfBounds), false, 0},
        StateCase{"AtrArrayFails", failing(Fn::NewByteArray, 2), 2, -1, 2, 2, -1, jvmError(kOutOfMemory), false, 1},
        StateCase{"AtrStoreFails", failing(Fn::SetObjectArrayElement), 2, -1, 2, 2, -1, jvmError(kIndexOutOfBounds),
                  false, 1},
        StateCase{"EventWriteFails", failing(Fn::SetIntArrayRegion), 2, -1, 2, 2, -1, jvmError(kIndexOutOfBounds),
                  false, 1}),
    caseName<StateCase>);

TEST_F(Calls, StatusChangeRefusesANulInANameBeforeCalling) {
  // The explicit length of 2 keeps the NUL as part of the name. Cut there, the name would be "R",
  // which may be another reader.
  jobjectArray readers = jvm_.newObjectArray("java/lang/String", {jvm_.newString(std::u16string(u"R\0", 2))});
  EXPECT_FALSE(Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
      env(), nullptr, kContext, 0, readers, jvm_.newIntArray({0}), jvm_.newIntArray({0}), nullptr));
  expectOutcome(jvm_, illegalArgument("a reader name holds U+0000"), true);
  EXPECT_EQ(0, lib().get("calls.SCardGetStatusChange"));
}

// What the library receives: the platform's structure, the timeout and the current states with
// all 32 bits, each name in the library's form (many and long ones beyond the stack's room).
TEST_F(Calls, StatusChangePassesThePlatformsStructureAndAll32Bits) {
  std::string list;
  std::vector<jobject> names;
  std::vector<jint> currents;
  std::string expectedNames;
  std::vector<std::uint8_t> expectedCurrents;
  for (int i = 0; i < 40; ++i) {
    // Each name has its own length and letter: reader 0 is 100 times "a", then the umlaut and "0".
    // A mixed-up pointer between the 40 names would therefore show.
    const std::string name = std::string(100 + i, 'a' + i % 26) + "\xC3\xA4" + std::to_string(i);
    list += name + '\0';
    // The same name built in UTF-16 for the JVM, by hand and not by converting the UTF-8 above, so
    // the two forms check each other.
    std::u16string units(static_cast<std::size_t>(100 + i), static_cast<char16_t>(u'a' + i % 26));
    units += u'\u00E4';
    for (char digit : std::to_string(i)) units += static_cast<char16_t>(digit);
    names.push_back(jvm_.newString(units));
    // The fake library records the names it received one after the other, each followed by a line
    // feed.
    expectedNames += name + "\n";
    // The upper half is set and the lower half is the reader's number, so each state is a negative
    // jint: reader 39 has 0xFFFE0027.
    const jint currentState = static_cast<jint>(0xFFFE0000u | static_cast<unsigned>(i));
    currents.push_back(currentState);
    // The recorded states are compared as bytes, highest first: FF FE 00 27 for reader 39.
    for (int shift = 24; shift >= 0; shift -= 8) {
      expectedCurrents.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(currentState) >> shift));
    }
  }
  lib().setBytes("out.readers", bytesOf(list + '\0'));
  jintArray events = jvm_.newIntArray(std::vector<jint>(40, 0));
  EXPECT_TRUE(Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
      env(), nullptr, kContext, -1, jvm_.newObjectArray("java/lang/String", names), jvm_.newIntArray(currents), events,
      nullptr));
  EXPECT_EQ(nullptr, jvm_.pendingException());
  EXPECT_EQ(kStateSize, lib().get("in.stateSize"));
  // A Java timeout of -1 must arrive as 32 one bits. Where a DWORD has 8 bytes, widening the
  // signed number would give 64 one bits and not the value PC/SC takes for no limit.
  EXPECT_EQ(std::int64_t{0xFFFFFFFF}, lib().get("in.timeout")) << "INFINITE";
  EXPECT_EQ(40, lib().get("in.readerCount"));
  const std::vector<std::uint8_t> received = lib().bytes("in.stateReaders");
  EXPECT_EQ(expectedNames, std::string(received.begin(), received.end()));
  EXPECT_EQ(expectedCurrents, lib().bytes("in.currentStates"));
  // No out.readerStates is scripted here, so the fake library reports the same state, a card
  // present, for each reader.
  for (jint event : jvm_.ints(events)) EXPECT_EQ(0x22 | 2, event);
}

// The event state's upper 16 bits (the event counter) come back, and an ATR length the library
// claims beyond the structure's array is cut to it.
TEST_F(Calls, StatusChangeGivesTheWholeEventStateAndCutsTheAtr) {
  lib().setBytes("out.readers", bytesOf(std::string("R0\0\0", 4)));
  // An event state with its upper half full, negative as a jint; the counter must not be masked
  // off or lost on the way to Java.
  lib().setBytes("out.readerStates", bytesOf("R0=FFFF0022"));
  lib().setBytes("out.atr", std::vector<std::uint8_t>(kAtrArray, 0x3B));
  // The claimed length exceeds the structure's array by far, so the native must copy kAtrArray
  // bytes and not what the library claims; reading on would run past the structure.
  lib().set("out.atrLen", 0xFFFFFFFF);
  jintArray events = jvm_.newIntArray({0});
  jobjectArray atrs = jvm_.newObjectArray("[B", {nullptr});
  EXPECT_TRUE(Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
      env(), nullptr, kContext, 0, jvm_.newObjectArray("java/lang/String", {jvm_.newString(std::string("R0"))}),
      jvm_.newIntArray({0x00010022}), events, atrs));
  EXPECT_EQ(std::vector<jint>{static_cast<jint>(0xFFFF0022u | 2)}, jvm_.ints(events));
  EXPECT_EQ(std::vector<std::uint8_t>(kAtrArray, 0x3B), jvm_.bytes(static_cast<jbyteArray>(jvm_.objects(atrs)[0])));
}

// --- getAttrib: the value of any length, asked for its size when it does not fit the stack.

TEST_F(Calls, GetAttribAsksForTheSizeOfALongValue) {
  const std::vector<std::uint8_t> value(5000, 0x5A);
  lib().setBytes("out.attr", value);
  jbyteArray attribute = Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(env(), nullptr, kCard, kAttrId);
  // The value comes back whole, although the first try with the stack's buffer could not hold it.
  EXPECT_EQ(value, jvm_.bytes(attribute));
  EXPECT_EQ(3, lib().get("calls.SCardGetAttrib")) << "the stack's try, the size, the value's own area";
  // The last call offers exactly the 5000 bytes the library gave as the size.
  EXPECT_EQ(std::int64_t{5000}, lib().get("in.attrLenIn"));
  EXPECT_EQ(std::int64_t{static_cast<std::uint32_t>(kAttrId)}, lib().get("in.attrId"));
  EXPECT_EQ(nullptr, jvm_.pendingException());
}

// A size no Java array holds is refused before anything is allocated for it.
TEST_F(Calls, GetAttribRefusesASizeNoArrayHolds) {
  lib().setBytes("out.attr", std::vector<std::uint8_t>(16, 0x11));
  // 16 bytes of value but a claimed size of 4294967295, above the largest Java array length of
  // 2147483647.
  lib().set("out.attrLen", 0xFFFFFFFF);
  EXPECT_EQ(nullptr, Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(env(), nullptr, kCard, kAttrId));
  expectOutcome(jvm_, outOfMemory("no memory for the attribute"), true);
  // The first try and the question for the size; the third call, which would need the memory, is
  // never made.
  EXPECT_EQ(2, lib().get("calls.SCardGetAttrib"));
}

// --- Handles and 32-bit values cross by the build's width.

constexpr std::int64_t kHandleLow = 0x80000001;
// 0x1234567880000001. The upper half shows whether a build keeps or drops it, and bit 31 of the
// lower half shows how a 32-bit handle is widened again.
constexpr jlong kHandleArgument = (jlong{0x12345678} << 32) | kHandleLow;

// Where handles have 32 bits, only the lower half of what the fake library recorded is the handle,
// so the rest is masked off before comparing.
std::int64_t handleReceived(std::int64_t recorded) { return kTarget.wideHandles ? recorded : (recorded & 0xFFFFFFFF); }

// The jlong Java must get for a handle the library gave. For 0x80000001 on a build with 32-bit
// handles that is 0xFFFFFFFF80000001 when the target sign-extends and 0x0000000080000001 when it
// does not; wide handles come back unchanged.
jlong handleReturned(std::int64_t scripted) {
  if (kTarget.wideHandles) return scripted;
  return kTarget.signExtends ? static_cast<jlong>(static_cast<std::int32_t>(scripted))
                             : static_cast<jlong>(static_cast<std::uint32_t>(scripted));
}

TEST_F(Calls, HandlesAndValuesCrossByTheBuildsWidth) {
  // The library is scripted with a handle of its own width, while the natives below get the full
  // 64-bit argument, so a build with 32-bit handles has to drop the upper half itself.
  const std::int64_t handle = kTarget.wideHandles ? kHandleArgument : kHandleLow;
  lib().set("out.context", handle);
  EXPECT_EQ(handleReturned(handle), Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(env(), nullptr));
  EXPECT_EQ(kTarget.scope, lib().get("in.scope"));
  EXPECT_EQ(0, lib().get("in.reserved1"));
  EXPECT_EQ(0, lib().get("in.reserved2"));
  Java_talvoric_smartcard_pcsc_PcscCalls_releaseContext(env(), nullptr, kHandleArgument);
  EXPECT_EQ(handle, handleReceived(lib().get("in.context")));

  lib().set("out.card", handle);
  // Two things are tested in one call: the context going in and the card coming out.
  const jlong card = Java_talvoric_smartcard_pcsc_PcscCalls_connect(env(), nullptr, kHandleArgument,
                                                                    jvm_.newString(std::string("R")), 2, 3,
                                                                    jvm_.newIntArray({0}));
  EXPECT_EQ(handleReturned(handle), card);
  EXPECT_EQ(handle, handleReceived(lib().get("in.context")));

  // Cleared so that the value read after reconnect must come from reconnect and not from an
  // earlier call.
  lib().set("in.card", 0);
  lib().set("out.activeProtocol", 0x80000002);
  // The card goes back in as connect returned it, so this closes the circle: whichever way a
  // 32-bit handle was widened, the library must see the same handle again.
  EXPECT_EQ(static_cast<jint>(0x80000002), Java_talvoric_smartcard_pcsc_PcscCalls_reconnect(
                                               env(), nullptr, card, -1, static_cast<jint>(0x80000003), 2));
  EXPECT_EQ(handle, handleReceived(lib().get("in.card")));
  // -1 must arrive as 0xFFFFFFFF. On 64-bit Linux a DWORD has 8 bytes, and sign extension would
  // turn it into 0xFFFFFFFFFFFFFFFF; the negative protocol values here test the same.
  EXPECT_EQ(0xFFFFFFFF, lib().get("in.shareMode"));
  EXPECT_EQ(0x80000003, lib().get("in.preferredProtocols"));
  EXPECT_EQ(2, lib().get("in.initialization"));

  // The send PCI is made of the protocol, whatever its value; no receive PCI.
  Java_talvoric_smartcard_pcsc_PcscCalls_transmit(env(), nullptr, card, static_cast<jint>(0x80010000),
                                                  jvm_.newByteArray(kCommand), 258);
  EXPECT_EQ(handle, handleReceived(lib().get("in.card")));
  EXPECT_EQ(0x80010000, lib().get("in.sendPciProtocol"));
  // sizeof(SCARD_IO_REQUEST): two DWORDs, 8 bytes each on 64-bit Linux.
  EXPECT_EQ(!kTarget.windows && kTarget.wideHandles ? 16 : 8, lib().get("in.sendPciLength"));
  EXPECT_EQ(0, lib().get("in.recvPci"));
  EXPECT_EQ(static_cast<std::int64_t>(kCommand.size()), lib().get("in.sendLen"));

  // Both calls take a card and a disposition and record them under the same keys, so the keys are
  // cleared in each round, or the second would pass on what the first left behind.
  for (const char* function : {"endTransaction", "disconnect"}) {
    lib().set("in.card", 0);
    lib().set("in.disposition", 0);
    if (std::string(function) == "disconnect") {
      Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(env(), nullptr, card, static_cast<jint>(0x80000003));
    } else {
      Java_talvoric_smartcard_pcsc_PcscCalls_endTransaction(env(), nullptr, card, static_cast<jint>(0x80000003));
    }
    EXPECT_EQ(handle, handleReceived(lib().get("in.card"))) << function;
    EXPECT_EQ(0x80000003, lib().get("in.disposition")) << function;
  }
  // connect recorded this same handle, so without clearing it the check would hold even if cancel
  // passed nothing.
  lib().set("in.context", 0);
  Java_talvoric_smartcard_pcsc_PcscCalls_cancel(env(), nullptr, kHandleArgument);
  EXPECT_EQ(handle, handleReceived(lib().get("in.context")));
  EXPECT_EQ(nullptr, jvm_.pendingException());
}

#if defined(_WIN32)
// A bare name is loaded from the system directory only: a winscard.dll beside the program (the
// fake library's copy, put there by the build) is never taken.
TEST_F(Calls, ABareNameIsTheSystemsLibrary) {
  // This leaves the system's library bound, which is harmless to other tests because SetUp binds
  // the full fake library again.
  ASSERT_EQ("", bindCalls("winscard.dll"));
  // Asks for the module already loaded and does not load one, so it shows what bind itself brought
  // in.
  HMODULE loaded = GetModuleHandleW(L"winscard.dll");
  ASSERT_NE(nullptr, loaded);
  WCHAR path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(loaded, path, MAX_PATH);
  std::wstring file(path, length);
  // Windows paths may come in any mix of cases, so the path is lowered before the search.
  std::transform(file.begin(), file.end(), file.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
  // A 32-bit process on 64-bit Windows has its system libraries in SysWOW64, so either directory
  // is right.
  EXPECT_TRUE(file.find(L"\\system32\\") != std::wstring::npos || file.find(L"\\syswow64\\") != std::wstring::npos)
      << std::string(file.begin(), file.end());
  // Only the fake library exports this function, so its absence proves the system's file was taken
  // whatever its path looks like.
  EXPECT_EQ(nullptr, GetProcAddress(loaded, "fake_pcsc_get")) << "the program's own winscard.dll was loaded";

  // The copy is there to be found, had the program's directory been searched.
  std::string copy = PCSC_TEST_APP_WINSCARD;
  // The build gives the path with forward slashes; it is turned into the usual Windows form before
  // the file is looked up.
  std::replace(copy.begin(), copy.end(), '/', '\\');
  // Without the copy in place the checks above would hold for any search order and prove nothing.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(copy.c_str())) << copy;
  EXPECT_EQ(0, lib().get("calls.total"));
}
#endif

}  // namespace
