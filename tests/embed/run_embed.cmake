# Configures and builds tests/embed in BINARY_DIR, then runs its application.
#   cmake -DSOURCE_DIR=<quorvane> -DBINARY_DIR=<dir> -DC_COMPILER=.. -DCXX_COMPILER=.. -P run_embed.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/embed -B ${BINARY_DIR}
          -DQUORVANE_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_BUILD_TYPE=RelWithDebInfo
          -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the embedding project failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} -j4 RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the embedding project failed")
endif()
execute_process(COMMAND ${BINARY_DIR}/embedded_app RESULT_VARIABLE result OUTPUT_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "^embedded: ")
  message(FATAL_ERROR "the embedding application failed (${result}): ${output}")
endif()
message(STATUS "${output}")
