// The counting PC/SC library in front of the fake one: each call reaches the fake with its
// arguments, its result and outputs come back unchanged, and the log gets one line for the
// call entered and one for its return. The build without the optional calls lacks exactly those.

#include <dlfcn.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <winscard.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_pcsc_control.h"

namespace {

template <typename F>
F* entry(void* library, const char* name) {
  return reinterpret_cast<F*>(dlsym(library, name));
}

void* counting = nullptr;
void* withoutWait = nullptr;

// The fake's controls, from the copy the counting library loaded: the test does not link the
// fake, whose PC/SC symbols would otherwise stand in the program's scope beside the counting
// library's own.
struct Fake {
  decltype(&fake_pcsc_set) set;
  decltype(&fake_pcsc_get) get;
  decltype(&fake_pcsc_set_bytes) setBytes;
  decltype(&fake_pcsc_get_bytes) getBytes;
  decltype(&fake_pcsc_reset) reset;
} fake{};

// The log of this process: ctest runs each case in a process of its own, at the same time.
const std::string& logPath() {
  static const std::string path = std::string(PCSCCOUNT_TEST_LOG) + "." + std::to_string(getpid());
  return path;
}

// The log's lines from the given byte offset on.
std::vector<std::string> logLinesFrom(std::streamoff offset) {
  std::ifstream in(logPath(), std::ios::binary);
  in.seekg(offset);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::streamoff logSize() {
  std::ifstream in(logPath(), std::ios::binary | std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// "<ns> > name" or "<ns> < name rv" without the time.
std::string withoutTime(const std::string& line) {
  const size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

class PcscCount : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library reads its environment when it is loaded.
    std::remove(logPath().c_str());
    setenv("TALVORIC_PCSCCOUNT_LIBRARY", PCSCCOUNT_TEST_FAKE, 1);
    setenv("TALVORIC_PCSCCOUNT_LOG", logPath().c_str(), 1);
    counting = dlopen(PCSCCOUNT_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    withoutWait = dlopen(PCSCCOUNT_TEST_WITHOUT_WAIT, RTLD_NOW | RTLD_LOCAL);
    // Already loaded, by the counting library.
    void* library = dlopen(PCSCCOUNT_TEST_FAKE, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) return;
    fake.set = entry<decltype(fake_pcsc_set)>(library, "fake_pcsc_set");
    fake.get = entry<decltype(fake_pcsc_get)>(library, "fake_pcsc_get");
    fake.setBytes = entry<decltype(fake_pcsc_set_bytes)>(library, "fake_pcsc_set_bytes");
    fake.getBytes = entry<decltype(fake_pcsc_get_bytes)>(library, "fake_pcsc_get_bytes");
    fake.reset = entry<decltype(fake_pcsc_reset)>(library, "fake_pcsc_reset");
  }
  static void TearDownTestSuite() { std::remove(logPath().c_str()); }
  void SetUp() override {
    ASSERT_NE(counting, nullptr) << dlerror();
    ASSERT_NE(withoutWait, nullptr) << dlerror();
    ASSERT_TRUE(fake.set && fake.get && fake.setBytes && fake.getBytes && fake.reset)
        << "the counting library did not load the fake";
    fake.reset();
  }
};

TEST_F(PcscCount, ForwardsArgumentsResultsAndOutputsAndLogsEachCall) {
  struct Case {
    const char* function;
    LONG rv;
  };
  const Case cases[] = {
      {"SCardEstablishContext", SCARD_S_SUCCESS},
      {"SCardConnect", static_cast<LONG>(SCARD_E_NO_SMARTCARD)},
      {"SCardGetStatusChange", SCARD_S_SUCCESS},
      {"SCardTransmit", static_cast<LONG>(SCARD_W_REMOVED_CARD)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    fake.reset();
    fake.set((std::string("rv.") + c.function).c_str(), c.rv);
    const std::streamoff before = logSize();
    LONG rv = 0;
    const std::string name = c.function;
    if (name == "SCardEstablishContext") {
      fake.set("out.context", 0x4711);
      SCARDCONTEXT context = 0;
      rv = entry<decltype(SCardEstablishContext)>(counting, c.function)(SCARD_SCOPE_SYSTEM, nullptr, nullptr,
                                                                          &context);
      EXPECT_EQ(context, static_cast<SCARDCONTEXT>(0x4711));
      EXPECT_EQ(fake.get("in.scope"), SCARD_SCOPE_SYSTEM);
    } else if (name == "SCardConnect") {
      SCARDHANDLE card = 0;
      DWORD protocol = 0;
      rv = entry<decltype(SCardConnect)>(counting, c.function)(0x4711, "Reader A", SCARD_SHARE_SHARED,
                                                                 SCARD_PROTOCOL_T1, &card, &protocol);
      EXPECT_EQ(fake.get("in.context"), 0x4711);
      EXPECT_EQ(fake.get("in.shareMode"), SCARD_SHARE_SHARED);
      uint8_t reader[16] = {};
      ASSERT_EQ(fake.getBytes("in.reader", reader, sizeof reader), 8);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(reader), 8), "Reader A");
    } else if (name == "SCardGetStatusChange") {
      const char readers[] = "Reader A\0";
      fake.setBytes("out.readers", reinterpret_cast<const uint8_t*>(readers), sizeof readers);
      fake.set("out.readerState", SCARD_STATE_PRESENT | 0x30000);
      SCARD_READERSTATE state{};
      state.szReader = "Reader A";
      state.dwCurrentState = SCARD_STATE_UNAWARE;
      rv = entry<decltype(SCardGetStatusChange)>(counting, c.function)(0x4711, 1234, &state, 1);
      EXPECT_EQ(fake.get("in.timeout"), 1234);
      EXPECT_EQ(state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED),
                static_cast<DWORD>(SCARD_STATE_PRESENT | 0x30000));
    } else {
      const BYTE command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
      BYTE response[32];
      DWORD length = sizeof response;
      // The counting library's own structure, as a client linked against it would pass.
      const SCARD_IO_REQUEST* t1 = entry<const SCARD_IO_REQUEST>(counting, "g_rgSCardT1Pci");
      ASSERT_NE(t1, nullptr);
      rv = entry<decltype(SCardTransmit)>(counting, c.function)(0x5678, t1, command, sizeof command, nullptr,
                                                                  response, &length);
      EXPECT_EQ(fake.get("in.card"), 0x5678);
      EXPECT_EQ(fake.get("in.sendLen"), 5);
      EXPECT_EQ(fake.get("in.sendPciProtocol"), SCARD_PROTOCOL_T1);
    }
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(fake.get((std::string("calls.") + c.function).c_str()), 1);

    char returned[96];
    std::snprintf(returned, sizeof returned, "< %s 0x%08lX", c.function, static_cast<unsigned long>(c.rv));
    const std::vector<std::string> lines = logLinesFrom(before);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(withoutTime(lines[0]), std::string("> ") + c.function);
    EXPECT_EQ(withoutTime(lines[1]), returned);
  }
}

TEST_F(PcscCount, TheBuildWithoutWaitLacksExactlyTheOptionalCalls) {
  EXPECT_EQ(dlsym(withoutWait, "SCardGetStatusChange"), nullptr);
  EXPECT_EQ(dlsym(withoutWait, "SCardCancel"), nullptr);
  for (const char* name : {"SCardEstablishContext", "SCardListReaders", "SCardConnect", "SCardStatus",
                           "SCardTransmit", "SCardControl", "SCardDisconnect", "g_rgSCardT1Pci"}) {
    EXPECT_NE(dlsym(withoutWait, name), nullptr) << name;
  }
  fake.set("rv.SCardDisconnect", static_cast<int64_t>(SCARD_E_INVALID_HANDLE));
  EXPECT_EQ(entry<decltype(SCardDisconnect)>(withoutWait, "SCardDisconnect")(0x5678, SCARD_LEAVE_CARD),
            static_cast<LONG>(SCARD_E_INVALID_HANDLE));
  EXPECT_EQ(fake.get("calls.SCardDisconnect"), 1);
}

}  // namespace
