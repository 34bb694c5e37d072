# The reference of the public header, written from its documentation comments:
#   man pages     scripts/gen-man -> man/man3/<function>.3 and man/man7/quorvane.7 in the build
#                 tree, built with the library and installed with the development files
#   HTML          Doxygen, target "quorvane_reference" -> reference/html/index.html; any warning (an
#                 export, constant or type without documentation) fails it
find_package(Python3 COMPONENTS Interpreter)
set(QUORVANE_MAN_DIR ${PROJECT_BINARY_DIR}/man)
if(Python3_Interpreter_FOUND)
  add_custom_command(
    OUTPUT ${QUORVANE_MAN_DIR}/man7/quorvane.7
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-man
            ${PROJECT_SOURCE_DIR}/include/quorvane.h ${QUORVANE_MAN_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen-man ${PROJECT_SOURCE_DIR}/include/quorvane.h
    COMMENT "Writing the manual pages from include/quorvane.h")
  add_custom_target(quorvane_man ALL DEPENDS ${QUORVANE_MAN_DIR}/man7/quorvane.7)
  install(DIRECTORY ${QUORVANE_MAN_DIR}/man3 ${QUORVANE_MAN_DIR}/man7
          DESTINATION ${CMAKE_INSTALL_MANDIR} COMPONENT development)
else()
  message(STATUS "python3 not found: no manual pages")
endif()

find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(QUORVANE_REFERENCE_DIR ${PROJECT_BINARY_DIR}/reference)
  set(QUORVANE_REFERENCE_INPUT ${PROJECT_SOURCE_DIR}/include/quorvane.h)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${QUORVANE_REFERENCE_DIR}/Doxyfile @ONLY)
  add_custom_target(quorvane_reference
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUORVANE_REFERENCE_DIR}/html
    COMMAND ${DOXYGEN_EXECUTABLE} ${QUORVANE_REFERENCE_DIR}/Doxyfile
    DEPENDS ${PROJECT_SOURCE_DIR}/include/quorvane.h
    COMMENT "Writing the HTML reference of include/quorvane.h"
    VERBATIM)
endif()
