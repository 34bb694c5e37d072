# Installation: the public header, the shared library with its SONAME links, a pkg-config
# file and a CMake package, so that applications can use either
#   pkg-config --cflags --libs quorvane
# or
#   find_package(Quorvane) ... target_link_libraries(app PRIVATE Quorvane::quorvane)
include(CMakePackageConfigHelpers)

set(QUORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvane)
set(QUORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS quorvane EXPORT QuorvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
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

# The pkg-config file finds its prefix relative to its own place, so the installed tree
# still works when installed with "cmake --install --prefix" or moved later.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUORVANE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH QUORVANE_PC_UP "/${QUORVANE_PKGCONFIG_DIR}" "/")
  string(REGEX REPLACE "/$" "" QUORVANE_PC_UP "${QUORVANE_PC_UP}")
  set(QUORVANE_PC_PREFIX "\${pcfiledir}/${QUORVANE_PC_UP}")
  set(QUORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvane.pc.in ${PROJECT_BINARY_DIR}/quorvane.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvane.pc DESTINATION ${QUORVANE_PKGCONFIG_DIR}
  COMPONENT development)

# Debian packages, "cpack -G DEB" in the build tree:
#   libquorvane1     the shared library (component runtime)
#   libquorvane-dev  header, the .so link, pkg-config file, CMake package (component development)
# The runtime package's dependencies come from the shared library's own (dpkg-shlibdeps); the
# -dev package depends on the runtime package of exactly its version.
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "Quorvane maintainers <maintainers@quorvane.invalid>")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: each package's own first description line is its synopsis.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorvane${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Quorvane push-notification client library\n Registers the device with a push platform over HTTPS, keeps one MQTT 3.1.1\n connection to the broker it assigns and hands push messages to a callback.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvane-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libquorvane${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "Quorvane push-notification client library: development files\n The C header, the link to the shared library, a pkg-config file and a CMake\n package (find_package(Quorvane)).")
include(CPack)
