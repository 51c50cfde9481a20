# Linux arm64 (aarch64) on an x86-64 Debian host: clang for aarch64 with lld and Debian's cross
# libraries under /usr/aarch64-linux-gnu (the GNU cross compiler package would remove the i386
# build's multilib packages). The JNI headers are the host JDK's Linux ones, which are the arm64
# JDK's too; pcsc-lite's header is the host's. Test programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_ASM_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
# clang links libm into every C++ program and library; only what is used is recorded.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld -Wl,--as-needed")
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)

# Libraries and packages from the cross root only: the host's x86-64 libgtest (and its CMake
# package) must not be taken, the test suite builds GoogleTest from its sources for aarch64.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_DISABLE_FIND_PACKAGE_GTest TRUE)

# Test programs run on the arm64 multiarch runtime (libc6:arm64, libstdc++6:arm64), the one the
# arm64 JVM runs on. Not qemu's -L with the cross root: a process forked under it hangs there.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
