// A CT-API program for setuid-test.sh, which makes a copy of it setuid or setgid root: prints
// the user and group it runs as, then opens terminal 1 through the libctpcsc.so beside it
// (found through /proc/self/exe, not through anything its caller controls) and prints
// CT_init's result.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ctapi_platform.h"

int main() {
  std::printf("stand-in euid %u egid %u\n", static_cast<unsigned>(geteuid()), static_cast<unsigned>(getegid()));
  std::fflush(stdout);

  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return 2;
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  const char library[] = "libctpcsc.so";
  if (slash == nullptr || static_cast<std::size_t>(slash + 1 - path) + sizeof library > sizeof path) return 2;
  std::memcpy(slash + 1, library, sizeof library);

  void* ctpcsc = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (ctpcsc == nullptr) {
    std::printf("cannot load %s: %s\n", path, dlerror());
    return 2;
  }
  auto init = reinterpret_cast<ctapi_platform::CtInitFn>(dlsym(ctpcsc, "CT_init"));
  auto close = reinterpret_cast<ctapi_platform::CtCloseFn>(dlsym(ctpcsc, "CT_close"));
  if (init == nullptr || close == nullptr) return 2;
  const int result = init(1, 1);
  std::printf("CT_init %d\n", result);
  if (result == 0) close(1);
  return 0;
}
