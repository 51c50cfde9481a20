# JNI declarations come from one named JDK's headers; the bridges link against no JVM library.
# On Windows targets the JDK's Linux jni_md.h is replaced by the project's own (include/win32).
set(TALVORIC_JDK "/usr/lib/jvm/java-17-openjdk-amd64" CACHE PATH "JDK whose include/jni.h the bridges are built with")
if(NOT EXISTS "${TALVORIC_JDK}/include/jni.h")
  message(FATAL_ERROR "no jni.h under ${TALVORIC_JDK}/include; set TALVORIC_JDK to a JDK")
endif()

add_library(jni_headers INTERFACE)
if(WIN32)
  target_include_directories(jni_headers INTERFACE
    "${TALVORIC_JDK}/include" "${PROJECT_SOURCE_DIR}/include/win32")
else()
  target_include_directories(jni_headers INTERFACE
    "${TALVORIC_JDK}/include" "${TALVORIC_JDK}/include/linux")
endif()
