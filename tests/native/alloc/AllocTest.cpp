// Heap allocations of the bridges' own code in the exchange paths: none in transmit, control,
// status and CT-API data, exactly two in a reader list, and every block given back, on the
// success paths and on the failures that leave a path early. The allocator calls counted are
// the bridge objects' own (renamed to the probe at build time); the fake JNI environment and
// the fake libraries allocate through the C library directly and never count.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "AllocProbe.h"
#include "FakeJni.h"

extern "C" {
// The bridge's JNI entry points, declared here by hand so that the test can call them as plain
// functions with a fake JNIEnv. The signatures must match the bridge, since C linkage does not
// check the parameters.
void Java_talvoric_smartcard_pcsc_Pcsc_initLib(JNIEnv*, jclass, jstring);
jstring Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(JNIEnv*, jclass, jlong);
jbyteArray Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(JNIEnv*, jclass, jlong, jlong, jbyteArray);
jbyteArray Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(JNIEnv*, jclass, jlong, jlong, jbyteArray);
jbyteArray Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(JNIEnv*, jclass, jlong, jlongArray, jlongArray);
#ifdef ALLOC_HAVE_CTAPI
jint Java_talvoric_smartcard_ctapi_CtApi_initLib(JNIEnv*, jclass, jstring);
jint Java_talvoric_smartcard_ctapi_CtApi_data(JNIEnv*, jclass, jint, jint, jint, jint, jint, jbyteArray, jint,
                                              jbyteArray);
#endif
}

namespace {

constexpr jlong kCard = 0x5678;
constexpr jlong kContext = 0x1234;
constexpr jlong kT1 = 2;
// Held as a positive 64-bit value, because the fake's control interface takes int64 and a 32-bit
// signed constant would be negative.
constexpr std::int64_t kRemovedCard = 0x80100069;
constexpr jint kResponseArrayLength = 258;

// The control functions of a fake library, from the same file the bridge loads.
template <typename Set>
struct FakeControl {
  void* module = nullptr;
  Set set = nullptr;
  void (*reset)() = nullptr;

  // A failed load or lookup leaves null pointers behind instead of reporting anything; the test
  // finds out through ok().
  FakeControl(const char* path, const char* setName, const char* resetName) {
    module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    set = reinterpret_cast<Set>(dlsym(module, setName));
    reset = reinterpret_cast<void (*)()>(dlsym(module, resetName));
  }
  // A copy would close the same module twice.
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;
  ~FakeControl() {
    if (module != nullptr) dlclose(module);
  }
  bool ok() const { return set != nullptr && reset != nullptr; }
};
using PcscControl = FakeControl<int (*)(const char*, std::int64_t)>;
using CtApiControl = FakeControl<int (*)(const char*, std::int64_t)>;

// What a case's steps may use. The slot stays -1 in a build without the CT-API bridge.
struct Env {
  fakejni::Jvm& jvm;
  JNIEnv* env;
  PcscControl& pcsc;
  jint ctapiSlot;
#ifdef ALLOC_HAVE_CTAPI
  CtApiControl& ctapi;
#endif
};

// One row of the table: setUp prepares a failure or nothing, call runs one native, and the counts
// are what the probe must have seen in between. A malloc that was made to fail counts in mallocs
// but has no matching free.
struct Case {
  const char* name;
  std::function<void(Env&)> setUp;  // runs before the probe is armed
  std::function<void(Env&)> call;   // runs armed
  int mallocs;
  int frees;
  bool pendingAfter;  // the call is expected to leave an exception pending
};

// The command array is created while the probe is armed, yet it does not count, because the fake
// JNI environment does not allocate through the probe.
void transmit(Env& e) {
  jbyteArray command = e.jvm.newByteArray({0x00, 0x84, 0x00, 0x00, 0x08});
  Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(e.env, nullptr, kCard, kT1, command);
}

void control(Env& e) {
  jbyteArray command = e.jvm.newByteArray({0x01, 0x02, 0x03});
  Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(e.env, nullptr, kCard, 0x42000C00, command);
}

void status(Env& e) {
  Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(e.env, nullptr, kCard, e.jvm.newLongArray(1), e.jvm.newLongArray(1));
}

void listReaders(Env& e) { Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(e.env, nullptr, kContext); }

// The assertion only leaves this helper; the case itself goes on, though the test is already
// marked as failed.
void script(Env& e, const char* key, std::int64_t value) { ASSERT_EQ(0, e.pcsc.set(key, value)) << key; }

// Shown by name when a case fails.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  auto none = [](Env&) {};
  // The reader list rows follow its two buffers in order. A failing query leaves before the first
  // (0 mallocs, 0 frees), a failing fill has one to give back (1, 1), a null first buffer gives 1
  // and 0, a null second gives 2 and 1, and a failing result string comes after both (2, 2).
  std::vector<Case> list = {
      {"TransmitAnswered", none, transmit, 0, 0, false},
      {"TransmitFails", [](Env& e) { script(e, "rv.SCardTransmit", kRemovedCard); }, transmit, 0, 0, true},
      {"TransmitResultArrayFails", [](Env& e) { e.jvm.failNth(fakejni::Fn::NewByteArray, 1); }, transmit, 0, 0, true},
      {"ControlAnswered", none, control, 0, 0, false},
      {"ControlFails", [](Env& e) { script(e, "rv.SCardControl", kRemovedCard); }, control, 0, 0, true},
      {"StatusAnswered", none, status, 0, 0, false},
      {"StatusFails", [](Env& e) { script(e, "rv.SCardStatus", kRemovedCard); }, status, 0, 0, true},
      {"ListReadersAnswered", none, listReaders, 2, 2, false},
      {"ListReadersQueryFails", [](Env& e) { script(e, "rv.SCardListReaders.query", 0x8010002E); }, listReaders, 0,
       0, true},
      {"ListReadersFillFails", [](Env& e) { script(e, "rv.SCardListReaders.fill", kRemovedCard); }, listReaders, 1, 1,
       true},
      {"ListReadersFirstBufferFails", [](Env&) { alloc_probe::failNthMalloc(1); }, listReaders, 1, 0, true},
      {"ListReadersSecondBufferFails", [](Env&) { alloc_probe::failNthMalloc(2); }, listReaders, 2, 1, true},
      {"ListReadersStringFails", [](Env& e) { e.jvm.failNth(fakejni::Fn::NewString, 1); }, listReaders, 2, 2, true},
  };
#ifdef ALLOC_HAVE_CTAPI
  auto data = [](Env& e) {
    jbyteArray command = e.jvm.newByteArray({0x00, 0x84, 0x00, 0x00, 0x08});
    jbyteArray response = e.jvm.newByteArray(std::vector<std::uint8_t>(kResponseArrayLength));
    Java_talvoric_smartcard_ctapi_CtApi_data(e.env, nullptr, e.ctapiSlot, 1, 0, 2, 5, command, kResponseArrayLength,
                                             response);
  };
  list.push_back({"CtDataAnswered", none, data, 0, 0, false});
  // No exception is expected here: a CT-API failure comes back as the native's return value,
  // unlike the PC/SC failures above.
  list.push_back({"CtDataFails", [](Env& e) { ASSERT_EQ(0, e.ctapi.set("rv.CT_data", -10)); }, data, 0, 0, false});
#endif
  return list;
}

class BridgeAllocations : public ::testing::TestWithParam<Case> {
 protected:
  // The control libraries are opened once for all rows; each test resets their scripts and records
  // instead of loading them again.
  static void SetUpTestSuite() {
    pcsc_ = new PcscControl(ALLOC_FAKE_PCSC, "fake_pcsc_set", "fake_pcsc_reset");
#ifdef ALLOC_HAVE_CTAPI
    ctapi_ = new CtApiControl(ALLOC_FAKE_CTAPI, "fake_ctapi_set", "fake_ctapi_reset");
#endif
  }
  static void TearDownTestSuite() {
    delete pcsc_;
#ifdef ALLOC_HAVE_CTAPI
    delete ctapi_;
#endif
  }

  static PcscControl* pcsc_;
#ifdef ALLOC_HAVE_CTAPI
  static CtApiControl* ctapi_;
#endif
};
PcscControl* BridgeAllocations::pcsc_ = nullptr;
#ifdef ALLOC_HAVE_CTAPI
CtApiControl* BridgeAllocations::ctapi_ = nullptr;
#endif

// Runs one row: load the bridge's libraries, prepare, arm, call, disarm, then compare. Loading
// comes before arming so that whatever initLib allocates stays out of the counts.
TEST_P(BridgeAllocations, CountsTheBridgesOwnBlocks) {
  const Case& c = GetParam();
  ASSERT_TRUE(pcsc_->ok()) << dlerror();
  // Clears the answers scripted by the previous row, which would otherwise carry over in the
  // shared library.
  pcsc_->reset();
  fakejni::Jvm jvm;
  JNIEnv* env = jvm.env();
  Java_talvoric_smartcard_pcsc_Pcsc_initLib(env, nullptr, jvm.newString(std::string(ALLOC_FAKE_PCSC)));
  ASSERT_EQ(nullptr, jvm.pendingException()) << jvm.pendingException()->message;
  jint slot = -1;
#ifdef ALLOC_HAVE_CTAPI
  ASSERT_TRUE(ctapi_->ok()) << dlerror();
  ctapi_->reset();
  slot = Java_talvoric_smartcard_ctapi_CtApi_initLib(env, nullptr, jvm.newString(std::string(ALLOC_FAKE_CTAPI)));
  ASSERT_GE(slot, 0);
  Env e{jvm, env, *pcsc_, slot, *ctapi_};
#else
  Env e{jvm, env, *pcsc_, slot};
#endif

  // Must come before arm(): a failure set with failNthMalloc survives arming, and anything the
  // preparation allocates is not counted.
  c.setUp(e);
  alloc_probe::arm();
  c.call(e);
  // Disarmed before the first expectation, so the counts are a finished copy and the scripted
  // malloc failure cannot reach later code.
  const alloc_probe::Counts n = alloc_probe::disarm();

  EXPECT_EQ(c.mallocs, n.mallocs);
  EXPECT_EQ(c.frees, n.frees);
  // Checked besides the frees, because a block could leak while another call raises the free count
  // to the expected number.
  EXPECT_EQ(0, n.live) << "blocks not given back";
  EXPECT_EQ(0, n.callocs);
  EXPECT_EQ(0, n.reallocs);
  EXPECT_EQ(0, n.foreignFrees);
  EXPECT_EQ(c.pendingAfter, jvm.pendingException() != nullptr);
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
  // A borrowed array or string is not a probed block, so the fake JVM has to report these leaks
  // itself.
  EXPECT_EQ(0u, jvm.outstandingBorrows());
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(ExchangePaths, BridgeAllocations, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The undefined symbols of an object file, as nm lists them.
std::set<std::string> undefinedSymbols(const char* object) {
  std::set<std::string> symbols;
  const std::string command = std::string(ALLOC_NM) + " -u --format=just-symbols '" + object + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string symbol(line);
    while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == '\r')) symbol.pop_back();
    symbols.insert(symbol);
  }
  EXPECT_EQ(0, pclose(pipe)) << command;
  return symbols;
}

// Counting malloc and free is only the whole story if the bridge asks the heap for nothing
// in any other way.
void expectOnlyProbedAllocators(const char* object, bool usesHeap) {
  static const char* const kOtherAllocators[] = {
      "malloc", "free", "calloc", "realloc", "reallocarray", "strdup", "strndup", "aligned_alloc",
      "posix_memalign", "memalign", "valloc", "pvalloc", "asprintf", "vasprintf", "__cxa_allocate_exception"};
  const std::set<std::string> symbols = undefinedSymbols(object);
  // With an empty list every "does not reference" check below would pass without having looked at
  // anything.
  ASSERT_FALSE(symbols.empty()) << "nm listed nothing for " << object;
  for (const char* name : kOtherAllocators) EXPECT_EQ(0u, symbols.count(name)) << object << " references " << name;
  // The mangled names vary with the size type and extra parameters, so the prefix is compared
  // instead of the whole name.
  for (const std::string& symbol : symbols) {
    // operator new and new[] in every form: _Znwm, _Znam, _ZnwmRKSt9nothrow_t, _ZnwmSt11align_val_t, ...
    EXPECT_FALSE(symbol.rfind("_Znw", 0) == 0 || symbol.rfind("_Zna", 0) == 0) << object << " references " << symbol;
  }
  // The set holds a name at most once, so the count is 1 or 0. Requiring 1 for a bridge that uses
  // the heap proves that the renaming took effect.
  EXPECT_EQ(usesHeap ? 1u : 0u, symbols.count("bridge_probe_malloc")) << object;
  EXPECT_EQ(usesHeap ? 1u : 0u, symbols.count("bridge_probe_free")) << object;
}

TEST(BridgeObjects, PcscBridgeUsesOnlyMallocAndFree) { expectOnlyProbedAllocators(ALLOC_PCSC_OBJECT, true); }

#ifdef ALLOC_HAVE_CTAPI
TEST(BridgeObjects, CtApiBridgeUsesNoHeap) { expectOnlyProbedAllocators(ALLOC_CTAPI_OBJECT, false); }
#endif

}  // namespace
