# Refuses an include that runs up a layer of the library, or that reaches into a layer's own
# headers from outside it. The layers, lowest first: platform/ (with platform/win32/), util/,
# src/. A file may include headers of its own layer and of the layers below; a header named in
# LAYER_INTERNAL only from its own layer. Only platform/ talks to the system: above it a file
# includes (with <...>) the standard C and C++ headers and the libraries' headers matched by
# LIBRARY_HEADERS, never a POSIX or Windows header (unistd.h, pthread.h, sys/..., windows.h).
# Within src/, includes run one way between its rooms as well (rooms_below_<room>).
#   cmake -DROOT=<source dir> [-DLAYER_INTERNAL=a.h;b.h] [-DLIBRARY_HEADERS=<regex>] -P check_layers.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_layers.cmake")
endif()
if(NOT DEFINED LAYER_INTERNAL)
  # The platform layer's own pieces behind its interfaces.
  set(LAYER_INTERNAL code_page_text.h dornick_text.h dornick_windows.h ravetta_config.h selvane_backend.h)
endif()
if(NOT DEFINED LIBRARY_HEADERS)
  # The MQTT library, libcurl, jsoncpp and OpenSSL.
  set(LIBRARY_HEADERS "^(MQTT[A-Za-z]*\\.h|curl/.+|json/.+|openssl/.+)$")
endif()
# The C standard's own headers; the C++ ones have no extension.
set(standard_c_headers
  assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h
  setjmp.h signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h
  stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h)
set(layers platform util src)

# Within src/, the rooms: the exported interface stands on the two subsystems, the platform
# calls and the message channel, and both stand on the shared state. A file of a room includes
# the headers of its own room and of the rooms it stands on; a file directly in src/ is in no
# room, and a folder not named here stands on no room.
set(rooms_below_exports platform_calls channel state)
set(rooms_below_platform_calls state)
set(rooms_below_channel state)
set(rooms_below_state "")
file(GLOB_RECURSE room_headers RELATIVE ${ROOT}/src ${ROOT}/src/*/*.h)
foreach(header ${room_headers})
  string(REGEX REPLACE "/.*" "" room "${header}")
  get_filename_component(name ${header} NAME)
  set(room_of_${name} ${room})
endforeach()

# Which layer each header belongs to, by the folder that holds it.
foreach(rank RANGE 2)
  list(GET layers ${rank} layer)
  file(GLOB_RECURSE headers RELATIVE ${ROOT} ${ROOT}/${layer}/*.h)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    set(rank_of_${name} ${rank})
  endforeach()
endforeach()

set(faults "")
foreach(rank RANGE 2)
  list(GET layers ${rank} layer)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
      get_filename_component(name ${included} NAME)
      if(NOT DEFINED rank_of_${name})
        continue()  # the public header or a header outside the layers
      endif()
      list(GET layers ${rank_of_${name}} owner)
      if(rank_of_${name} GREATER rank)
        string(APPEND faults "  ${file} (${layer}) includes ${included} of ${owner}, a layer above\n")
      elseif(NOT rank_of_${name} EQUAL rank AND name IN_LIST LAYER_INTERNAL)
        string(APPEND faults "  ${file} (${layer}) includes ${included}, which only ${owner} may use\n")
      elseif(rank EQUAL 2 AND DEFINED room_of_${name} AND file MATCHES "^src/([^/]+)/")
        set(room ${CMAKE_MATCH_1})
        if(NOT room_of_${name} STREQUAL room AND NOT room_of_${name} IN_LIST rooms_below_${room})
          string(APPEND faults "  ${file} (${room}) includes ${included} of ${room_of_${name}}, "
                               "a room it does not stand on\n")
        endif()
      endif()
    endforeach()
    if(rank EQUAL 0)
      continue()  # the platform layer is where the system's headers belong
    endif()
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" included "${line}")
      if(included MATCHES "^[A-Za-z_]+$" OR included IN_LIST standard_c_headers OR included MATCHES "${LIBRARY_HEADERS}")
        continue()
      endif()
      string(APPEND faults "  ${file} (${layer}) includes <${included}>, a system header: "
                           "that belongs behind an interface of the platform layer\n")
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes that break the layers:\n${faults}")
endif()
message(STATUS "Layers: every include runs down, between the layers and between the rooms of src/, and only the platform layer includes the system's headers")
