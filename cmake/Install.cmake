# Installation: the public header, the shared library with its SONAME links, a pkg-config
# file and a CMake package, so that applications can use either
#   pkg-config --cflags --libs quorvane
# or
#   find_package(Quorvane) ... target_link_libraries(app PRIVATE Quorvane::quorvane)
include(CMakePackageConfigHelpers)

set(QUORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvane)
set(QUORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# On Windows the DLL is a runtime file (bin/) and its import library an archive (lib/).
install(TARGETS quorvane EXPORT QuorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT QuorvaneTargets NAMESPACE Quorvane:: FILE QuorvaneTargets.cmake
  DESTINATION ${QUORVANE_CMAKE_DIR} COMPONENT development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvaneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorvaneConfig.cmake
  INSTALL_DESTINATION ${QUORVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorvaneConfig.cmake ${PROJECT_BINARY_DIR}/QuorvaneConfigVersion.cmake
  DESTINATION ${QUORVANE_CMAKE_DIR} COMPONENT development)

# -l names the library file's own name: libquorvane.so, or Quorvane.dll's import library
# Quorvane.dll.a, which the mingw-w64 linker finds for -lQuorvane.
get_target_property(QUORVANE_PC_LIBNAME quorvane OUTPUT_NAME)
# The pkg-config file is written when it is installed, with the prefix of that install
# ("cmake --install --prefix" included) as plain absolute paths: pkg-config leaves out
# system directories such as /usr/include only when it recognises them, which a path through
# the file's own directory ("${pcfiledir}/../..") defeats.
install(CODE "
  set(QUORVANE_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QUORVANE_PC_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(QUORVANE_PC_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(QUORVANE_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(QUORVANE_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  endif()
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(QUORVANE_PC_LIBNAME ${QUORVANE_PC_LIBNAME})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvane.pc.in ${PROJECT_BINARY_DIR}/quorvane.pc @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/quorvane.pc DESTINATION ${QUORVANE_PKGCONFIG_DIR}
  COMPONENT development)
