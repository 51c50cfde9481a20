# Linux i386 on an x86-64 Debian host: the host's gcc with -m32 (gcc-multilib), i386 libraries
# from multiarch. The JNI headers are the host JDK's Linux ones, whose jni_md.h sizes jlong
# for -m32 by itself.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_ASM_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# Libraries and packages come from the i386 multiarch directories only. The host's x86-64
# libgtest (and its CMake package) must not be taken: the test suite then builds GoogleTest
# from its sources for -m32.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(CMAKE_DISABLE_FIND_PACKAGE_GTest TRUE)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The Java suite runs on the 32-bit JVM; the host JDK's javac still compiles it.
set(TALVORIC_TEST_JAVA /usr/lib/jvm/java-17-openjdk-i386/bin/java CACHE FILEPATH "JVM the Java suite runs on")
