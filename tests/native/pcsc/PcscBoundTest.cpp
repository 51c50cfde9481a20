// The bridge bound to the fake PC/SC library: the failures a real JVM cannot produce, the values
// in which this build differs from the others, and the mixed states a failed initLib leaves.
// Every test binds the full library first, so a test that binds a variant leaves nothing
// behind for the next one.

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "PcscTestSupport.h"

namespace {

using fakejni::Borrow;
using fakejni::Failure;
using fakejni::Fn;
using namespace pcsc_test;

// This handle and kCard fit in 32 bits with the top bit clear, so they come through unchanged
// whatever handle width the build uses. HandlesCrossByTheBuildsWidth covers the values that do
// not.
constexpr jlong kContext = 0x1234;
constexpr jlong kCard = 0x5678;
constexpr jlong kT0 = 1;
constexpr jlong kT1 = 2;
constexpr jlong kControlCode = 0x42000C00;
constexpr jlong kAttrId = 0x00090303;
// The scripted return value is a positive 64-bit number, while Java sees a signed 32-bit code.
// 0x8010002E is 2148532270, and subtracting 2^32 gives the -2146435026 of kNoReadersCode, so the
// two must change together.
constexpr std::int64_t kNoReaders = 0x8010002E;
constexpr jint kNoReadersCode = static_cast<jint>(-2146435026);

// Keep this at the length of kScribble and free of 0xEE: then a buffer copied back into the Java
// array differs from the command at every position.
const std::vector<std::uint8_t> kCommand = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
// What the fake library writes over the send buffer it is handed.
const std::vector<std::uint8_t> kScribble = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

// The library is opened at the first call and the same object serves every later test, so scripted
// values and call counts last from one test to the next until reset() clears them.
const FakePcsc& fullLibrary() {
  static const FakePcsc library("");
  return library;
}

class Bound : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so no bridge function is called
  // through bindings that were not made. The reset comes first so that return values scripted by
  // an earlier test cannot reach this one.
  void SetUp() override {
    ASSERT_TRUE(fullLibrary().ok()) << "cannot open " << fullLibrary().path();
    fullLibrary().reset();
    ASSERT_EQ("", bindLibrary(fullLibrary().path()));
  }
  // GoogleTest also runs this after a failed assertion in the body. It looks at jvm_ alone, so a
  // test that creates another Jvm has to call expectJniDiscipline for it, as
  // MixedStateAfterALibraryWithoutT1Structure does.
  void TearDown() override { expectJniDiscipline(jvm_); }

  JNIEnv* env() { return jvm_.env(); }
  const FakePcsc& lib() const { return fullLibrary(); }

  // GoogleTest constructs a new fixture for each test and each table row, so planned failures,
  // borrow counts and the pending exception start afresh, unlike the state of the shared library.
  fakejni::Jvm jvm_;
};

// Joins the fixture to a parameter type. Each alias of it becomes the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P refer to, so a table needs a row struct and an alias but no fixture
// class of its own.
template <typename Case>
class BoundTable : public Bound, public ::testing::WithParamInterface<Case> {};

// GoogleTest builds the test name from this, so the name of a row must be unique within its table
// and consist of letters, digits and underscores.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Searches the whole history instead of the pending exception, so a ParseException that was thrown
// and then cleared or replaced by another error is found too.
bool noParseExceptionThrown(const fakejni::Jvm& jvm) {
  const std::vector<fakejni::ExceptionInfo> history = jvm.exceptionHistory();
  return std::none_of(history.begin(), history.end(),
                      [](const fakejni::ExceptionInfo& e) { return e.className == kParseException; });
}

// --- throwException: every way the ParseException can fail to come about.

struct ReportCase {
  const char* name;
  // Runs after the failing return value is scripted and just before the native call, so a failNth
  // count of 1 means the first such JNI call the bridge makes.
  std::function<void(fakejni::Jvm&)> arrange;
  Outcome expected;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages.
// Without it a row would be printed as raw bytes, since the struct has no stream operator.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

using ReportFailures = BoundTable<ReportCase>;

// The PC/SC call fails in every row, so the bridge must report something. The rows differ in which
// step of building the ParseException breaks, and the error of that step has to be the one left
// pending.
TEST_P(ReportFailures, LeaveExactlyOneExceptionPending) {
  const ReportCase& c = GetParam();
  lib().set("rv.SCardBeginTransaction", kNoReaders);
  c.arrange(jvm_);
  Java_talvoric_smartcard_pcsc_Pcsc_SCardBeginTransaction(env(), nullptr, kCard);
  // No result is taken from this call, so a constant true fills the place where the other tests
  // pass whether the method returned null or zero.
  expectOutcome(jvm_, c.expected, true);
  // The std::string makes this a comparison of text and not of pointers. It also means each row
  // must name an exception class: answered() has none, and a string cannot be built from null.
  if (std::string(c.expected.exceptionClass) != kParseException) {
    EXPECT_TRUE(noParseExceptionThrown(jvm_));
  }
}

// The rows break one step each: the two class lookups, the constructor lookup, the message string
// and the object creation. A missing class leaves the JVM's own NoClassDefFoundError, while the
// later failures turn into a link error with the bridge's text. NewObject has two rows because it
// can throw or return null, and the texts differ.
INSTANTIATE_TEST_SUITE_P(
    ThrowException, ReportFailures,
    ::testing::Values(
        ReportCase{"Made", [](fakejni::Jvm&) {}, parseException("SCardBeginTransaction+ ", kNoReadersCode)},
        ReportCase{"LinkErrorClassMissing", [](fakejni::Jvm& jvm) { jvm.failFindClass(kLinkError); },
                   jvmError(kNoClassDef)},
        ReportCase{"ParseExceptionClassMissing", [](fakejni::Jvm& jvm) { jvm.failFindClass(kParseException); },
                   jvmError(kNoClassDef)},
        ReportCase{"ConstructorMissing", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::GetMethodID, 1); },
                   linkError("Can't find ParseException(String, int)")},
        ReportCase{"MessageStringFails", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::NewStringUTF, 1); },
                   linkError("Constructor of ParseException failed")},
        ReportCase{"ConstructorThrows",
                   [](fakejni::Jvm& jvm) { jvm.failNth(Fn::NewObject, 1, Failure::ConstructorThrows); },
                   linkError("Constructor of ParseException failed")},
        ReportCase{"NoObjectCreated", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::NewObject, 1, Failure::ReturnsNull); },
                   linkError("No ParseException created")}),
    caseName<ReportCase>);

// --- SCardConnect: the reader name is given back on every path that borrowed it.

struct ConnectCase {
  const char* name;
  std::function<void(fakejni::Jvm&, const FakePcsc&)> arrange;
  // Passes null for the reader name instead of a string.
  bool nullName;
  jsize arrayLength;  // -1: a null array
  Outcome expected;
  int connects;
  // Counts borrows that succeeded: NameUnavailable expects 0 although the bridge asked for the
  // characters once.
  int nameBorrows;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

using ConnectPaths = BoundTable<ConnectCase>;

TEST_P(ConnectPaths, GiveTheNameBackAndWriteOnlyOnSuccess) {
  const ConnectCase& c = GetParam();
  // A row that needs no preparation gives nullptr, which makes an empty std::function. Calling
  // that would throw std::bad_function_call, hence the test; the other tables do the same.
  if (c.arrange) c.arrange(jvm_, lib());
  jstring name = c.nullName ? nullptr : jvm_.newString(std::string("Fake Reader 0"));
  // The elements start at -7, which serves as the mark of an array nobody wrote to. A leftover 0
  // could be mistaken for a protocol value that was stored.
  jlongArray protocol = c.arrayLength < 0 ? nullptr : jvm_.newLongArray(std::vector<jlong>(c.arrayLength, -7));
  const jlong card = Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(env(), nullptr, kContext, name, 2, 3, protocol);
  // A zero handle stands for failure in Java, so the card must be zero exactly when an exception
  // is expected.
  expectOutcome(jvm_, c.expected, card == 0);
  EXPECT_EQ(c.connects, lib().get("calls.SCardConnect"));
  EXPECT_EQ(c.nameBorrows, jvm_.borrowCount(Borrow::StringUTFChars));
  // An empty array has no element 0 to read, so the EmptyArray row is checked by its exception and
  // counts alone.
  if (protocol != nullptr && c.arrayLength > 0) {
    const jlong expected = c.expected.exceptionClass == nullptr ? lib().get("out.activeProtocol") : -7;
    EXPECT_EQ(expected, jvm_.longs(protocol)[0]);
  }
}

// The counts fix the order of work. NullArray and EmptyArray expect one borrow and no connect: the
// array is tested after the name is borrowed but before the library is called, so no card is
// connected whose handle Java would never receive. NullName stops before the borrow.
INSTANTIATE_TEST_SUITE_P(
    SCardConnect, ConnectPaths,
    ::testing::Values(
        ConnectCase{"Connected", nullptr, false, 1, answered(), 1, 1},
        ConnectCase{"NameUnavailable", [](fakejni::Jvm& jvm, const FakePcsc&) { jvm.failNth(Fn::GetStringUTFChars, 1); },
                    false, 1, parseException("No mem for readerName", 0), 0, 0},
        ConnectCase{"NullName", nullptr, true, 1, jvmError(kNullPointer), 0, 0},
        ConnectCase{"NullArray", nullptr, false, -1, jvmError(kNullPointer), 0, 1},
        ConnectCase{"EmptyArray", nullptr, false, 0, jvmError(kIndexOutOfBounds), 0, 1},
        ConnectCase{"PcscFails",
                    [](fakejni::Jvm&, const FakePcsc& lib) { lib.set("rv.SCardConnect", kRemovedCard); }, false, 1,
                    parseException("SCardConnect+ ", kRemovedCardCode), 1, 1}),
    caseName<ConnectCase>);

// --- SCardTransmit and SCardControl: command borrowed once, released with JNI_ABORT on every
// path after the borrow, never written back; a response array only from a clean exchange.

struct ExchangeCase {
  const char* name;
  std::function<void(fakejni::Jvm&, const FakePcsc&)> arrange;
  jlong protocol;  // SCardTransmit only
  bool nullCommand;
  Outcome expected;
  int exchanges;  // calls the PC/SC library saw
  // Zero when the path ends before or at the borrow, and 1 for each later failure, since the
  // command is fetched a single time however the exchange ends.
  int commandBorrows;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

// Runs one exchange and checks what every row shares.
void expectExchange(fakejni::Jvm& jvm, const FakePcsc& lib, const ExchangeCase& c, const char* callsKey,
                    const std::function<jbyteArray(jbyteArray)>& exchange,
                    const std::vector<std::uint8_t>& response) {
  // The fake writes these bytes into the send buffer during the call. If the bridge released the
  // elements with a copy back, they would turn up in the Java array, which the later comparison
  // with kCommand detects.
  lib.setBytes("out.sendOverwrite", kScribble);
  if (c.arrange) c.arrange(jvm, lib);
  // Created after arrange has planned the failures. ResponseArrayFails still expects one exchange
  // with its first NewByteArray failing, so making an array through this helper must not use up
  // the planned failure.
  jbyteArray command = c.nullCommand ? nullptr : jvm.newByteArray(kCommand);
  jbyteArray result = exchange(command);
  expectOutcome(jvm, c.expected, result == nullptr);
  EXPECT_EQ(c.exchanges, lib.get(callsKey));
  EXPECT_EQ(c.commandBorrows, jvm.borrowCount(Borrow::ByteElements));
  if (command != nullptr) {
    EXPECT_EQ(kCommand, jvm.bytes(command)) << "the command array was written";
  }
  // When the library was never reached there is no recorded send buffer to compare. Where it was,
  // the recording must hold the command as it arrived, before the overwrite.
  if (c.exchanges > 0) {
    EXPECT_EQ(kCommand, lib.bytes("in.send"));
  }
  // On failure the result is null and there are no bytes to read; expectOutcome has already dealt
  // with that case.
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(response, jvm.bytes(result));
  }
}

// This and the next two helpers return a lambda that runs long after they have returned, so they
// capture by value. A captured char pointer must therefore refer to text that lives as long as the
// table, such as a literal or a constant.
std::function<void(fakejni::Jvm&, const FakePcsc&)> failing(Fn fn) {
  return [fn](fakejni::Jvm& jvm, const FakePcsc&) { jvm.failNth(fn, 1); };
}

std::function<void(fakejni::Jvm&, const FakePcsc&)> missingClass(const char* className) {
  return [className](fakejni::Jvm& jvm, const FakePcsc&) { jvm.failFindClass(className); };
}

std::function<void(fakejni::Jvm&, const FakePcsc&)> scripting(const char* key, std::int64_t value) {
  return [key, value](fakejni::Jvm&, const FakePcsc& lib) { lib.set(key, value); };
}

using TransmitPaths = BoundTable<ExchangeCase>;

// The expected 90 00, the ISO 7816 status word for success, is what the fake answers by default;
// no row scripts a response.
TEST_P(TransmitPaths, ReleaseTheCommandOnceAndAnswerOnlyWhenClean) {
  const ExchangeCase& c = GetParam();
  expectExchange(
      jvm_, lib(), c, "calls.SCardTransmit",
      [&](jbyteArray command) {
        return Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env(), nullptr, kCard, c.protocol, command);
      },
      {0x90, 0x00});
}

// IllegalProtocolHighHalf passes 0x100000002, whose low half is the legal kT1. It must still be
// refused, so the check needs all 64 bits, while the reported code is the low half, 2. The illegal
// rows expect one borrow and no exchange: the protocol is judged after the command is borrowed,
// and the release has to happen there too.
INSTANTIATE_TEST_SUITE_P(
    SCardTransmit, TransmitPaths,
    ::testing::Values(
        ExchangeCase{"Answered", nullptr, kT1, false, answered(), 1, 1},
        ExchangeCase{"LinkErrorClassMissing", missingClass(kLinkError), kT1, false, jvmError(kNoClassDef), 0, 0},
        ExchangeCase{"NullCommand", nullptr, kT1, true, jvmError(kNullPointer), 0, 0},
        ExchangeCase{"ElementsUnavailable", failing(Fn::GetByteArrayElements), kT1, false,
                     linkError("Can't get command elements"), 0, 0},
        ExchangeCase{"IllegalProtocol", nullptr, 3, false, parseException("SCardTransmit illegal prot", 3), 0, 1},
        ExchangeCase{"IllegalProtocolHighHalf", nullptr, (jlong{1} << 32) | kT1, false,
                     parseException("SCardTransmit illegal prot", 2), 0, 1},
        ExchangeCase{"IllegalProtocolUnreported", missingClass(kParseException), 0, false, jvmError(kNoClassDef), 0,
                     1},
        ExchangeCase{"PcscFails", scripting("rv.SCardTransmit", kRemovedCard), kT1, false,
                     parseException("SCardTransmit+ ", kRemovedCardCode), 1, 1},
        ExchangeCase{"ResponseArrayFails", failing(Fn::NewByteArray), kT1, false,
                     linkError("Can't create byte[] for transmit resp"), 1, 1},
        ExchangeCase{"ResponseCopyFails", failing(Fn::SetByteArrayRegion), kT1, false,
                     linkError("Can't copy transmit resp to byte[]"), 1, 1}),
    caseName<ExchangeCase>);

using ControlPaths = BoundTable<ExchangeCase>;

// The reply is scripted here, before expectExchange runs the row's arrange, so a row can still
// override it.
TEST_P(ControlPaths, ReleaseTheCommandOnceAndAnswerOnlyWhenClean) {
  const ExchangeCase& c = GetParam();
  lib().setBytes("out.control", {0x01, 0x02, 0x03});
  expectExchange(
      jvm_, lib(), c, "calls.SCardControl",
      [&](jbyteArray command) {
        return Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(env(), nullptr, kCard, kControlCode, command);
      },
      {0x01, 0x02, 0x03});
}

// The protocol column is 0 throughout, as this call takes a control code and the test never reads
// the column. PcscFailureUnreported joins two failures: even when the PC/SC error cannot be turned
// into a ParseException, the command counts stay the same as in PcscFails.
INSTANTIATE_TEST_SUITE_P(
    SCardControl, ControlPaths,
    ::testing::Values(
        ExchangeCase{"Answered", nullptr, 0, false, answered(), 1, 1},
        ExchangeCase{"LinkErrorClassMissing", missingClass(kLinkError), 0, false, jvmError(kNoClassDef), 0, 0},
        ExchangeCase{"NullCommand", nullptr, 0, true, jvmError(kNullPointer), 0, 0},
        ExchangeCase{"ElementsUnavailable", failing(Fn::GetByteArrayElements), 0, false,
                     linkError("Can't get command elements"), 0, 0},
        ExchangeCase{"PcscFails", scripting("rv.SCardControl", kRemovedCard), 0, false,
                     parseException("SCardControl+ ", kRemovedCardCode), 1, 1},
        ExchangeCase{"PcscFailureUnreported",
                     [](fakejni::Jvm& jvm, const FakePcsc& lib) {
                       lib.set("rv.SCardControl", kRemovedCard);
                       jvm.failFindClass(kParseException);
                     },
                     0, false, jvmError(kNoClassDef), 1, 1},
        ExchangeCase{"ResponseArrayFails", failing(Fn::NewByteArray), 0, false,
                     linkError("Can't create byte[] for control resp"), 1, 1},
        ExchangeCase{"ResponseCopyFails", failing(Fn::SetByteArrayRegion), 0, false,
                     linkError("Can't copy control resp to byte[]"), 1, 1}),
    caseName<ExchangeCase>);

// --- SCardStatus: the protocol is written before the state, both before the ATR array.

struct StatusCase {
  const char* name;
  std::function<void(fakejni::Jvm&, const FakePcsc&)> arrange;
  bool nullState;
  bool nullProtocol;
  Outcome expected;
  // Zero for the two null-array rows: both arrays are checked before the library is asked.
  int statusCalls;
  // Kept apart from stateWritten because a failure between the two writes leaves the protocol
  // stored and the state untouched, as StateWriteFails expects.
  bool protocolWritten;
  bool stateWritten;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

using StatusPaths = BoundTable<StatusCase>;

TEST_P(StatusPaths, WriteInOrderAndRaiseNothingOverTheJvmsOwnError) {
  const StatusCase& c = GetParam();
  constexpr jlong kUntouched = -7;
  // With all 32 bits set, the state shows how it is widened: Java must get 4294967295, whereas a
  // sign-extending conversion would give -1.
  lib().set("out.state", 0xFFFFFFFF);
  if (c.arrange) c.arrange(jvm_, lib());
  jlongArray state = c.nullState ? nullptr : jvm_.newLongArray(std::vector<jlong>{kUntouched});
  jlongArray protocol = c.nullProtocol ? nullptr : jvm_.newLongArray(std::vector<jlong>{kUntouched});
  jbyteArray atr = Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(env(), nullptr, kCard, state, protocol);
  expectOutcome(jvm_, c.expected, atr == nullptr);
  EXPECT_EQ(c.statusCalls, lib().get("calls.SCardStatus"));
  if (protocol != nullptr) {
    // On failure the array must still hold the -7 it was created with, so a partial or early write
    // is noticed even though an exception is pending.
    EXPECT_EQ(c.protocolWritten ? lib().get("out.protocol") : kUntouched, jvm_.longs(protocol)[0]);
  }
  if (state != nullptr) {
    EXPECT_EQ(c.stateWritten ? jlong{0xFFFFFFFF} : kUntouched, jvm_.longs(state)[0]);
  }
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(lib().bytes("out.atr"), jvm_.bytes(atr));
  }
  // Over the JVM's own errors the bridge raises nothing.
  if (c.expected.message == nullptr && !c.nullState && !c.nullProtocol) {
    // The null-array rows are exempt, so this count says nothing about how their
    // NullPointerException was raised.
    EXPECT_EQ(0, jvm_.thrownCount());
  }
}

// The first SetLongArrayRegion call is the protocol and the second the state, which is why
// StateWriteFails fails the second. LinkErrorClassMissing expects one status call and both values
// written: unlike in SCardTransmit and SCardControl, that class is looked up after the PC/SC call
// and the writes.
INSTANTIATE_TEST_SUITE_P(
    SCardStatus, StatusPaths,
    ::testing::Values(
        StatusCase{"Answered", nullptr, false, false, answered(), 1, true, true},
        StatusCase{"PcscFails", scripting("rv.SCardStatus", kRemovedCard), false, false,
                   parseException("SCardStatus+ ", kRemovedCardCode), 1, false, false},
        StatusCase{"ProtocolWriteFails", failing(Fn::SetLongArrayRegion), false, false,
                   jvmError(kIndexOutOfBounds), 1, false, false},
        StatusCase{"StateWriteFails",
                   [](fakejni::Jvm& jvm, const FakePcsc&) { jvm.failNth(Fn::SetLongArrayRegion, 2); }, false, false,
                   jvmError(kIndexOutOfBounds), 1, true, false},
        StatusCase{"LinkErrorClassMissing", missingClass(kLinkError), false, false, jvmError(kNoClassDef), 1, true,
                   true},
        StatusCase{"AtrArrayFails", failing(Fn::NewByteArray), false, false, linkError("Can't create byte[] for ATR"),
                   1, true, true},
        StatusCase{"AtrCopyFails", failing(Fn::SetByteArrayRegion), false, false, linkError("Can't copy ATR to byte[]"),
                   1, true, true},
        StatusCase{"NullState", nullptr, true, false, jvmError(kNullPointer), 0, false, false},
        StatusCase{"NullProtocol", nullptr, false, true, jvmError(kNullPointer), 0, false, false}),
    caseName<StatusCase>);

// --- SCardListReaders: one UTF-16 unit per byte the library wrote, never more than a Java
// string holds; a string the JVM cannot make is the JVM's error, nothing added.

struct ReaderListCase {
  const char* name;
  std::function<void(fakejni::Jvm&, const FakePcsc&)> arrange;
  Outcome expected;
  // Compared for successful rows; the failing ones leave it empty.
  std::u16string units;
  // A complete listing takes two calls, one that asks for the length and one that fills the
  // buffer. A value of 1 means the bridge gave up after the length.
  int listCalls;
};

void PrintTo(const ReaderListCase& c, std::ostream* os) { *os << c.name; }

using ReaderListPaths = BoundTable<ReaderListCase>;

TEST_P(ReaderListPaths, CarryOnlyWrittenBytes) {
  const ReaderListCase& c = GetParam();
  // The byte 0xE4 shows the widening rule: read as a signed char it is -28, which becomes the
  // UTF-16 unit 0xFFE4 and not 0x00E4. The zero bytes show that the string is not cut at the first
  // terminator.
  lib().setBytes("out.readers", {'A', 0, 0xE4, 0, 0});
  if (c.arrange) c.arrange(jvm_, lib());
  jstring readers = Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(env(), nullptr, kContext);
  expectOutcome(jvm_, c.expected, readers == nullptr);
  EXPECT_EQ(c.listCalls, lib().get("calls.SCardListReaders"));
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(c.units, jvm_.utf16(readers));
  }
  // This takes in both the successful rows and StringFails, where the JVM has already raised its
  // OutOfMemoryError and the bridge must not throw another error over it.
  if (c.expected.message == nullptr) {
    EXPECT_EQ(0, jvm_.thrownCount());
  }
}

// The u16string values carry an explicit length because they contain zeros; without it "A\0" would
// end after one unit. FillReportsMore claims 9 bytes where 5 were asked for and gets 5. In
// LongerThanAJavaString the length 0x80000000 is 2147483648, one more than a jint can hold, so the
// bridge stops before the second call.
INSTANTIATE_TEST_SUITE_P(
    SCardListReaders, ReaderListPaths,
    ::testing::Values(
        ReaderListCase{"Listed", nullptr, answered(), std::u16string(u"A\0\uFFE4\0\0", 5), 2},
        // A reader left between the two calls: the string ends where the library's answer does.
        ReaderListCase{"FillReportsFewer", scripting("out.readers.fillLen", 2), answered(),
                       std::u16string(u"A\0", 2), 2},
        ReaderListCase{"FillReportsMore", scripting("out.readers.fillLen", 9), answered(),
                       std::u16string(u"A\0\uFFE4\0\0", 5), 2},
        ReaderListCase{"LongerThanAJavaString", scripting("out.readers.queryLen", 0x80000000),
                       parseException("No mem for readerList", 0), u"", 1},
        ReaderListCase{"StringFails", failing(Fn::NewString), jvmError(kOutOfMemory), u"", 2}),
    caseName<ReaderListCase>);

// --- SCardTransmit and SCardControl: a received length above the 2000 offered is cut to the
// receive area.

TEST_F(Bound, ReceivedLengthsAreClampedToTheReceiveArea) {
  // 2000 bytes fill the receive area exactly. The reported lengths are 2001, one too many, and
  // 0x7FFFFFFF, far beyond it; both must give these 2000 bytes without an exception, since
  // trusting the length would read past the end of the area.
  const std::vector<std::uint8_t> full(2000, 0x61);
  lib().setBytes("out.recv", full);
  lib().set("out.recvLen", 2001);
  lib().setBytes("out.control", full);
  lib().set("out.controlLen", 0x7FFFFFFF);
  jbyteArray response =
      Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env(), nullptr, kCard, kT1, jvm_.newByteArray(kCommand));
  EXPECT_EQ(full, jvm_.bytes(response));
  EXPECT_EQ(2000, lib().get("in.recvLenIn"));
  jbyteArray reply = Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(env(), nullptr, kCard, kControlCode,
                                                                     jvm_.newByteArray(kCommand));
  EXPECT_EQ(full, jvm_.bytes(reply));
  EXPECT_EQ(2000, lib().get("in.controlRecvLen"));
  EXPECT_EQ(nullptr, jvm_.pendingException());
}

// --- SCardGetAttrib, Windows builds only.

#if defined(_WIN32)
constexpr std::size_t kAttributeBufferSize = 2000;

struct AttribCase {
  const char* name;
  std::function<void(fakejni::Jvm&, const FakePcsc&)> arrange;
  Outcome expected;
  // Zero when the link error class is missing, because that lookup comes before the PC/SC call
  // here.
  int attribCalls;
};

void PrintTo(const AttribCase& c, std::ostream* os) { *os << c.name; }

using AttribPaths = BoundTable<AttribCase>;

// Three bytes are scripted, far fewer than the buffer offered, so a correct answer also shows that
// the array takes the reported length and not the size of the buffer.
TEST_P(AttribPaths, AnswerOnlyWhenClean) {
  const AttribCase& c = GetParam();
  const std::vector<std::uint8_t> value = {0x12, 0x34, 0x56};
  lib().setBytes("out.attr", value);
  if (c.arrange) c.arrange(jvm_, lib());
  jbyteArray attribute = Java_talvoric_smartcard_pcsc_Pcsc_SCardGetAttrib(env(), nullptr, kCard, kAttrId);
  expectOutcome(jvm_, c.expected, attribute == nullptr);
  EXPECT_EQ(c.attribCalls, lib().get("calls.SCardGetAttrib"));
  if (c.expected.exceptionClass == nullptr) {
    EXPECT_EQ(value, jvm_.bytes(attribute));
  }
}

INSTANTIATE_TEST_SUITE_P(
    SCardGetAttrib, AttribPaths,
    ::testing::Values(AttribCase{"Answered", nullptr, answered(), 1},
                      AttribCase{"LinkErrorClassMissing", missingClass(kLinkError), jvmError(kNoClassDef), 0},
                      AttribCase{"PcscFails", scripting("rv.SCardGetAttrib", kRemovedCard),
                                 parseException("SCardGetAttrib+ ", kRemovedCardCode), 1},
                      AttribCase{"AttributeArrayFails", failing(Fn::NewByteArray),
                                 linkError("Can't create byte[] for attrib"), 1},
                      AttribCase{"AttributeCopyFails", failing(Fn::SetByteArrayRegion),
                                 linkError("Can't copy attrib to byte[]"), 1}),
    caseName<AttribCase>);

// The id passed in is 0x0765432100090303, and the library must receive 0x00090303. This differs
// from the protocol of SCardTransmit, where a non-zero high half is refused. The reported length
// of 2500 is cut to the 2000 offered.
TEST_F(Bound, AttributeIdLosesItsHighHalfAndLengthIsClamped) {
  const std::vector<std::uint8_t> value(kAttributeBufferSize, 0x5A);
  lib().setBytes("out.attr", value);
  lib().set("out.attrLen", 2500);
  jbyteArray attribute =
      Java_talvoric_smartcard_pcsc_Pcsc_SCardGetAttrib(env(), nullptr, kCard, (jlong{0x7654321} << 32) | kAttrId);
  expectOutcome(jvm_, answered(), attribute == nullptr);
  EXPECT_EQ(kAttrId, lib().get("in.attrId"));
  EXPECT_EQ(2000, lib().get("in.attrLenIn"));
  EXPECT_EQ(value, jvm_.bytes(attribute));
}
#endif

// --- The values of this build.

// A handle with the top bit of its low half set, and a high half: on 32-bit builds only the
// low half crosses in, and it comes back widened by the build's rule.
constexpr std::int64_t kHandleLow = 0x80000001;
// The value is 0x1234567880000001. The OR is exact because kHandleLow is a positive 64-bit number
// with an empty high half; as a negative 32-bit value it would fill the high half with ones.
constexpr jlong kHandleArgument = (jlong{0x12345678} << 32) | kHandleLow;

// What the library receives of kHandleArgument, in its own recording.
std::int64_t handleReceived(std::int64_t recorded) {
  // On a narrow build the upper half of the recording depends on how the fake widened the handle.
  // Masking turns both 0xFFFFFFFF80000001 and 0x80000001 into 0x80000001, so just the 32 bits that
  // crossed are compared.
  return kTarget.wideHandles ? recorded : (recorded & 0xFFFFFFFF);
}

// For 0x80000001 a sign-extending narrow build returns -2147483647 and a zero-extending one
// 2147483649. A wide build returns the scripted handle as it is.
jlong handleReturned(std::int64_t scripted) {
  if (kTarget.wideHandles) return scripted;
  return kTarget.signExtends ? static_cast<jlong>(static_cast<std::int32_t>(scripted))
                             : static_cast<jlong>(static_cast<std::uint32_t>(scripted));
}

// Follows one handle in both directions: out of the library as a context and as a card, and back
// in as an argument. On narrow builds the arguments also carry a high half that has to disappear
// on the way.
TEST_F(Bound, HandlesCrossByTheBuildsWidth) {
  // What the library receives of kHandleArgument, and the handle it hands out here.
  const std::int64_t handle = kTarget.wideHandles ? kHandleArgument : kHandleLow;

  lib().set("out.context", handle);
  EXPECT_EQ(handleReturned(handle), Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(env(), nullptr));
  Java_talvoric_smartcard_pcsc_Pcsc_SCardReleaseContext(env(), nullptr, kHandleArgument);
  EXPECT_EQ(handle, handleReceived(lib().get("in.context")));

  lib().set("out.card", handle);
  const jlong card = Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(
      env(), nullptr, kHandleArgument, jvm_.newString(std::string("R")), 2, 3, jvm_.newLongArray(1));
  EXPECT_EQ(handleReturned(handle), card);
  EXPECT_EQ(handle, handleReceived(lib().get("in.context")));
  Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env(), nullptr, kHandleArgument, kT1, jvm_.newByteArray(kCommand));
  EXPECT_EQ(handle, handleReceived(lib().get("in.card")));
  // A handle returned to Java reaches the library unchanged when it goes back in.
  lib().set("in.card", 0);
  // in.card is cleared just before, so the value read next comes from this call and not from the
  // transmit above. The argument is the widened card, for example -2147483647, which must narrow
  // to 0x80000001 again.
  Java_talvoric_smartcard_pcsc_Pcsc_SCardDisconnect(env(), nullptr, card, 0);
  EXPECT_EQ(handle, handleReceived(lib().get("in.card")));
  EXPECT_EQ(nullptr, jvm_.pendingException());
}

// The two reserved arguments of SCardEstablishContext are pointers that must be null, and they are
// recorded as 0.
TEST_F(Bound, ScopeIsTheBuilds) {
  Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(env(), nullptr);
  EXPECT_EQ(kTarget.scope, lib().get("in.scope")) << kTarget.name;
  EXPECT_EQ(0, lib().get("in.reserved1"));
  EXPECT_EQ(0, lib().get("in.reserved2"));
}

// Windows and pcsc-lite give the raw protocol different numbers, so each build must accept its own
// and refuse the foreign one.
TEST_F(Bound, RawProtocolIsTheBuilds) {
  jbyteArray raw = Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env(), nullptr, kCard, kTarget.rawProtocol,
                                                                    jvm_.newByteArray(kCommand));
  ASSERT_NE(nullptr, raw);
  EXPECT_EQ(3, lib().get("in.sendPci")) << "g_rgSCardRawPci";
  EXPECT_EQ(jlong{0}, lib().get("in.recvPci"));

  EXPECT_EQ(nullptr, Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env(), nullptr, kCard, kTarget.foreignRaw,
                                                                     jvm_.newByteArray(kCommand)));
  expectOutcome(jvm_, parseException("SCardTransmit illegal prot", static_cast<jint>(kTarget.foreignRaw)), true);
  // Still 1 after two transmits: the refused protocol never reached the library.
  EXPECT_EQ(1, lib().get("calls.SCardTransmit"));
}

// The 40 scripted bytes must not be fewer than kTarget.atrBufferSize, or the expected array would
// be longer than anything the library supplied. The ATR has to come back cut to the buffer,
// without an error.
TEST_F(Bound, AtrBufferIsTheBuildsAndClampsTheLength) {
  const std::vector<std::uint8_t> longAtr(40, 0x3B);
  lib().setBytes("out.atr", longAtr);
  jbyteArray atr = Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(env(), nullptr, kCard, jvm_.newLongArray(1),
                                                                  jvm_.newLongArray(1));
  expectOutcome(jvm_, answered(), atr == nullptr);
  EXPECT_EQ(kTarget.atrBufferSize, lib().get("in.atrLenIn"));
  EXPECT_EQ(200, lib().get("in.readerNameLenIn"));
  EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::size_t>(kTarget.atrBufferSize), 0x3B), jvm_.bytes(atr));
}

// --- Mixed states: a failed initLib leaves the globals before the failing symbol in the new
// library, the failing one null, the ones after it where they were.

TEST_F(Bound, MixedStateAfterALibraryWithoutT1Structure) {
  const FakePcsc variant("no_g_rgSCardT1Pci");
  ASSERT_TRUE(variant.ok()) << variant.path();
  // Each fake library keeps its own scripts and counters, so the variant needs its own reset. The
  // separate counters are what lets this test tell which library a call went to.
  variant.reset();
  ASSERT_EQ(std::string(kLinkError) + ": g_rgSCardT1Pci missing in lib", bindLibrary(variant.path()));

  // TRANSMIT is the variant's; its T=1 structure is missing, the raw one still the first
  // library's.
  jbyteArray command = jvm_.newByteArray(kCommand);
  EXPECT_EQ(nullptr, Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env(), nullptr, kCard, kT1, command));
  expectOutcome(jvm_, linkError("g_rgSCardT1Pci missing in lib"), true);
  // The missing structure is noticed after the command was borrowed, so this path has to release
  // it as well.
  EXPECT_EQ(1, jvm_.releaseCount(Borrow::ByteElements));
  EXPECT_EQ(0, variant.get("calls.SCardTransmit"));

  // The link error is still pending in jvm_, and JNI allows few calls in that state, so the
  // exchanges that should succeed get a Jvm of their own.
  fakejni::Jvm second;
  ASSERT_NE(nullptr, Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(second.env(), nullptr, kCard, kT0,
                                                                     second.newByteArray(kCommand)));
  // Comparing addresses shows which library a structure comes from. T=0 is bound before the
  // missing symbol and is the variant's; the raw structure below is bound after it and stays the
  // first library's, though the variant's transmit function receives it.
  EXPECT_EQ(variant.get("pci.T0"), variant.get("in.sendPciAddr"));
  ASSERT_NE(nullptr, Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(second.env(), nullptr, kCard,
                                                                     kTarget.rawProtocol, second.newByteArray(kCommand)));
  EXPECT_EQ(lib().get("pci.Raw"), variant.get("in.sendPciAddr"));
  EXPECT_EQ(2, variant.get("calls.SCardTransmit"));
  EXPECT_EQ(0, lib().get("calls.SCardTransmit"));
  expectJniDiscipline(second);
}

// Windows binds SCardGetAttrib between SCardConnect and SCardStatus; Linux does not look it up.
TEST_F(Bound, StateAfterALibraryWithoutGetAttrib) {
  const FakePcsc variant("no_SCardGetAttrib");
  ASSERT_TRUE(variant.ok()) << variant.path();
  variant.reset();
  // Kept for later because the expected text depends on the platform, while the connect and status
  // calls that follow must succeed on both.
  const std::string initLibError = bindLibrary(variant.path());

  Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(env(), nullptr, kContext, jvm_.newString(std::string("R")), 2, 3,
                                                 jvm_.newLongArray(1));
  Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(env(), nullptr, kCard, jvm_.newLongArray(1), jvm_.newLongArray(1));
  // Has to come before the Windows part, where the attribute call leaves a link error pending.
  EXPECT_EQ(nullptr, jvm_.pendingException());
  EXPECT_EQ(1, variant.get("calls.SCardConnect"));
#if defined(_WIN32)
  EXPECT_EQ(std::string(kLinkError) + ": SCardGetAttrib missing in lib", initLibError);
  EXPECT_EQ(1, lib().get("calls.SCardStatus")) << "STATUS comes after GET_ATTRIB and keeps the first library";
  EXPECT_EQ(0, variant.get("calls.SCardStatus"));
  // The failed lookup left this one function null, so the call itself reports the missing symbol.
  // It must not fall back to the first library, whose count stays 0.
  EXPECT_EQ(nullptr, Java_talvoric_smartcard_pcsc_Pcsc_SCardGetAttrib(env(), nullptr, kCard, kAttrId));
  expectOutcome(jvm_, linkError("SCardGetAttrib missing in lib"), true);
  EXPECT_EQ(0, lib().get("calls.SCardGetAttrib"));
#else
  EXPECT_EQ("", initLibError);
  // Without that lookup nothing fails on this platform, so the binding runs to its end and the
  // status call goes to the variant, not to the first library.
  EXPECT_EQ(1, variant.get("calls.SCardStatus"));
  EXPECT_EQ(0, lib().get("calls.SCardStatus"));
#endif
}

}  // namespace
