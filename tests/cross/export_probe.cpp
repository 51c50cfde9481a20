// Loads a bridge DLL as a JVM does and resolves, through the loader, every name the JVM
// looks a native up by. Shows what an export table cannot: that the DLL loads at all (its
// imports resolve, its static runtime starts) on this architecture.
//
//   export_probe <dll> <export name>...
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: export_probe <dll> <export name>...\n");
    return 2;
  }
  HMODULE module = LoadLibraryA(argv[1]);
  if (module == nullptr) {
    std::printf("cannot load %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  int missing = 0;
  for (int i = 2; i < argc; ++i) {
    if (GetProcAddress(module, argv[i]) == nullptr) {
      std::printf("not exported: %s\n", argv[i]);
      ++missing;
    }
  }
  FreeLibrary(module);
  std::printf("%s: %d of %d names resolved\n", argv[1], argc - 2 - missing, argc - 2);
  return missing == 0 ? 0 : 1;
}
