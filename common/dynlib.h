// The platform's dynamic loader behind a few calls, so that the bridges read the same on
// every platform. Windows uses the ANSI loader functions: the path bytes go to them as the
// JVM hands them out (modified UTF-8), unconverted.
#pragma once

#include <cstddef>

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

// A path from a drive's root (C:\dir, C:/dir) or a UNC or device path (\\server\share,
// \\?\C:\dir): not relative to the current directory or drive.
inline bool fullyQualified(const char* path) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  return (letter && path[1] == ':' && separator(path[2])) || (separator(path[0]) && separator(path[1]));
}

// As load(), for a library its user installed where they chose (a vendor's CT-API DLL among
// the DLLs it needs): a fully qualified path is loaded so that the DLLs it imports are looked
// for in its own folder first (LOAD_WITH_ALTERED_SEARCH_PATH). The loader takes only the
// backslash as the separator there, so the path goes to it with each '/' made one; a path
// longer than any Windows path cannot be loaded. A name or a relative path is loaded
// exactly as load() does.
inline Handle loadWithDependenciesBeside(const char* path) {
  if (!fullyQualified(path)) return LoadLibraryA(path);
  char native[32768];
  std::size_t i = 0;
  for (; path[i] != '\0'; ++i) {
    if (i + 1 == sizeof native) return nullptr;
    native[i] = path[i] == '/' ? '\\' : path[i];
  }
  native[i] = '\0';
  return LoadLibraryExA(native, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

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

// dlopen finds a library's own dependencies by their rules (its RUNPATH, the system's
// paths) wherever the library lies.
inline Handle loadWithDependenciesBeside(const char* path) { return load(path); }

// dlopen's handle serves for the lookups as well.
inline Handle moduleOf(const char* /*path*/, Handle loaded) { return loaded; }

inline void* symbol(Handle module, const char* name) { return dlsym(module, name); }

inline bool unload(Handle handle) { return handle != nullptr && dlclose(handle) == 0; }
#endif

}  // namespace dynlib
