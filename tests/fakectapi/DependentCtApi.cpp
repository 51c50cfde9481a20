// Windows only: a CT-API DLL that imports a DLL of its own from beside it, as vendors ship
// theirs. CT_init answers what the DLL beside it says, so that an answer shows which one it
// reached; CT_data and CT_close are there to be bound.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

extern "C" __declspec(dllimport) std::int8_t ctapi_dependency_answer();

extern "C" {
__declspec(dllexport) std::int8_t WINAPI CT_init(std::uint16_t, std::uint16_t) { return ctapi_dependency_answer(); }
__declspec(dllexport) std::int8_t WINAPI CT_data(std::uint16_t, std::uint8_t*, std::uint8_t*, std::uint16_t,
                                                 std::uint8_t*, std::uint16_t*, std::uint8_t*) {
  return -1;
}
__declspec(dllexport) std::int8_t WINAPI CT_close(std::uint16_t) { return 0; }
}
