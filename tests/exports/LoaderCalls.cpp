// A library that makes the loader calls, for the version-need check's own test: built once
// as a plain link would leave it (the calls at glibc 2.34's versions) and once with the old
// versions bound but without libdl.so.2. check-exports.sh must refuse both.
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) void* fixture_open(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY);
  void* symbol = handle != nullptr ? dlsym(handle, "fixture_open") : nullptr;
  if (handle != nullptr) dlclose(handle);
  return symbol;
}
