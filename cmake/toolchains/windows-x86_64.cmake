# Windows x86-64 with MinGW-w64; tests run under Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TALVORIC_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/windows-common.cmake)
