// The DLL that DependentCtApi.cpp imports, found only in their shared folder.
#include <cstdint>

extern "C" __declspec(dllexport) std::int8_t ctapi_dependency_answer() { return 42; }
