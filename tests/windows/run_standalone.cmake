# Installs the build (its stand-in Quorvane.dll, the header, the pkg-config file and the CMake
# package) into a prefix of its own, then builds examples/standalone against that prefix with
# the toolchain file, the way a Windows application would: through the CMake package
# (WAY=CMakePackage) or pkg-config (WAY=PkgConfig).
#   cmake -DWAY=.. -DBUILD_DIR=<Quorvane build> -DSOURCE_DIR=<Quorvane source> -DTOOLCHAIN=<file>
#         -DWORK_DIR=<dir> -P run_standalone.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}${errors}")
  endif()
endfunction()

run("installing" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/Quorvane.dll lib/Quorvane.dll.a include/quorvane.h lib/pkgconfig/quorvane.pc
                  lib/cmake/Quorvane/QuorvaneConfig.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the installation holds no ${installed}")
  endif()
endforeach()

set(args -S ${SOURCE_DIR}/examples/standalone -B ${WORK_DIR}/build -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
         -DCMAKE_PREFIX_PATH=${prefix})
if(WAY STREQUAL "PkgConfig")
  list(APPEND args -DQUORVANE_USE_PKGCONFIG=ON)
elseif(NOT WAY STREQUAL "CMakePackage")
  message(FATAL_ERROR "unknown WAY ${WAY}")
endif()
unset(ENV{CMAKE_PREFIX_PATH})
run("configuring examples/standalone" ${CMAKE_COMMAND} ${args})
run("building examples/standalone" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
if(NOT EXISTS ${WORK_DIR}/build/quorvane-listen.exe)
  message(FATAL_ERROR "no quorvane-listen.exe was built")
endif()
message(STATUS "quorvane-listen.exe built against the installed library (${WAY})")
