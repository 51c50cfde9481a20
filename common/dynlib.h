// The platform's dynamic loader behind four calls, so that the bridges read the same on
// every platform. Windows uses the ANSI loader functions: the path bytes go to them as the
// JVM hands them out (modified UTF-8), unconverted.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace dynlib {

#if defined(_WIN32)
using Handle = HMODULE;

// Takes a loader reference; null when the library cannot be loaded.
inline Handle load(const char* path) { return LoadLibraryA(path); }

// The handle the symbols are looked up in: the module the loader now knows under that path.
inline Handle moduleOf(const char* path, Handle /*loaded*/) { return GetModuleHandleA(path); }

inline void* symbol(Handle module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

// Gives one loader reference back; false when it could not be given back.
inline bool unload(Handle handle) { return FreeLibrary(handle) != 0; }
#else
using Handle = void*;

inline Handle load(const char* path) { return dlopen(path, RTLD_LAZY | RTLD_LOCAL); }

// dlopen's handle serves for the lookups as well.
inline Handle moduleOf(const char* /*path*/, Handle loaded) { return loaded; }

inline void* symbol(Handle module, const char* name) { return dlsym(module, name); }

inline bool unload(Handle handle) { return handle != nullptr && dlclose(handle) == 0; }
#endif

}  // namespace dynlib
