// Which PC/SC library ctpcsc loads on Windows, in a program of its own whose directory holds a
// planted winscard.dll: a copy of the fake PC/SC library, whose SCardEstablishContext succeeds
// and lists a reader, so that CT_init opens a terminal through it. Whether a terminal was
// opened through a given file is told by the loader, while the terminal is open. The program
// runs as Wine starts it, with an elevated token.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

#include "ctapi_platform.h"
#include "dynlib.h"

namespace {

constexpr std::int8_t OK = 0;
constexpr const char* kVariable = "TALVORIC_CTPCSC_PCSC_LIBRARY";

struct Library {
  ctapi_platform::CtInitFn init = nullptr;
  ctapi_platform::CtCloseFn close = nullptr;

  Library() {
    dynlib::Handle module = dynlib::load(CTPCSC_TEST_LIBRARY);
    if (module == nullptr) return;
    init = reinterpret_cast<ctapi_platform::CtInitFn>(dynlib::symbol(module, "CT_init"));
    close = reinterpret_cast<ctapi_platform::CtCloseFn>(dynlib::symbol(module, "CT_close"));
  }
};

Library& ctpcsc() {
  static Library library;
  return library;
}

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return read && elevation.TokenIsElevated;
}

// A path with the loader's own separator, as it names the modules it holds.
std::string backslashed(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Whether CT_init opened terminal 1 through the library at that path. A fake's CT_init
// succeeds, so a failed one did not reach it; after a successful one the loader is asked while
// the terminal is open, since ctpcsc gives its PC/SC library back when the last one closes.
bool openedThrough(const std::string& library) {
  if (ctpcsc().init(1, 1) != OK) return false;
  const bool through = GetModuleHandleA(backslashed(library).c_str()) != nullptr;
  ctpcsc().close(1);
  return through;
}

class CtPcscLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, ctpcsc().init) << "cannot load " << CTPCSC_TEST_LIBRARY;
    ASSERT_NE(nullptr, ctpcsc().close);
    char self[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameA(nullptr, self, MAX_PATH));
    planted_ = self;
    planted_.replace(planted_.find_last_of('\\') + 1, std::string::npos, "winscard.dll");
    ASSERT_TRUE(std::ifstream(planted_).good()) << "no winscard.dll planted beside the program: " << planted_;
  }
  void TearDown() override { SetEnvironmentVariableA(kVariable, nullptr); }

  std::string planted_;
};

TEST_F(CtPcscLoading, SystemWinscardWhenTheVariableIsUnset) {
  SetEnvironmentVariableA(kVariable, nullptr);
  EXPECT_FALSE(openedThrough(planted_)) << "the winscard.dll beside the program was loaded";
}

TEST_F(CtPcscLoading, VariableIgnoredWhenElevated) {
  if (!elevated()) GTEST_SKIP() << "the process is not elevated";
  SetEnvironmentVariableA(kVariable, CTPCSC_TEST_FAKE_OTHER);
  EXPECT_FALSE(openedThrough(CTPCSC_TEST_FAKE_OTHER)) << "the library the variable names was loaded";
  EXPECT_FALSE(openedThrough(planted_)) << "the winscard.dll beside the program was loaded";
}

}  // namespace
