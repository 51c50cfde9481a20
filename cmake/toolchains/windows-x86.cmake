# Windows x86 with MinGW-w64; tests run under Wine.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(TALVORIC_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-common.cmake)
