// The bridge while no initLib has bound a library. This program never binds one, so every test
// sees the entry-point globals at their zero values, whichever tests ran before it in the
// same process.

#include <functional>
#include <ostream>
#include <string>

#include "PcscTestSupport.h"

namespace {

using fakejni::Borrow;
using fakejni::Failure;
using fakejni::Fn;
using namespace pcsc_test;

// With no library bound these handles refer to nothing; the expected outcomes are all reached
// before a handle could matter.
constexpr jlong kContext = 0x1234;
constexpr jlong kCard = 0x5678;
constexpr jlong kT1 = 2;
constexpr const char* kControlMissing =
    "SCardControl(132) cannot be called, because it is missing in the library. This is an expected error on "
    "MacOS 10.4.";

// The message a native raises now, from a JVM of its own: what it says about the globals.
std::string establishReports() {
  // A separate JVM keeps this probe's exception and call counts out of the JVM the test is
  // checking.
  fakejni::Jvm jvm;
  Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(jvm.env(), nullptr);
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  // "(bound)" matches no expected message, so a comparison fails readably if the native raised
  // nothing.
  return e == nullptr ? std::string("(bound)") : e->message;
}

std::string transmitReports() {
  fakejni::Jvm jvm;
  // The command must not be null: SCardTransmit would then raise NullPointerException before it
  // looks at TRANSMIT, and the probe would say nothing about the global.
  Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(jvm.env(), nullptr, kCard, kT1, jvm.newByteArray({0x00}));
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  return e == nullptr ? std::string("(bound)") : e->message;
}

// --- Every native, unbound: the link error initLib raises for its symbol, and its zero value.

struct UnboundCase {
  // Also becomes the last part of the test's name, so it must be unique within the suite and hold
  // only characters gtest accepts there.
  const char* name;
  // Runs before the call, to script a JVM failure; null when the case needs none.
  std::function<void(fakejni::Jvm&)> arrange;
  // Calls the native; true when it returned its zero value (always, for a void native).
  std::function<bool(fakejni::Jvm&, JNIEnv*)> call;
  Outcome expected;
  int borrows;  // reader names and commands borrowed, each given back once
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of its raw
// bytes.
void PrintTo(const UnboundCase& c, std::ostream* os) { *os << c.name; }

// Each case gets a fresh JVM, so borrow counts start at zero. The discipline check sits in
// TearDown so that it also runs when an expectation in the test body has failed.
class UnboundNatives : public ::testing::TestWithParam<UnboundCase> {
 protected:
  void TearDown() override { expectJniDiscipline(jvm_); }
  fakejni::Jvm jvm_;
};

TEST_P(UnboundNatives, RaiseTheSymbolsLinkErrorWithoutCallingThrough) {
  const UnboundCase& c = GetParam();
  if (c.arrange) c.arrange(jvm_);
  const bool zero = c.call(jvm_, jvm_.env());
  expectOutcome(jvm_, c.expected, zero);
  // One sum serves both kinds of borrow: Connect expects 1 from its reader name and 0 from bytes,
  // Transmit 0 from strings and 1 from its command.
  EXPECT_EQ(c.borrows, jvm_.borrowCount(Borrow::StringUTFChars) + jvm_.borrowCount(Borrow::ByteElements));
}

// Builds the list at run time so that the Windows-only native can be appended. Besides one case
// per native, it pins the order of checks inside a native: where two things are wrong at once, the
// expected exception shows which is tested first.
std::vector<UnboundCase> unboundCases() {
  std::vector<UnboundCase> cases = {
      {"EstablishContext", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(env, nullptr) == 0;
       },
       linkError("SCardEstablishContext missing in lib"), 0},
      {"EstablishContextWithoutLinkErrorClass",
       [](fakejni::Jvm& jvm) { jvm.failFindClass(kLinkError); },
       [](fakejni::Jvm&, JNIEnv* env) {
         // The class of the link error itself cannot be found, so the NoClassDefFoundError from
         // that lookup is what stays pending.
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(env, nullptr) == 0;
       },
       jvmError(kNoClassDef), 0},
      {"ReleaseContext", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         Java_talvoric_smartcard_pcsc_Pcsc_SCardReleaseContext(env, nullptr, kContext);
         return true;
       },
       linkError("SCardReleaseContext missing in lib"), 0},
      {"ListReaders", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(env, nullptr, kContext) == nullptr;
       },
       linkError("SCardListReaders missing in lib"), 0},
      // The reader name is borrowed before CONNECT is looked at, and given back.
      {"Connect", nullptr,
       [](fakejni::Jvm& jvm, JNIEnv* env) {
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(env, nullptr, kContext, jvm.newString(std::string("R")),
                                                               2, 3, jvm.newLongArray(1)) == 0;
       },
       linkError("SCardConnect missing in lib"), 1},
      {"ConnectNullName", nullptr,
       [](fakejni::Jvm& jvm, JNIEnv* env) {
         // Both the name and CONNECT are missing here. The NullPointerException shows that the
         // name is tested first, and the zero borrows that it was never borrowed.
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(env, nullptr, kContext, nullptr, 2, 3,
                                                               jvm.newLongArray(1)) == 0;
       },
       jvmError(kNullPointer), 0},
      // The out-array is checked after the entry point.
      {"ReconnectNullArray", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         Java_talvoric_smartcard_pcsc_Pcsc_SCardReconnect(env, nullptr, kCard, 2, 3, 1, nullptr);
         return true;
       },
       linkError("SCardReconnect missing in lib"), 0},
      {"Disconnect", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         Java_talvoric_smartcard_pcsc_Pcsc_SCardDisconnect(env, nullptr, kCard, 0);
         return true;
       },
       linkError("SCardDisconnect missing in lib"), 0},
      {"BeginTransaction", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         Java_talvoric_smartcard_pcsc_Pcsc_SCardBeginTransaction(env, nullptr, kCard);
         return true;
       },
       linkError("SCardBeginTransaction missing in lib"), 0},
      {"EndTransaction", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         Java_talvoric_smartcard_pcsc_Pcsc_SCardEndTransaction(env, nullptr, kCard, 0);
         return true;
       },
       linkError("SCardEndTransaction missing in lib"), 0},
      {"Transmit", nullptr,
       [](fakejni::Jvm& jvm, JNIEnv* env) {
         // The one expected borrow shows that the command is taken before TRANSMIT is tested, so
         // the link error path has to give it back.
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env, nullptr, kCard, kT1,
                                                                jvm.newByteArray({0x00, 0xB0})) == nullptr;
       },
       linkError("SCardTransmit missing in lib"), 1},
      // TRANSMIT is tested before the protocol table.
      {"TransmitIllegalProtocol", nullptr,
       [](fakejni::Jvm& jvm, JNIEnv* env) {
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env, nullptr, kCard, 3,
                                                                jvm.newByteArray({0x00, 0xB0})) == nullptr;
       },
       linkError("SCardTransmit missing in lib"), 1},
      {"TransmitNullCommand", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         // Null command and null TRANSMIT together: the command is tested first, the reverse of
         // SCardControl in the next case.
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(env, nullptr, kCard, kT1, nullptr) == nullptr;
       },
       jvmError(kNullPointer), 0},
      {"ControlNullCommand", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         // The null command goes unnoticed, because CONTROL is tested first and its link error
         // ends the call.
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(env, nullptr, kCard, 0x42000C00, nullptr) == nullptr;
       },
       linkError(kControlMissing), 0},
      // The out-arrays are checked after the entry point.
      {"StatusNullArrays", nullptr,
       [](fakejni::Jvm&, JNIEnv* env) {
         return Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(env, nullptr, kCard, nullptr, nullptr) == nullptr;
       },
       linkError("SCardStatus missing in lib"), 0},
  };
#if defined(_WIN32)
  cases.push_back({"GetAttrib", nullptr,
                   [](fakejni::Jvm&, JNIEnv* env) {
                     // Kept under the same condition as the native's declaration, which exists
                     // only on Windows.
                     return Java_talvoric_smartcard_pcsc_Pcsc_SCardGetAttrib(env, nullptr, kCard, 0x00090303) ==
                            nullptr;
                   },
                   linkError("SCardGetAttrib missing in lib"), 0});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(BeforeInitLib, UnboundNatives, ::testing::ValuesIn(unboundCases()),
                         [](const ::testing::TestParamInfo<UnboundCase>& info) { return std::string(info.param.name); });

// SCardControl decides on CONTROL before it looks at its command at all.
TEST(UnboundControl, TouchesNoArrayFunction) {
  fakejni::Jvm jvm;
  // A real array, unlike the null in ControlNullCommand, so the zero counts below come from the
  // order of the checks and not from there being nothing to read.
  jbyteArray command = jvm.newByteArray({0x01, 0x02});
  EXPECT_EQ(nullptr, Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(jvm.env(), nullptr, kCard, 0x42000C00, command));
  expectOutcome(jvm, linkError(kControlMissing), true);
  for (Fn fn : {Fn::GetArrayLength, Fn::GetByteArrayElements, Fn::ReleaseByteArrayElements}) {
    EXPECT_EQ(0, jvm.callCount(fn)) << fakejni::fnName(fn);
  }
  expectJniDiscipline(jvm);
}

// --- initLib failing before its load, and at the first symbol: nothing is bound afterwards.

struct InitLibCase {
  const char* name;
  std::function<void(fakejni::Jvm&)> arrange;
  // A function rather than a ready string, because the jstring has to come from the JVM of the
  // running test, which does not exist when the cases are listed.
  std::function<jstring(fakejni::Jvm&)> path;
  Outcome expected;
  // 0 where initLib stops before it holds the path's bytes, 1 where it fails at the load or at a
  // symbol after that.
  int pathBorrows;
};

void PrintTo(const InitLibCase& c, std::ostream* os) { *os << c.name; }

// Gives each case its own JVM; the bridge's globals, in contrast, are shared by the whole process,
// so no case here may succeed in binding.
class InitLibWithoutBinding : public ::testing::TestWithParam<InitLibCase> {
 protected:
  void TearDown() override { expectJniDiscipline(jvm_); }
  fakejni::Jvm jvm_;
};

TEST_P(InitLibWithoutBinding, ReportsAndLeavesTheGlobalsNull) {
  const InitLibCase& c = GetParam();
  if (c.arrange) c.arrange(jvm_);
  Java_talvoric_smartcard_pcsc_Pcsc_initLib(jvm_.env(), nullptr, c.path(jvm_));
  // initLib returns nothing, so true stands in for the zero result that expectOutcome demands
  // beside an exception.
  expectOutcome(jvm_, c.expected, true);
  EXPECT_EQ(c.pathBorrows, jvm_.borrowCount(Borrow::StringUTFChars));
  EXPECT_EQ(0, jvm_.callCount(Fn::Throw)) << "no ParseException";
  // Asks about the first symbol and a later one, so a failed initLib that left either of them
  // bound would show. Both probes use JVMs of their own, leaving the counts that TearDown checks
  // unchanged.
  EXPECT_EQ("SCardEstablishContext missing in lib", establishReports());
  EXPECT_EQ("SCardTransmit missing in lib", transmitReports());
}

// The complete library, so in the cases that use it the failure can come only from what arrange
// scripted. Those cases expect initLib to give up before the load, with no path borrow; otherwise
// this library would be bound for the tests that follow.
jstring fullLibrary(fakejni::Jvm& jvm) { return jvm.newString(fakePcscPath("")); }

// The cases follow initLib's progress: exception classes, constructor, path, load, first symbol.
// The expected borrow count turns from 0 to 1 once the path's bytes have been obtained.
INSTANTIATE_TEST_SUITE_P(
    BeforeInitLib, InitLibWithoutBinding,
    ::testing::Values(
        InitLibCase{"LinkErrorClassMissing", [](fakejni::Jvm& jvm) { jvm.failFindClass(kLinkError); }, fullLibrary,
                    jvmError(kNoClassDef), 0},
        InitLibCase{"ParseExceptionClassMissing", [](fakejni::Jvm& jvm) { jvm.failFindClass(kParseException); },
                    fullLibrary, jvmError(kNoClassDef), 0},
        InitLibCase{"ConstructorMissing", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::GetMethodID, 1); }, fullLibrary,
                    linkError("Can't find ParseException(String, int)"), 0},
        InitLibCase{"PathBytesUnavailable", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::GetStringUTFChars, 1); },
                    fullLibrary, linkError("No mem for lib name."), 0},
        InitLibCase{"NullPath", nullptr, [](fakejni::Jvm&) { return jstring{nullptr}; }, jvmError(kNullPointer), 0},
        InitLibCase{"Unloadable", nullptr, [](fakejni::Jvm& jvm) { return jvm.newString(missingLibraryPath()); },
                    linkError("PC/SC lib+ not found"), 1},
        InitLibCase{"FirstSymbolMissing", nullptr,
                    [](fakejni::Jvm& jvm) { return jvm.newString(fakePcscPath("no_SCardEstablishContext")); },
                    linkError("SCardEstablishContext missing in lib"), 1}),
    [](const ::testing::TestParamInfo<InitLibCase>& info) { return std::string(info.param.name); });

}  // namespace
