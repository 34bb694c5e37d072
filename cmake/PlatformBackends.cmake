# The platform layer's backends, chosen at build time: the Linux ones in platform/, the
# Windows ones in platform/win32/. Sets
#   QUORVANE_PLATFORM_SOURCES  every platform source of the library (Ravetta included)
#   QUORVANE_PLATFORM_LIBS     the system libraries the chosen backends need
#   QUORVANE_SELVANE_USES_OPENSSL  whether Selvane is the OpenSSL one
set(QUORVANE_SELVANE_BACKEND auto CACHE STRING
    "Selvane's cryptography: openssl, windows (BCrypt and CryptBinaryToStringA), or auto (OpenSSL when found)")
set_property(CACHE QUORVANE_SELVANE_BACKEND PROPERTY STRINGS auto openssl windows)

set(_platform ${PROJECT_SOURCE_DIR}/platform)
# Pieces that hold no OS call of their own, the same on every system.
set(QUORVANE_PLATFORM_SOURCES
  ${_platform}/code_page_text.cpp
  ${_platform}/dornick_text.cpp
  ${_platform}/network_watch_resume.cpp
  ${_platform}/ravetta.cpp
  ${_platform}/ravetta_config.cpp
  ${_platform}/selvane.cpp)
if(WIN32)
  set(_backend ${_platform}/win32)
  # crypt32: the trust store's certificate stores, and Base64 for Selvane's Windows backend.
  set(QUORVANE_PLATFORM_LIBS iphlpapi crypt32)
else()
  set(_backend ${_platform})
  # OpenSSL's crypto library names the distribution's trust store.
  find_package(OpenSSL REQUIRED)
  set(QUORVANE_PLATFORM_LIBS ${CMAKE_DL_LIBS} OpenSSL::Crypto)
endif()
foreach(_piece code_page debug_output dornick internet_settings module_dir network_watch process_id thread_id
               trust_store)
  list(APPEND QUORVANE_PLATFORM_SOURCES ${_backend}/${_piece}.cpp)
endforeach()
list(APPEND QUORVANE_PLATFORM_SOURCES ${_backend}/socket_progress.cpp)

if(QUORVANE_SELVANE_BACKEND STREQUAL "auto")
  find_package(OpenSSL QUIET)
  if(OpenSSL_FOUND OR NOT WIN32)
    set(QUORVANE_SELVANE_BACKEND openssl)
  else()
    set(QUORVANE_SELVANE_BACKEND windows)
  endif()
endif()
if(QUORVANE_SELVANE_BACKEND STREQUAL "openssl")
  find_package(OpenSSL REQUIRED)
  list(APPEND QUORVANE_PLATFORM_SOURCES ${_platform}/selvane_openssl.cpp)
  list(APPEND QUORVANE_PLATFORM_LIBS OpenSSL::Crypto)
  set(QUORVANE_SELVANE_USES_OPENSSL ON)
elseif(QUORVANE_SELVANE_BACKEND STREQUAL "windows" AND WIN32)
  list(APPEND QUORVANE_PLATFORM_SOURCES ${_platform}/win32/selvane_bcrypt.cpp)
  list(APPEND QUORVANE_PLATFORM_LIBS bcrypt)
  set(QUORVANE_SELVANE_USES_OPENSSL OFF)
else()
  message(FATAL_ERROR "QUORVANE_SELVANE_BACKEND=${QUORVANE_SELVANE_BACKEND} is not available on this system")
endif()
message(STATUS "Quorvane platform layer: ${CMAKE_SYSTEM_NAME} backends, Selvane over ${QUORVANE_SELVANE_BACKEND}")
