# Makes a prefix holding the stand-in package, then configures tests/toolchain/prefix_user with
# the toolchain file; CASE names the prefix by the CMAKE_PREFIX_PATH variable (CacheVariable),
# by the environment (Environment), or not at all (NotNamed, which must fail to find it).
#   cmake -DCASE=.. -DTOOLCHAIN=<file> -DPROJECT_DIR=<dir> -DBINARY_DIR=<dir> -P run_prefix_user.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${BINARY_DIR})
set(prefix ${BINARY_DIR}/prefix)
file(WRITE ${prefix}/include/standin.h "#pragma once\n")
# find_library looks at the name only.
file(WRITE ${prefix}/lib/libstandin.dll.a "")
file(WRITE ${prefix}/lib/cmake/Standin/StandinConfig.cmake "set(Standin_FOUND TRUE)\n")
file(WRITE ${prefix}/lib/pkgconfig/standin.pc
     "prefix=${prefix}\nName: standin\nDescription: stand-in\nVersion: 1\nCflags: -I\${prefix}/include\n")

set(args -S ${PROJECT_DIR} -B ${BINARY_DIR}/build -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
unset(ENV{CMAKE_PREFIX_PATH})
if(CASE STREQUAL "CacheVariable")
  list(APPEND args -DCMAKE_PREFIX_PATH=${prefix})
elseif(CASE STREQUAL "Environment")
  set(ENV{CMAKE_PREFIX_PATH} ${prefix})
elseif(NOT CASE STREQUAL "NotNamed")
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)

# pkg-config never hands a Windows build the build machine's packages.
if(output MATCHES "found: the build machine's")
  message(FATAL_ERROR "pkg-config found a package of the build machine:\n${output}")
endif()

if(CASE STREQUAL "NotNamed")
  if(result EQUAL 0 OR NOT errors MATCHES "Standin" OR output MATCHES "found: pkg-config standin")
    message(FATAL_ERROR "the stand-in was found without its prefix being named (${result}):\n${output}${errors}")
  endif()
  message(STATUS "not found without the prefix, as it should be")
  return()
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with the prefix failed (${result}):\n${output}${errors}")
endif()
foreach(found "config ${prefix}/lib/cmake/Standin" "pkg-config standin ${prefix}/include" "header ${prefix}/include" "library ${prefix}/lib/libstandin.dll.a")
  string(FIND "${output}" "found: ${found}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"found: ${found}\" in:\n${output}")
  endif()
endforeach()
if(NOT output MATCHES "found: root library /usr/[^\n]*mingw32[^\n]*ws2_32")
  message(FATAL_ERROR "the mingw-w64 root's ws2_32 was not found:\n${output}")
endif()
message(STATUS "found in the prefix")
