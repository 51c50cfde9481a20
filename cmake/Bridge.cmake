# talvoric_add_bridge(<target> OUTPUT_NAME <name> SOURCES <files...>)
#
# A bridge is a shared library that a JVM loads: no C++ exceptions or RTTI, hidden visibility,
# only the Java_ natives exported, and nothing needed at run time beyond the platform.
set(TALVORIC_BRIDGE_EXPORTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/jni-exports.map")

function(talvoric_add_bridge target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_OUTPUT_NAME}
    PREFIX "${CMAKE_SHARED_LIBRARY_PREFIX}"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -Wall -Wextra -Werror)
  target_link_libraries(${target} PRIVATE jni_headers bridge_common)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
    target_link_options(${target} PRIVATE -static-libgcc -static-libstdc++ -static)
  else()
    target_link_options(${target} PRIVATE
      -static-libgcc -static-libstdc++
      "-Wl,--version-script=${TALVORIC_BRIDGE_EXPORTS_SCRIPT}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${TALVORIC_BRIDGE_EXPORTS_SCRIPT}")
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION . RUNTIME DESTINATION .)
endfunction()
