# For the Windows cross build (QUORVANE_PLATFORM_ONLY), where the Windows builds of the MQTT
# library, libcurl, jsoncpp and log4cxx cannot be had:
# - every library source is compiled for Windows, layer by layer as in the library itself, so
#   that a system call the platform layer does not wrap breaks the build. Their headers stand
#   in from QUORVANE_LIBRARY_HEADERS, a folder that holds only those libraries' headers (not a
#   system include folder, whose C library headers would shadow mingw-w64's). Nothing is linked.
# - the example is linked against a stand-in Quorvane.dll that exports what the public header
#   declares and nothing more, so that it builds as a Windows program and calls nothing the
#   DLL would not export. The stand-in is installed as the library is, for the packaging
#   tests; it does nothing.
# The sources are globbed, so that a file added to src/ (in any of its rooms), util/ or platform/
# is compiled too.
set(_root ${PROJECT_SOURCE_DIR})

add_library(quorvane_library_headers INTERFACE)
target_include_directories(quorvane_library_headers SYSTEM INTERFACE ${QUORVANE_LIBRARY_HEADERS})

# The platform layer's shared pieces and its Windows backends: a source of platform/ whose
# namesake is in platform/win32/ is that piece's Linux backend. Both Selvane backends are
# compiled, since either serves on Windows.
file(GLOB _platform_sources CONFIGURE_DEPENDS ${_root}/platform/*.cpp)
file(GLOB _windows_backends CONFIGURE_DEPENDS ${_root}/platform/win32/*.cpp)
foreach(_backend ${_windows_backends})
  get_filename_component(_name ${_backend} NAME)
  list(REMOVE_ITEM _platform_sources ${_root}/platform/${_name})
endforeach()
file(GLOB _util_sources CONFIGURE_DEPENDS ${_root}/util/*.cpp)
file(GLOB_RECURSE _core_sources CONFIGURE_DEPENDS ${_root}/src/*.cpp)

quorvane_add_layer(quorvane_windows_platform platform ${_platform_sources} ${_windows_backends})
target_link_libraries(quorvane_windows_platform PUBLIC quorvane_library_headers)
quorvane_add_layer(quorvane_windows_util util ${_util_sources})
target_link_libraries(quorvane_windows_util PUBLIC quorvane_windows_platform)
quorvane_add_layer(quorvane_windows_core "${QUORVANE_CORE_ROOMS}" ${_core_sources})
target_compile_definitions(quorvane_windows_core PRIVATE
  QUORVANE_BUILDING
  QUORVANE_DEFAULT_PLATFORM_URL="${QUORVANE_DEFAULT_PLATFORM_URL}"
  QUORVANE_DEFAULT_PUSH_URL="${QUORVANE_DEFAULT_PUSH_URL}")
target_include_directories(quorvane_windows_core PRIVATE ${_root}/include)
target_link_libraries(quorvane_windows_core PUBLIC quorvane_windows_util)
list(LENGTH _platform_sources _n_platform)
list(LENGTH _windows_backends _n_backends)
list(LENGTH _util_sources _n_util)
list(LENGTH _core_sources _n_core)
math(EXPR _n_platform "${_n_platform} + ${_n_backends}")
message(STATUS "Compiled for Windows: ${_n_core} sources of src/, ${_n_util} of util/, ${_n_platform} of platform/")

# A stand-in Quorvane.dll, made and installed as the library itself is (quorvane_shape_library,
# cmake/Install.cmake): the exports the public header declares, every one bound to a single
# function that returns -1, and the version resource. Applications build against its import
# library, pkg-config file and CMake package as against the real one's; it does nothing else.
file(STRINGS ${_root}/include/quorvane.h _export_lines REGEX "^QUORVANE_API ")
set(_def "LIBRARY Quorvane.dll\nEXPORTS\n")
foreach(_line ${_export_lines})
  if(NOT _line MATCHES "[ *](Quorvane_[A-Za-z0-9_]+)[ \t]*\\(")
    message(FATAL_ERROR "no function name in the declaration: ${_line}")
  endif()
  string(APPEND _def "  ${CMAKE_MATCH_1} = quorvane_standin\n")
endforeach()
set(_stub_dir ${PROJECT_BINARY_DIR}/standin)
file(CONFIGURE OUTPUT ${_stub_dir}/Quorvane.def CONTENT "${_def}")
file(CONFIGURE OUTPUT ${_stub_dir}/standin.c CONTENT "int quorvane_standin(void) { return -1; }\n")
add_library(quorvane SHARED ${_stub_dir}/standin.c ${_stub_dir}/Quorvane.def)
quorvane_shape_library(quorvane)
add_library(Quorvane::quorvane ALIAS quorvane)
include(${_root}/cmake/Install.cmake)
add_subdirectory(${_root}/examples ${PROJECT_BINARY_DIR}/examples)
