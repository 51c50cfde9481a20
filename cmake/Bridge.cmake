# talvoric_add_bridge(<target> OUTPUT_NAME <name> JNI_CLASS <mangled class>
#                     NATIVES <name>:<x86 argument bytes>... [<mangled class> <name>:<bytes>...]...
#                     SOURCES <files...>)
#
# A bridge is a shared library that a JVM loads: no C++ exceptions or RTTI, hidden visibility,
# only the Java_ natives exported, and nothing needed at run time beyond the platform.
#
# JNI_CLASS is the class name as JNI mangles it (talvoric_smartcard_pcsc_Pcsc), NATIVES the
# natives this build exports, each with the bytes its arguments take on the x86 stack:
# 4 x (2 + Java argument slots), the 2 for JNIEnv* and jclass, a jlong taking two slots. A
# library holding the natives of more than one class names each further class in NATIVES
# (an item without a colon), before that class's natives. Windows x86 exports exactly
# _Java_<class>_<name>@<bytes>, the first name a 32-bit JVM looks up; the .def file that
# names them is generated from this list, and a wrong count fails the link. The list is kept
# on the target as TALVORIC_NATIVES.
set(TALVORIC_BRIDGE_EXPORTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/jni-exports.map")

# talvoric_bridge_compile_settings(<target>)
#
# How a bridge's sources are compiled; also for the tests that compile a bridge's source into
# a program of their own, so that they exercise the code as it ships.
function(talvoric_bridge_compile_settings target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -Wall -Wextra -Werror)
  # clang (the arm64 build) reports the attribute buffer's size, a constant that only the
  # Windows builds' SCardGetAttrib uses, as unused in the Linux builds.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:Clang>:-Wno-unused-const-variable>)
  # Hot loops (the reader list's widening) start on a fetch block of their own, instead of
  # wherever the code before them happens to end.
  target_compile_options(${target} PRIVATE -falign-loops=32)
  set_target_properties(${target} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE jni_headers bridge_common)
endfunction()

function(talvoric_add_bridge target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;JNI_CLASS" "SOURCES;NATIVES" ${ARGN})
  if(NOT ARG_JNI_CLASS OR NOT ARG_NATIVES)
    # Only Windows x86 cannot export without the list.
    if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      message(FATAL_ERROR "talvoric_add_bridge(${target}): JNI_CLASS and NATIVES are required")
    endif()
    message(AUTHOR_WARNING "talvoric_add_bridge(${target}): pass JNI_CLASS and NATIVES")
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    PREFIX "${CMAKE_SHARED_LIBRARY_PREFIX}"
    TALVORIC_JNI_CLASS ${ARG_JNI_CLASS}
    TALVORIC_NATIVES "${ARG_NATIVES}")
  talvoric_bridge_compile_settings(${target})
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      # dllexport would add the undecorated name@N as well: the .def file alone names them.
      set(def_lines "EXPORTS\n")
      set(jni_class ${ARG_JNI_CLASS})
      foreach(native IN LISTS ARG_NATIVES)
        if(native MATCHES "^[A-Za-z0-9_]+$")
          set(jni_class ${native})
          continue()
        endif()
        if(NOT native MATCHES "^([A-Za-z0-9_]+):([0-9]+)$")
          message(FATAL_ERROR "talvoric_add_bridge(${target}): '${native}' is not <name>:<bytes> or a class")
        endif()
        set(symbol "Java_${jni_class}_${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
        string(APPEND def_lines "  _${symbol} = ${symbol}\n")
      endforeach()
      set(def_file "${CMAKE_CURRENT_BINARY_DIR}/${target}-exports.def")
      file(CONFIGURE OUTPUT "${def_file}" CONTENT "${def_lines}" @ONLY)
      target_sources(${target} PRIVATE "${def_file}")
      target_compile_definitions(${target} PRIVATE "JNIEXPORT=")
    endif()
  else()
    target_link_options(${target} PRIVATE
      -static-libgcc -static-libstdc++
      "-Wl,--version-script=${TALVORIC_BRIDGE_EXPORTS_SCRIPT}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${TALVORIC_BRIDGE_EXPORTS_SCRIPT}")
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  # The import library of a Windows build is no deliverable.
  install(TARGETS ${target}
    LIBRARY DESTINATION .
    RUNTIME DESTINATION .
    ARCHIVE DESTINATION lib COMPONENT import_libraries EXCLUDE_FROM_ALL)
endfunction()
