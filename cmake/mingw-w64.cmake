# Cross build for Windows x64 with Debian's mingw-w64 (posix thread model):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The runtime (libgcc, libstdc++, winpthread) is linked statically, so Quorvane.dll and the
# test programs need no mingw DLL beside them. Where wine is installed it runs the test
# programs (CMAKE_CROSSCOMPILING_EMULATOR); pass -DCMAKE_CROSSCOMPILING_EMULATOR=... to choose.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVANE_MINGW_TRIPLET}-windres)

# Libraries, headers and packages are looked for only under the mingw-w64 root and under the
# prefixes named by CMAKE_PREFIX_PATH (the variable, or the environment's), never among the
# host's own: a prefix must be a root of its own, or it would be looked for inside the mingw
# root and silently not found.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVANE_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  file(TO_CMAKE_PATH "$ENV{CMAKE_PREFIX_PATH}" _quorvane_env_prefixes)
  list(APPEND CMAKE_FIND_ROOT_PATH ${_quorvane_env_prefixes})
endif()
# pkg-config is fenced the same way: the host's own .pc files (cpp-httplib, the Linux builds
# of the dependencies) would hand a Windows build Linux headers and libraries.
set(_quorvane_pkgconfig_dirs "")
foreach(_quorvane_root ${CMAKE_FIND_ROOT_PATH})
  list(APPEND _quorvane_pkgconfig_dirs ${_quorvane_root}/lib/pkgconfig ${_quorvane_root}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" _quorvane_pkgconfig_dirs "${_quorvane_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_quorvane_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QUORVANE_WINE wine)
  if(QUORVANE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVANE_WINE})
  endif()
endif()
