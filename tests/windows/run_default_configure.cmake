# Configures the whole library for Windows with the toolchain file and no option at all, as a
# Windows builder from Linux would, against a prefix of stand-ins for the five libraries'
# Windows builds (their CMake packages as imported targets, OpenSSL's headers and empty import
# libraries for FindOpenSSL). Configuring must succeed with the tests, tools and benchmarks
# left out, since they stand on the build machine's services and libraries.
#   cmake -DSOURCE_DIR=<Quorvane source> -DTOOLCHAIN=<file> -DOPENSSL_HEADERS=<dir holding openssl/>
#         -DWORK_DIR=<dir> -P run_default_configure.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

foreach(package_target "eclipse-paho-mqtt-c:eclipse-paho-mqtt-c::paho-mqtt3cs" "CURL:CURL::libcurl"
                       "jsoncpp:JsonCpp::JsonCpp" "log4cxx:log4cxx")
  string(REPLACE ":" ";" parts "${package_target}")
  list(POP_FRONT parts package)
  string(REPLACE ";" ":" target "${parts}")
  file(WRITE ${prefix}/lib/cmake/${package}/${package}Config.cmake
       "if(NOT TARGET ${target})\n  add_library(${target} INTERFACE IMPORTED)\nendif()\n")
endforeach()
file(COPY ${OPENSSL_HEADERS}/openssl DESTINATION ${prefix}/include FOLLOW_SYMLINK_CHAIN)
file(WRITE ${prefix}/lib/libssl.dll.a "")
file(WRITE ${prefix}/lib/libcrypto.dll.a "")

unset(ENV{CMAKE_PREFIX_PATH})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                        -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring with the default options failed (${result}):\n${output}${errors}")
endif()
file(STRINGS ${WORK_DIR}/build/CMakeCache.txt cache REGEX "^QUORVANE_BUILD_[A-Z]+:BOOL=")
foreach(expected "QUORVANE_BUILD_TESTS:BOOL=OFF" "QUORVANE_BUILD_TOOLS:BOOL=OFF" "QUORVANE_BUILD_BENCH:BOOL=OFF"
                 "QUORVANE_BUILD_EXAMPLES:BOOL=ON")
  if(NOT expected IN_LIST cache)
    message(FATAL_ERROR "expected ${expected} among: ${cache}")
  endif()
endforeach()
message(STATUS "configured with the default options: ${cache}")
