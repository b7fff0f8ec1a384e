# Fails unless the plug-in library exports exactly PluginEntry and
# PluginMetadata (linker-made symbols such as _init or _end aside).
#   cmake -DNM=<nm> -DLIBRARY=<path> -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<library> -P check_exports.cmake")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}): ${errors}")
endif()

set(expected PluginEntry PluginMetadata)
set(linker_symbols _init _fini _edata _end __bss_start __bss_start__ __bss_end__ _bss_end__
                   __end__ __data_start _DYNAMIC _GLOBAL_OFFSET_TABLE_)
set(found "")
set(unexpected "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; versioned names carry "@..." after the name.
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name IN_LIST expected)
    list(APPEND found ${name})
  elseif(name IN_LIST linker_symbols OR name MATCHES "^__odr_asan[._]")
    # Linker-made symbols, and the indicators AddressSanitizer adds beside
    # exported data in sanitizer builds.
  else()
    list(APPEND unexpected "${line}")
  endif()
endforeach()

list(REMOVE_DUPLICATES found)
foreach(name IN LISTS expected)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "${LIBRARY} does not export ${name}")
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " shown)
  message(FATAL_ERROR "${LIBRARY} exports more than its entry and metadata:\n  ${shown}")
endif()
message(STATUS "exports: ${found}")
