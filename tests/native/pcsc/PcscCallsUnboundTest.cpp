// The PcscCalls natives before any bind, and binds that fail while taking the references the
// calls need. No test of this program binds successfully, so every test sees the entry points
// unbound and the references not yet taken, whichever tests ran before it in the same process.

#include <functional>
#include <ostream>
#include <string>

#include "PcscTestSupport.h"

namespace {

using fakejni::Failure;
using fakejni::Fn;
using namespace pcsc_test;

constexpr const char* kUnbound = "no PC/SC library is bound: PcscCalls.bind comes first";
constexpr const char* kNoSuchMethod = "java/lang/NoSuchMethodError";

const FakePcsc& fullLibrary() {
  static const FakePcsc library("");
  return library;
}

// --- Every native but bind: the link error, its zero value, nothing borrowed or called.

struct UnboundCase {
  const char* name;
  // Calls the native; true when it returned its zero value (always, for a void native).
  std::function<bool(fakejni::Jvm&, JNIEnv*)> call;
};

void PrintTo(const UnboundCase& c, std::ostream* os) { *os << c.name; }

class UnboundCalls : public ::testing::TestWithParam<UnboundCase> {
 protected:
  void TearDown() override { expectJniDiscipline(jvm_); }
  fakejni::Jvm jvm_;
};

TEST_P(UnboundCalls, RaiseTheUnboundLinkError) {
  ASSERT_TRUE(fullLibrary().ok());
  fullLibrary().reset();
  const bool zero = GetParam().call(jvm_, jvm_.env());
  expectOutcome(jvm_, linkError(kUnbound), zero);
  EXPECT_EQ(0, jvm_.borrowCount(fakejni::Borrow::ByteElements));
  EXPECT_EQ(0, fullLibrary().get("calls.total"));
}

constexpr jlong kContext = 0x1234;
constexpr jlong kCard = 0x5678;

INSTANTIATE_TEST_SUITE_P(
    Unbound, UnboundCalls,
    ::testing::Values(
        UnboundCase{"EstablishContext",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(env, nullptr) == 0;
                    }},
        UnboundCase{"ReleaseContext",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      Java_talvoric_smartcard_pcsc_PcscCalls_releaseContext(env, nullptr, kContext);
                      return true;
                    }},
        UnboundCase{"ListReaders",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_listReaders(env, nullptr, kContext) == nullptr;
                    }},
        UnboundCase{"Connect",
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_connect(env, nullptr, kContext,
                                                                            jvm.newString(std::string("R")), 2, 3,
                                                                            jvm.newIntArray({0})) == 0;
                    }},
        UnboundCase{"Reconnect",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_reconnect(env, nullptr, kCard, 2, 3, 0) == 0;
                    }},
        UnboundCase{"Disconnect",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(env, nullptr, kCard, 0);
                      return true;
                    }},
        UnboundCase{"BeginTransaction",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      Java_talvoric_smartcard_pcsc_PcscCalls_beginTransaction(env, nullptr, kCard);
                      return true;
                    }},
        UnboundCase{"EndTransaction",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      Java_talvoric_smartcard_pcsc_PcscCalls_endTransaction(env, nullptr, kCard, 0);
                      return true;
                    }},
        UnboundCase{"Status",
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_status(env, nullptr, kCard,
                                                                           jvm.newIntArray({0, 0})) == nullptr;
                    }},
        UnboundCase{"Transmit",
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_transmit(env, nullptr, kCard, 2,
                                                                             jvm.newByteArray({0x00}), 258) == nullptr;
                    }},
        UnboundCase{"Control",
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_control(env, nullptr, kCard, 1,
                                                                            jvm.newByteArray({0x00}), 258) == nullptr;
                    }},
        UnboundCase{"GetAttrib",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(env, nullptr, kCard, 1) == nullptr;
                    }},
        UnboundCase{"GetStatusChange",
                    [](fakejni::Jvm& jvm, JNIEnv* env) {
                      return Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
                                 env, nullptr, kContext, 0, jvm.newObjectArray("java/lang/String", {}),
                                 jvm.newIntArray({}), jvm.newIntArray({}), nullptr) == JNI_FALSE;
                    }},
        UnboundCase{"Cancel",
                    [](fakejni::Jvm&, JNIEnv* env) {
                      Java_talvoric_smartcard_pcsc_PcscCalls_cancel(env, nullptr, kContext);
                      return true;
                    }}),
    [](const ::testing::TestParamInfo<UnboundCase>& info) { return std::string(info.param.name); });

// --- bind failing while it takes its references: the JVM's error, nothing bound, nothing
// kept, so that the next bind takes them afresh.

struct ReferenceCase {
  const char* name;
  std::function<void(fakejni::Jvm&)> arrange;
  Outcome expected;
};

void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ReferenceFailures : public ::testing::TestWithParam<ReferenceCase> {
 protected:
  void TearDown() override { expectJniDiscipline(jvm_); }
  fakejni::Jvm jvm_;
};

TEST_P(ReferenceFailures, BindNothingAndKeepNothing) {
  const ReferenceCase& c = GetParam();
  ASSERT_TRUE(fullLibrary().ok());
  fullLibrary().reset();
  c.arrange(jvm_);
  const jint bits =
      Java_talvoric_smartcard_pcsc_PcscCalls_bind(jvm_.env(), nullptr, jvm_.newString(fullLibrary().path()));
  expectOutcome(jvm_, c.expected, bits == 0);
  EXPECT_EQ(0, fullLibrary().get("calls.total"));
  // Every global reference taken on the way was given back.
  EXPECT_EQ(jvm_.callCount(Fn::NewGlobalRef) - (c.expected.message != nullptr ? 1 : 0),
            jvm_.callCount(Fn::DeleteGlobalRef));

  fakejni::Jvm after;
  EXPECT_EQ(0, Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(after.env(), nullptr));
  expectOutcome(after, linkError(kUnbound), true);
  expectJniDiscipline(after);
}

INSTANTIATE_TEST_SUITE_P(
    Bind, ReferenceFailures,
    ::testing::Values(
        ReferenceCase{"ParseExceptionClassMissing",
                      [](fakejni::Jvm& jvm) { jvm.failFindClass(kParseException); }, jvmError(kNoClassDef)},
        ReferenceCase{"ConstructorMissing", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::GetMethodID, 1); },
                      jvmError(kNoSuchMethod)},
        ReferenceCase{"StringClassMissing",
                      [](fakejni::Jvm& jvm) { jvm.failFindClass("java/lang/String"); }, jvmError(kNoClassDef)},
        ReferenceCase{"FirstGlobalReferenceFails", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::NewGlobalRef, 1); },
                      {kOutOfMemory, "no global reference for PcscCalls", 0}},
        ReferenceCase{"SecondGlobalReferenceFails", [](fakejni::Jvm& jvm) { jvm.failNth(Fn::NewGlobalRef, 2); },
                      {kOutOfMemory, "no global reference for PcscCalls", 0}}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return std::string(info.param.name); });

}  // namespace
