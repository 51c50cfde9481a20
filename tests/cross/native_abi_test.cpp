// The bridge deliverables called as this target's JVM calls a native method: each library is
// loaded by its path, each native looked up by the name the JVM looks it up by (_Java_..._name@N
// on Windows x86, the plain name elsewhere) and called with its arguments in the JVM's slots,
// the fake JNI environment as JNIEnv* and the fake PC/SC and CT-API libraries behind the
// bridges.
//
// On x86 every call goes through checked_call_x86, which records ESP and the callee-saved
// registers around it. A Windows x86 native is stdcall: it returns with ESP where it was before
// the arguments were pushed. A Linux i386 native is cdecl: it leaves them on the stack. Either
// way EBX, ESI, EDI and EBP come back as they went in. A convention that is wrong anywhere
// below the native (the bridge's own export, or the way it calls CT_init, CT_data, CT_close or
// a PC/SC function, all stdcall on Windows x86 and cdecl on Linux i386) shows as a moved ESP, a
// clobbered register or a crash. Results come back in EDX:EAX there, in RAX on x86-64.

#include <gtest/gtest.h>
#include <jni.h>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "FakeJni.h"
#include "fake_ctapi_control.h"
#include "fake_pcsc_control.h"
#if defined(__i386__)
#include "checked_call.h"
#endif

namespace {

// --- What differs per target.
#if defined(_WIN32) && !defined(_WIN64)
constexpr bool kDecoratedNames = true;
constexpr bool kCalleePopsArguments = true;  // stdcall
#else
constexpr bool kDecoratedNames = false;
constexpr bool kCalleePopsArguments = false;  // cdecl on Linux i386; no stack arguments to speak of on x86-64
#endif

#if defined(_WIN32)
#define PCSC_WINDOWS_BUILD 1
constexpr std::int64_t kScope = 0;
constexpr jlong kRawProtocol = 0x10000;
constexpr jlong kForeignRawProtocol = 4;
constexpr std::int64_t kAtrBufferSize = 32;
#else
#define PCSC_WINDOWS_BUILD 0
constexpr std::int64_t kScope = 2;
constexpr jlong kRawProtocol = 4;
constexpr jlong kForeignRawProtocol = 0x10000;
constexpr std::int64_t kAtrBufferSize = 33;
#endif

// A handle with its top bit set, as the fake library hands it out (kLibraryHandle) and as it
// reaches Java (kJavaHandle); kHandleFromJava is what Java hands back in.
#if defined(_WIN64) || defined(__x86_64__)
constexpr bool kWideHandles = true;
constexpr std::int64_t kLibraryHandle = static_cast<std::int64_t>(0x8000000100000002ULL);
constexpr jlong kJavaHandle = kLibraryHandle;  // whole
constexpr jlong kHandleFromJava = kJavaHandle;
#else
constexpr bool kWideHandles = false;
constexpr std::int64_t kLibraryHandle = 0x80000002;
#if defined(_WIN32)
constexpr jlong kJavaHandle = 0x80000002;  // zero-extended
#else
constexpr jlong kJavaHandle = static_cast<jlong>(0xFFFFFFFF80000002ULL);  // sign-extended
#endif
// Only the low 32 bits go in: a high half of anything must not reach the library.
constexpr jlong kHandleFromJava = static_cast<jlong>(0x5A5A5A5A80000002ULL);
#endif

// High halves that every 32-bit PC/SC value from Java drops, on every target.
constexpr jlong kHighJunk = static_cast<jlong>(0x7E57000000000000ULL);

// --- A convention mismatch inside a bridge mostly returns to a wrong address before the
// thunk can look at ESP: the crash names the call it happened in.
const char* volatile currentCall = nullptr;
constexpr const char kCrashHint[] =
    ": a calling convention that does not match inside the bridge returns through a wrong stack slot\n";

#if defined(_WIN32)
LONG WINAPI reportCrash(EXCEPTION_POINTERS* info) {
  std::fprintf(stderr, "crashed (exception 0x%08lX) in the call of %s%s",
               static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
               currentCall != nullptr ? currentCall : "no native", kCrashHint);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

struct CrashReporter {
  CrashReporter() { SetUnhandledExceptionFilter(reportCrash); }
} crashReporter;
#else
void writeText(const char* text) {
  if (write(2, text, std::strlen(text)) < 0) return;
}

extern "C" void reportCrash(int signalNumber) {
  writeText(signalNumber == SIGSEGV ? "crashed (SIGSEGV)" : "crashed (SIGBUS or SIGILL)");
  writeText(" in the call of ");
  writeText(currentCall != nullptr ? currentCall : "no native");
  writeText(kCrashHint);
  _exit(3);
}

// The handler runs on a stack of its own: the crashing code's ESP may point anywhere.
char crashStack[64 * 1024];

struct CrashReporter {
  CrashReporter() {
    stack_t stack{};
    stack.ss_sp = crashStack;
    stack.ss_size = sizeof crashStack;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = reportCrash;
    action.sa_flags = SA_ONSTACK;
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL}) sigaction(signalNumber, &action, nullptr);
  }
} crashReporter;
#endif

// --- Libraries by path, as a JVM loads them.
std::string hostPath(std::string path) {
#if defined(_WIN32)
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

void* openLibrary(const std::string& path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* symbolOf(void* library, const std::string& name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
#else
  return dlsym(library, name.c_str());
#endif
}

template <typename T>
T symbolAs(void* library, const char* name) {
  return reinterpret_cast<T>(symbolOf(library, name));
}

// --- One argument of a native as the JVM passes it: a jlong takes two 4-byte slots on x86.
struct Arg {
  bool isLong;
  std::uint64_t value;
};
Arg ref(const void* object) { return {false, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object))}; }
Arg int32(jint value) { return {false, static_cast<std::uint64_t>(static_cast<std::uint32_t>(value))}; }
Arg int64(jlong value) { return {true, static_cast<std::uint64_t>(value)}; }

// What the native left in the result registers.
struct Result {
  std::uint64_t raw;
  jlong asLong() const { return static_cast<jlong>(raw); }
  jint asInt() const { return static_cast<jint>(static_cast<std::uint32_t>(raw)); }
  template <typename T>
  T asRef() const {
    return reinterpret_cast<T>(static_cast<std::uintptr_t>(raw));
  }
};

// Calls function with the arguments in this target's slots and checks what it left behind.
Result callAsJvm(void* function, const std::vector<Arg>& args, int argumentBytes, const std::string& name) {
  int slots = 0;
  for (const Arg& a : args) slots += a.isLong ? 2 : 1;
  // The @N a 32-bit JVM computes from the Java signature; the arguments must fill it exactly.
  EXPECT_EQ(argumentBytes, 4 * slots) << name << ": the arguments do not add up to its @N";
#if defined(__i386__)
  std::vector<std::uint32_t> words;
  for (const Arg& a : args) {
    words.push_back(static_cast<std::uint32_t>(a.value));
    if (a.isLong) words.push_back(static_cast<std::uint32_t>(a.value >> 32));
  }
  CheckedCallRecord record{};
  checked_call_x86(function, words.data(), static_cast<std::uint32_t>(words.size()), &record);
  const std::uint32_t pushed = static_cast<std::uint32_t>(4 * words.size());
  const std::uint32_t expectedEsp = kCalleePopsArguments ? record.espBefore : record.espBefore - pushed;
  EXPECT_EQ(expectedEsp, record.espAfter)
      << name << ": ESP moved by " << static_cast<std::int32_t>(record.espAfter - expectedEsp)
      << " bytes across the call (" << pushed << " bytes of arguments pushed, "
      << (kCalleePopsArguments ? "callee pops them" : "caller pops them") << ")";
  EXPECT_EQ(checked_call::kEbx, record.ebx) << name << ": EBX clobbered";
  EXPECT_EQ(checked_call::kEsi, record.esi) << name << ": ESI clobbered";
  EXPECT_EQ(checked_call::kEdi, record.edi) << name << ": EDI clobbered";
  EXPECT_EQ(checked_call::kEbp, record.ebp) << name << ": EBP clobbered";
  return Result{static_cast<std::uint64_t>(record.edx) << 32 | record.eax};
#else
  // x86-64 passes every one of these arguments in an integer register or stack slot of its
  // own, in both conventions; a callee ignores slots beyond its own arguments.
  using Native = std::uint64_t(JNICALL*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                         std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
  std::uint64_t s[10] = {};
  EXPECT_LE(args.size(), 10u) << name;
  for (std::size_t i = 0; i < args.size() && i < 10; ++i) s[i] = args[i].value;
  return Result{reinterpret_cast<Native>(function)(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9])};
#endif
}

// Compares what a library received as a handle: whole on x86-64, the low 32 bits elsewhere.
void expectHandleReceived(std::int64_t received, const char* key) {
  if (kWideHandles) {
    EXPECT_EQ(kLibraryHandle, received) << key;
  } else {
    EXPECT_EQ(static_cast<std::uint32_t>(kLibraryHandle), static_cast<std::uint32_t>(received)) << key;
  }
}

// --- A bridge and its fake library, driven through one fake JVM.
class BridgeAbi : public ::testing::Test {
 protected:
  BridgeAbi(const char* bridgePath, const char* jniClass) : bridgePath_(hostPath(bridgePath)), jniClass_(jniClass) {}

  void SetUp() override {
    bridge_ = openLibrary(bridgePath_);
    ASSERT_NE(nullptr, bridge_) << "cannot load " << bridgePath_;
    env_ = jvm_.env();
    freshJvm();
  }

  // Back to a JVM with nothing pending; the environment stays the same.
  void freshJvm() {
    jvm_.reset();
    cls_ = jvm_.classHandle("java/lang/Object");  // the bridges ignore the class argument
  }

  // The name this target's JVM looks the native up by.
  std::string jvmName(const char* native, int argumentBytes) const {
    const std::string plain = std::string("Java_") + jniClass_ + "_" + native;
    return kDecoratedNames ? "_" + plain + "@" + std::to_string(argumentBytes) : plain;
  }

  // Calls a native with JNIEnv* and the class in front of the Java arguments.
  Result call(const char* native, int argumentBytes, std::initializer_list<Arg> javaArgs) {
    const std::string name = jvmName(native, argumentBytes);
    void* function = symbolOf(bridge_, name);
    EXPECT_NE(nullptr, function) << name << " is not found in " << bridgePath_;
    if (function == nullptr) return Result{0};
    std::vector<Arg> args{ref(env_), ref(cls_)};
    args.insert(args.end(), javaArgs.begin(), javaArgs.end());
    currentCall = name.c_str();
    const Result result = callAsJvm(function, args, argumentBytes, name);
    currentCall = nullptr;
    EXPECT_TRUE(jvm_.violations().empty()) << name << ":\n" << jvm_.report();
    return result;
  }

  void expectNothingPending(const char* what) {
    const fakejni::ExceptionInfo* e = jvm_.pendingException();
    EXPECT_EQ(nullptr, e) << what << " left " << (e ? e->className + ": " + e->message : "");
  }

  void expectPending(const char* className, const char* message) {
    const fakejni::ExceptionInfo* e = jvm_.pendingException();
    ASSERT_NE(nullptr, e) << "nothing pending; expected " << className;
    EXPECT_EQ(className, e->className);
    EXPECT_EQ(message, e->message);
  }

  fakejni::Jvm jvm_;
  JNIEnv* env_ = nullptr;
  jclass cls_ = nullptr;
  std::string bridgePath_;
  const char* jniClass_;  // the class whose natives call() looks up
  void* bridge_ = nullptr;
};

// --- The control functions of one fake PC/SC library file, opened by the path the bridge
// loads, so that both reach the same module.
struct FakePcsc {
  bool open(const std::string& path) {
    void* library = openLibrary(path);
    if (library == nullptr) return false;
    set = symbolAs<decltype(set)>(library, "fake_pcsc_set");
    get = symbolAs<decltype(get)>(library, "fake_pcsc_get");
    setBytes = symbolAs<decltype(setBytes)>(library, "fake_pcsc_set_bytes");
    getBytes = symbolAs<decltype(getBytes)>(library, "fake_pcsc_get_bytes");
    reset = symbolAs<decltype(reset)>(library, "fake_pcsc_reset");
    return set && get && setBytes && getBytes && reset;
  }

  decltype(&fake_pcsc_set) set = nullptr;
  decltype(&fake_pcsc_get) get = nullptr;
  decltype(&fake_pcsc_set_bytes) setBytes = nullptr;
  decltype(&fake_pcsc_get_bytes) getBytes = nullptr;
  decltype(&fake_pcsc_reset) reset = nullptr;
};

std::string fakePcscPath(const std::string& name) {
  return hostPath(std::string(NATIVE_ABI_FAKE_PCSC_DIR) + "/" + NATIVE_ABI_FAKE_PCSC_PREFIX + name +
                  NATIVE_ABI_FAKE_PCSC_SUFFIX);
}

// --- The PC/SC bridge, bound to the full fake PC/SC library.
class PcscAbi : public BridgeAbi {
 protected:
  PcscAbi() : BridgeAbi(NATIVE_ABI_PCSC_BRIDGE, "talvoric_smartcard_pcsc_Pcsc") {}

  void SetUp() override {
    BridgeAbi::SetUp();
    fakePath_ = fakePcscPath("fakepcsc");
    ASSERT_TRUE(fake_.open(fakePath_)) << "cannot load " << fakePath_;
    fake_.reset();
    call("initLib", 12, {ref(jvm_.newString(fakePath_))});
    expectNothingPending("initLib");
  }

  void set(const char* key, std::int64_t value) { ASSERT_EQ(0, fake_.set(key, value)) << key; }
  std::int64_t get(const char* key) { return fake_.get(key); }
  void setBytes(const char* key, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(0, fake_.setBytes(key, bytes.data(), static_cast<std::int32_t>(bytes.size()))) << key;
  }
  std::vector<std::uint8_t> getBytes(const char* key) {
    std::vector<std::uint8_t> bytes(4096);
    const std::int32_t n = fake_.getBytes(key, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
  }

  std::string fakePath_;
  FakePcsc fake_;
};

TEST_F(PcscAbi, EstablishContextWidensTheHandleInEdxEax) {
  set("out.context", kLibraryHandle);
  const Result r = call("SCardEstablishContext", 8, {});
  expectNothingPending("SCardEstablishContext");
  EXPECT_EQ(kJavaHandle, r.asLong());
  EXPECT_EQ(kScope, get("in.scope"));
}

TEST_F(PcscAbi, ReleaseContextAndListReadersTakeTheHandle) {
  call("SCardReleaseContext", 16, {int64(kHandleFromJava)});
  expectNothingPending("SCardReleaseContext");
  expectHandleReceived(get("in.context"), "SCardReleaseContext: in.context");

  set("in.context", -1);
  const Result r = call("SCardListReaders", 16, {int64(kHandleFromJava)});
  expectNothingPending("SCardListReaders");
  expectHandleReceived(get("in.context"), "SCardListReaders: in.context");
  const std::u16string readers = jvm_.utf16(r.asRef<jstring>());
  EXPECT_EQ(std::u16string(u"Fake Reader 0"), readers.substr(0, 13));
}

TEST_F(PcscAbi, ConnectPassesEveryArgumentAndWidensTheCard) {
  set("out.card", kLibraryHandle);
  set("out.activeProtocol", 2);
  jlongArray active = jvm_.newLongArray(1);
  const Result r = call("SCardConnect", 40,
                        {int64(kHandleFromJava), ref(jvm_.newString(std::string("Fake Reader 0"))), int64(kHighJunk | 2),
                         int64(kHighJunk | 3), ref(active)});
  expectNothingPending("SCardConnect");
  EXPECT_EQ(kJavaHandle, r.asLong());
  expectHandleReceived(get("in.context"), "in.context");
  EXPECT_EQ(2, get("in.shareMode"));
  EXPECT_EQ(3, get("in.preferredProtocols"));
  const std::vector<std::uint8_t> reader = getBytes("in.reader");
  EXPECT_EQ("Fake Reader 0", std::string(reader.begin(), reader.end()));
  EXPECT_EQ(std::vector<jlong>{2}, jvm_.longs(active));
}

TEST_F(PcscAbi, AFailureBecomesAParseExceptionAcrossTheCall) {
  set("rv.SCardConnect", static_cast<std::int64_t>(0x8010000C));
  const Result r = call("SCardConnect", 40,
                        {int64(kHandleFromJava), ref(jvm_.newString(std::string("Fake Reader 0"))), int64(2), int64(3),
                         ref(jvm_.newLongArray(1))});
  EXPECT_EQ(0, r.asLong());
  expectPending("java/text/ParseException", "SCardConnect+ ");
  const fakejni::ExceptionInfo* e = jvm_.pendingException();
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(static_cast<jint>(0x8010000C), e->errorOffset);
}

TEST_F(PcscAbi, ReconnectTakesFourLongs) {
  set("out.activeProtocol", 1);
  jlongArray active = jvm_.newLongArray(1);
  call("SCardReconnect", 44,
       {int64(kHandleFromJava), int64(kHighJunk | 1), int64(kHighJunk | 2), int64(kHighJunk | 1), ref(active)});
  expectNothingPending("SCardReconnect");
  expectHandleReceived(get("in.card"), "in.card");
  EXPECT_EQ(1, get("in.shareMode"));
  EXPECT_EQ(2, get("in.preferredProtocols"));
  EXPECT_EQ(1, get("in.initialization"));
  EXPECT_EQ(std::vector<jlong>{1}, jvm_.longs(active));
}

TEST_F(PcscAbi, DisconnectAndTransactionsTakeTheCard) {
  struct Case {
    const char* native;
    int argumentBytes;
    bool takesDisposition;
  };
  const Case cases[] = {
      {"SCardBeginTransaction", 16, false},
      {"SCardEndTransaction", 24, true},
      {"SCardDisconnect", 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    set("in.card", -1);
    set("in.disposition", -1);
    if (c.takesDisposition) {
      call(c.native, c.argumentBytes, {int64(kHandleFromJava), int64(kHighJunk | 3)});
      EXPECT_EQ(3, get("in.disposition"));
    } else {
      call(c.native, c.argumentBytes, {int64(kHandleFromJava)});
    }
    expectNothingPending(c.native);
    expectHandleReceived(get("in.card"), "in.card");
  }
}

TEST_F(PcscAbi, TransmitSelectsTheStructureByThisPlatformsProtocolValues) {
  struct Case {
    jlong protocol;
    std::int64_t sendPci;  // 1 T0, 2 T1, 3 raw; 0: refused as illegal
  };
  const Case cases[] = {{1, 1}, {2, 2}, {kRawProtocol, 3}, {kForeignRawProtocol, 0}};
  const std::vector<std::uint8_t> command{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol));
    freshJvm();
    set("calls.SCardTransmit", 0);
    const Result r = call("SCardTransmit", 28, {int64(kHandleFromJava), int64(c.protocol), ref(jvm_.newByteArray(command))});
    if (c.sendPci == 0) {
      expectPending("java/text/ParseException", "SCardTransmit illegal prot");
      const fakejni::ExceptionInfo* e = jvm_.pendingException();
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(static_cast<jint>(c.protocol), e->errorOffset);
      EXPECT_EQ(0, get("calls.SCardTransmit"));
      continue;
    }
    expectNothingPending("SCardTransmit");
    EXPECT_EQ(c.sendPci, get("in.sendPci"));
    expectHandleReceived(get("in.card"), "in.card");
    EXPECT_EQ(command, getBytes("in.send"));
    EXPECT_EQ((std::vector<std::uint8_t>{0x90, 0x00}), jvm_.bytes(r.asRef<jbyteArray>()));
  }
}

TEST_F(PcscAbi, ControlDropsTheHighHalfOfTheCode) {
  setBytes("out.control", {0x01, 0x02, 0x03});
  const Result r =
      call("SCardControl", 28, {int64(kHandleFromJava), int64(kHighJunk | 0x313520), ref(jvm_.newByteArray({0x55}))});
  expectNothingPending("SCardControl");
  expectHandleReceived(get("in.card"), "in.card");
  EXPECT_EQ(0x313520, get("in.controlCode"));
  EXPECT_EQ((std::vector<std::uint8_t>{0x01, 0x02, 0x03}), jvm_.bytes(r.asRef<jbyteArray>()));
}

TEST_F(PcscAbi, StatusReturnsTheAtrFromThisPlatformsBuffer) {
  const std::vector<std::uint8_t> atr{0x3B, 0x02, 0x14, 0x50};
  setBytes("out.atr", atr);
  set("out.state", 0x34);
  set("out.protocol", 2);
  jlongArray state = jvm_.newLongArray(1);
  jlongArray protocol = jvm_.newLongArray(1);
  const Result r = call("SCardStatus", 24, {int64(kHandleFromJava), ref(state), ref(protocol)});
  expectNothingPending("SCardStatus");
  expectHandleReceived(get("in.card"), "in.card");
  EXPECT_EQ(kAtrBufferSize, get("in.atrLenIn"));
  EXPECT_EQ(atr, jvm_.bytes(r.asRef<jbyteArray>()));
  EXPECT_EQ(std::vector<jlong>{0x34}, jvm_.longs(state));
  EXPECT_EQ(std::vector<jlong>{2}, jvm_.longs(protocol));
}

#if defined(_WIN32)
TEST_F(PcscAbi, GetAttribDropsTheHighHalfOfTheIdentifier) {
  setBytes("out.attr", {0x0A, 0x0B});
  const Result r = call("SCardGetAttrib", 24, {int64(kHandleFromJava), int64(kHighJunk | 0x90303)});
  expectNothingPending("SCardGetAttrib");
  expectHandleReceived(get("in.card"), "in.card");
  EXPECT_EQ(0x90303, get("in.attrId"));
  EXPECT_EQ(2000, get("in.attrLenIn"));
  EXPECT_EQ((std::vector<std::uint8_t>{0x0A, 0x0B}), jvm_.bytes(r.asRef<jbyteArray>()));
}
#else
TEST_F(PcscAbi, NoGetAttribOnLinux) {
  EXPECT_EQ(nullptr, symbolOf(bridge_, jvmName("SCardGetAttrib", 24)));
}
#endif

// --- initLib's symbols in the order it looks them up (fifteen on Windows, SCardGetAttrib
// among them, fourteen on Linux). A library lacking one of them leaves the bridge mixed: the
// entry points before it point into that library, its own is null, the later ones still
// point into the library bound before.
struct Symbol {
  const char* name;           // fakepcsc_no_<name> lacks it
  const char* unboundReport;  // what the native using it raises while it is null
  const char* counter;        // the call that shows which library a function symbol is in
  jlong protocol;             // a structure's protocol value (0 for the functions)
};

constexpr const char kControlMissing[] =
    "SCardControl(132) cannot be called, because it is missing in the library. This is an expected error on "
    "MacOS 10.4.";

const Symbol kSymbols[] = {
    {"SCardEstablishContext", "SCardEstablishContext missing in lib", "calls.SCardEstablishContext", 0},
    {"SCardListReaders", "SCardListReaders missing in lib", "calls.SCardListReaders", 0},
    {"SCardDisconnect", "SCardDisconnect missing in lib", "calls.SCardDisconnect", 0},
    {"SCardConnect", "SCardConnect missing in lib", "calls.SCardConnect", 0},
#if defined(_WIN32)
    {"SCardGetAttrib", "SCardGetAttrib missing in lib", "calls.SCardGetAttrib", 0},
#endif
    {"SCardStatus", "SCardStatus missing in lib", "calls.SCardStatus", 0},
    {"SCardReconnect", "SCardReconnect missing in lib", "calls.SCardReconnect", 0},
    {"SCardReleaseContext", "SCardReleaseContext missing in lib", "calls.SCardReleaseContext", 0},
    {"SCardTransmit", "SCardTransmit missing in lib", "calls.SCardTransmit", 0},
    {"SCardControl", kControlMissing, "calls.SCardControl", 0},
    {"SCardBeginTransaction", "SCardBeginTransaction missing in lib", "calls.SCardBeginTransaction", 0},
    {"SCardEndTransaction", "SCardEndTransaction missing in lib", "calls.SCardEndTransaction", 0},
    {"g_rgSCardT0Pci", "g_rgSCardT0Pci missing in lib", nullptr, 1},
    {"g_rgSCardT1Pci", "g_rgSCardT1Pci missing in lib", nullptr, 2},
    {"g_rgSCardRawPci", "g_rgSCardRawPci missing in lib", nullptr, kRawProtocol},
};
constexpr std::size_t kSymbolCount = sizeof kSymbols / sizeof kSymbols[0];
static_assert(kSymbolCount == (PCSC_WINDOWS_BUILD ? 15 : 14), "initLib's symbols on this build");

class PcscBinding : public PcscAbi, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Calls the native that uses the symbol's entry point (a transmit for a structure; the
  // transmit itself with a structure that is bound).
  void use(const Symbol& symbol, const Symbol& lacked) {
    const std::string name = symbol.name;
    const jlong h = kHandleFromJava;
    if (name == "SCardEstablishContext") call("SCardEstablishContext", 8, {});
    if (name == "SCardListReaders") call("SCardListReaders", 16, {int64(h)});
    if (name == "SCardDisconnect") call("SCardDisconnect", 24, {int64(h), int64(0)});
    if (name == "SCardConnect")
      call("SCardConnect", 40,
           {int64(h), ref(jvm_.newString(std::string("R"))), int64(2), int64(3), ref(jvm_.newLongArray(1))});
    if (name == "SCardGetAttrib") call("SCardGetAttrib", 24, {int64(h), int64(0x90303)});
    if (name == "SCardStatus") call("SCardStatus", 24, {int64(h), ref(jvm_.newLongArray(1)), ref(jvm_.newLongArray(1))});
    if (name == "SCardReconnect")
      call("SCardReconnect", 44, {int64(h), int64(2), int64(3), int64(0), ref(jvm_.newLongArray(1))});
    if (name == "SCardReleaseContext") call("SCardReleaseContext", 16, {int64(h)});
    if (name == "SCardControl") call("SCardControl", 28, {int64(h), int64(0x313520), ref(jvm_.newByteArray({1}))});
    if (name == "SCardBeginTransaction") call("SCardBeginTransaction", 16, {int64(h)});
    if (name == "SCardEndTransaction") call("SCardEndTransaction", 24, {int64(h), int64(0)});
    const jlong bound = std::string(lacked.name) == "g_rgSCardT1Pci" ? 1 : 2;
    const jlong protocol = name == "SCardTransmit" ? bound : symbol.protocol;
    if (protocol != 0) call("SCardTransmit", 28, {int64(h), int64(protocol), ref(jvm_.newByteArray({0, 0xB0, 0, 0}))});
  }
};

TEST_P(PcscBinding, ALibraryWithoutTheSymbolLeavesTheBridgeMixed) {
  const std::size_t missing = GetParam();
  const Symbol& lacked = kSymbols[missing];
  const std::string variantPath = fakePcscPath(std::string("fakepcsc_no_") + lacked.name);
  FakePcsc variant;
  ASSERT_TRUE(variant.open(variantPath)) << "cannot load " << variantPath;

  call("initLib", 12, {ref(jvm_.newString(variantPath))});
  expectPending("java/lang/UnsatisfiedLinkError", (std::string(lacked.name) + " missing in lib").c_str());

  const FakePcsc* libraries[] = {&variant, &fake_};
  for (std::size_t i = 0; i < kSymbolCount; ++i) {
    const Symbol& symbol = kSymbols[i];
    SCOPED_TRACE(symbol.name);
    freshJvm();
    variant.reset();
    fake_.reset();
    use(symbol, lacked);
    const bool transmitLacked = std::string(lacked.name) == "SCardTransmit";
    if (i == missing || (symbol.protocol != 0 && transmitLacked)) {
      // A structure cannot be looked at without the transmit that passes it.
      expectPending("java/lang/UnsatisfiedLinkError", i == missing ? symbol.unboundReport : lacked.unboundReport);
      EXPECT_EQ(0, variant.get("calls.total") + fake_.get("calls.total")) << "nothing is called";
      continue;
    }
    expectNothingPending(symbol.name);
    const FakePcsc& expected = i < missing ? variant : fake_;
    const FakePcsc& other = i < missing ? fake_ : variant;
    if (symbol.counter != nullptr) {
      EXPECT_LT(0, expected.get(symbol.counter)) << (i < missing ? "bound from the lacking library" : "kept");
      EXPECT_EQ(0, other.get(symbol.counter));
      continue;
    }
    // A structure: whichever library transmits gets the address of the expected one's.
    const char* key = symbol.protocol == 1 ? "pci.T0" : symbol.protocol == 2 ? "pci.T1" : "pci.Raw";
    std::int64_t passed = 0;
    for (const FakePcsc* library : libraries)
      if (library->get("calls.SCardTransmit") == 1) passed = library->get("in.sendPciAddr");
    EXPECT_EQ(expected.get(key), passed) << (i < missing ? "bound from the lacking library" : "kept");
    EXPECT_NE(0, passed);
  }
}

INSTANTIATE_TEST_SUITE_P(InitLib, PcscBinding, ::testing::Range<std::size_t>(0, kSymbolCount),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string("Without_") + kSymbols[info.param].name;
                         });

// --- The provider's own natives (PcscCalls) in the same library, bound to the full fake
// library: every native called by the name and with the argument slots a JVM uses, the
// library's W entry points (stdcall on Windows x86) beneath them.
#if defined(_WIN64)
constexpr std::int64_t kReaderStateSize = 64;  // SCARD_READERSTATEW: 4-byte DWORDs, 36-byte ATR
#elif defined(_WIN32)
constexpr std::int64_t kReaderStateSize = 56;
#elif defined(__i386__)
constexpr std::int64_t kReaderStateSize = 56;  // SCARD_READERSTATE: 4-byte unsigned long, 33-byte ATR
#else
constexpr std::int64_t kReaderStateSize = 80;  // 8-byte unsigned long
#endif

class PcscCallsAbi : public PcscAbi {
 protected:
  void SetUp() override {
    PcscAbi::SetUp();
    jniClass_ = "talvoric_smartcard_pcsc_PcscCalls";
    const Result bits = call("bind", 12, {ref(jvm_.newString(fakePath_))});
    expectNothingPending("bind");
    EXPECT_EQ(7, bits.asInt()) << "every optional call";
    fake_.reset();
    freshJvm();
  }
};

TEST_F(PcscCallsAbi, ContextCallsTakeAndWidenTheHandle) {
  set("out.context", kLibraryHandle);
  EXPECT_EQ(kJavaHandle, call("establishContext", 8, {}).asLong());
  EXPECT_EQ(kScope, get("in.scope"));
  for (const char* native : {"releaseContext", "cancel"}) {
    SCOPED_TRACE(native);
    set("in.context", -1);
    call(native, 16, {int64(kHandleFromJava)});
    expectNothingPending(native);
    expectHandleReceived(get("in.context"), "in.context");
  }
  const Result r = call("listReaders", 16, {int64(kHandleFromJava)});
  expectNothingPending("listReaders");
  expectHandleReceived(get("in.context"), "in.context");
  const std::vector<jobject> names = jvm_.objects(r.asRef<jobjectArray>());
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(std::u16string(u"Fake Reader 0"), jvm_.utf16(static_cast<jstring>(names[0])));
}

TEST_F(PcscCallsAbi, CardCallsPassEveryArgument) {
  set("out.card", kLibraryHandle);
  set("out.activeProtocol", 2);
  jintArray active = jvm_.newIntArray({0});
  const Result card = call("connect", 32,
                           {int64(kHandleFromJava), ref(jvm_.newString(std::string("Fake Reader 0"))), int32(2),
                            int32(3), ref(active)});
  expectNothingPending("connect");
  EXPECT_EQ(kJavaHandle, card.asLong());
  expectHandleReceived(get("in.context"), "in.context");
  EXPECT_EQ(2, get("in.shareMode"));
  EXPECT_EQ(3, get("in.preferredProtocols"));
  EXPECT_EQ(std::vector<jint>{2}, jvm_.ints(active));

  set("out.activeProtocol", 1);
  EXPECT_EQ(1, call("reconnect", 28, {int64(kHandleFromJava), int32(1), int32(2), int32(1)}).asInt());
  EXPECT_EQ(1, get("in.shareMode"));
  EXPECT_EQ(2, get("in.preferredProtocols"));
  EXPECT_EQ(1, get("in.initialization"));
  expectHandleReceived(get("in.card"), "in.card");

  struct Case {
    const char* native;
    int argumentBytes;
    bool takesDisposition;
  };
  const Case cases[] = {{"beginTransaction", 16, false}, {"endTransaction", 20, true}, {"disconnect", 20, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    set("in.card", -1);
    set("in.disposition", -1);
    if (c.takesDisposition) {
      call(c.native, c.argumentBytes, {int64(kHandleFromJava), int32(3)});
      EXPECT_EQ(3, get("in.disposition"));
    } else {
      call(c.native, c.argumentBytes, {int64(kHandleFromJava)});
    }
    expectNothingPending(c.native);
    expectHandleReceived(get("in.card"), "in.card");
  }
}

TEST_F(PcscCallsAbi, ExchangesStatusAndAttributeReturnTheirBytes) {
  const std::vector<std::uint8_t> command{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
  Result r = call("transmit", 28, {int64(kHandleFromJava), int32(2), ref(jvm_.newByteArray(command)), int32(258)});
  expectNothingPending("transmit");
  expectHandleReceived(get("in.card"), "in.card");
  EXPECT_EQ(2, get("in.sendPciProtocol"));
  EXPECT_EQ(258, get("in.recvLenIn"));
  EXPECT_EQ(command, getBytes("in.send"));
  EXPECT_EQ((std::vector<std::uint8_t>{0x90, 0x00}), jvm_.bytes(r.asRef<jbyteArray>()));

  setBytes("out.control", {0x01, 0x02, 0x03});
  r = call("control", 28, {int64(kHandleFromJava), int32(0x313520), ref(jvm_.newByteArray({0x55})), int32(16)});
  expectNothingPending("control");
  EXPECT_EQ(0x313520, get("in.controlCode"));
  EXPECT_EQ(16, get("in.controlRecvLen"));
  EXPECT_EQ((std::vector<std::uint8_t>{0x01, 0x02, 0x03}), jvm_.bytes(r.asRef<jbyteArray>()));

  const std::vector<std::uint8_t> atr{0x3B, 0x02, 0x14, 0x50};
  setBytes("out.atr", atr);
  set("out.state", 0x34);
  set("out.protocol", 2);
  jintArray values = jvm_.newIntArray({0, 0});
  r = call("status", 20, {int64(kHandleFromJava), ref(values)});
  expectNothingPending("status");
  EXPECT_EQ(atr, jvm_.bytes(r.asRef<jbyteArray>()));
  EXPECT_EQ((std::vector<jint>{0x34, 2}), jvm_.ints(values));

  setBytes("out.attr", {0x0A, 0x0B});
  r = call("getAttrib", 20, {int64(kHandleFromJava), int32(0x90303)});
  expectNothingPending("getAttrib");
  EXPECT_EQ(0x90303, get("in.attrId"));
  EXPECT_EQ((std::vector<std::uint8_t>{0x0A, 0x0B}), jvm_.bytes(r.asRef<jbyteArray>()));
}

TEST_F(PcscCallsAbi, GetStatusChangeFillsThePlatformsStructure) {
  setBytes("out.readers", {'R', '0', 0, 'R', '1', 0, 0});
  const char states[] = "R0=30022\nR1=10010";
  setBytes("out.readerStates", std::vector<std::uint8_t>(states, states + sizeof states - 1));
  jobjectArray readers = jvm_.newObjectArray(
      "java/lang/String", {jvm_.newString(std::string("R0")), jvm_.newString(std::string("R1"))});
  jintArray events = jvm_.newIntArray({0, 0});
  jobjectArray atrs = jvm_.newObjectArray("[B", {nullptr, nullptr});
  const Result r = call("getStatusChange", 36,
                        {int64(kHandleFromJava), int32(1000), ref(readers), ref(jvm_.newIntArray({0x10022, 0x10010})),
                         ref(events), ref(atrs)});
  expectNothingPending("getStatusChange");
  EXPECT_EQ(1u, r.raw & 0xFF) << "true";
  expectHandleReceived(get("in.context"), "in.context");
  EXPECT_EQ(1000, get("in.timeout"));
  EXPECT_EQ(2, get("in.readerCount"));
  EXPECT_EQ(kReaderStateSize, get("in.stateSize"));
  EXPECT_EQ((std::vector<jint>{0x30022 | 2, 0x10010}), jvm_.ints(events)) << "R1 unchanged";
  EXPECT_EQ(getBytes("out.atr"), jvm_.bytes(static_cast<jbyteArray>(jvm_.objects(atrs)[0])));
}

// --- The CT-API bridge, with the full fake CT-API library in a slot of its own.
class CtApiAbi : public BridgeAbi {
 protected:
  CtApiAbi() : BridgeAbi(NATIVE_ABI_CTAPI_BRIDGE, "talvoric_smartcard_ctapi_CtApi") {}

  void SetUp() override {
    BridgeAbi::SetUp();
    const std::string fakePath = hostPath(NATIVE_ABI_FAKE_CTAPI);
    void* fake = openLibrary(fakePath);
    ASSERT_NE(nullptr, fake) << "cannot load " << fakePath;
    set_ = symbolAs<decltype(&fake_ctapi_set)>(fake, "fake_ctapi_set");
    get_ = symbolAs<decltype(&fake_ctapi_get)>(fake, "fake_ctapi_get");
    setBytes_ = symbolAs<decltype(&fake_ctapi_set_bytes)>(fake, "fake_ctapi_set_bytes");
    getBytes_ = symbolAs<decltype(&fake_ctapi_get_bytes)>(fake, "fake_ctapi_get_bytes");
    auto reset = symbolAs<decltype(&fake_ctapi_reset)>(fake, "fake_ctapi_reset");
    ASSERT_TRUE(set_ && get_ && setBytes_ && getBytes_ && reset);
    reset();
    slot_ = call("initLib", 12, {ref(jvm_.newString(fakePath))}).asInt();
    expectNothingPending("initLib");
    ASSERT_EQ(0, slot_);  // a fresh process: the lowest slot
  }

  void TearDown() override {
    if (slot_ < 0) return;
    freshJvm();
    call("unloadLib", 12, {int32(slot_)});
    expectNothingPending("unloadLib");
  }

  void set(const char* key, std::int64_t value) { ASSERT_EQ(0, set_(key, value)) << key; }
  std::int64_t get(const char* key) { return get_(key); }
  std::vector<std::uint8_t> getBytes(const char* key) {
    std::vector<std::uint8_t> bytes(4096);
    const std::int32_t n = getBytes_(key, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
  }

  jint slot_ = -1;
  decltype(&fake_ctapi_set) set_ = nullptr;
  decltype(&fake_ctapi_get) get_ = nullptr;
  decltype(&fake_ctapi_set_bytes) setBytes_ = nullptr;
  decltype(&fake_ctapi_get_bytes) getBytes_ = nullptr;
};

TEST_F(CtApiAbi, InitPassesTheLow16BitsAndWidensTheResult) {
  set("rv.CT_init", -11);
  const Result r = call("init", 20, {int32(slot_), int32(0x12340001), int32(0x56780002)});
  expectNothingPending("init");
  EXPECT_EQ(-11, r.asInt());
  EXPECT_EQ(1, get("in.ctn"));
  EXPECT_EQ(2, get("in.pn"));
}

TEST_F(CtApiAbi, DataTakesEightArgumentsAndFillsTheResponse) {
  const std::uint8_t answer[] = {0x90, 0x00};
  ASSERT_EQ(0, setBytes_("out.response", answer, 2));
  const std::vector<std::uint8_t> command{0x20, 0x12, 0x01, 0x00};
  jbyteArray response = jvm_.newByteArray(std::vector<std::uint8_t>(8, 0xEE));
  const Result r = call("data", 40,
                        {int32(slot_), int32(0x10001), int32(0x301), int32(0x202), int32(0x70000004),
                         ref(jvm_.newByteArray(command)), int32(100), ref(response)});
  expectNothingPending("data");
  EXPECT_EQ(2, r.asInt());
  EXPECT_EQ(1, get("in.ctn"));
  EXPECT_EQ(0x01, get("in.dad"));
  EXPECT_EQ(0x02, get("in.sad"));
  EXPECT_EQ(4, get("in.lenc"));
  EXPECT_EQ(command, getBytes("in.command"));
  EXPECT_EQ((std::vector<std::uint8_t>{0x90, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}), jvm_.bytes(response));
}

TEST_F(CtApiAbi, CloseCallsCtClose) {
  set("rv.CT_close", 0);
  const Result r = call("close", 16, {int32(slot_), int32(0x70003)});
  expectNothingPending("close");
  EXPECT_EQ(0, r.asInt());
  EXPECT_EQ(3, get("in.ctn"));
  EXPECT_EQ(1, get("calls.CT_close"));
}

TEST_F(CtApiAbi, ABadIndexRaisesALinkErrorAcrossTheCall) {
  const Result r = call("init", 20, {int32(50), int32(1), int32(1)});
  EXPECT_EQ(-1, r.asInt());
  expectPending("java/lang/UnsatisfiedLinkError", "libParamIndex too large in CT_init");
  EXPECT_EQ(0, get("calls.total"));
}

}  // namespace
