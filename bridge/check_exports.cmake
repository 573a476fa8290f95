# Checks the dynamic symbol table of the JNI library: the JNI entry points
# are there under their exact names, and every other defined symbol belongs
# to the engine's namespace. Run with -DLIBRARY=<path>.
if(LIBRARY MATCHES "\\.dll$")
  # A Windows DLL has an export table instead of a dynamic symbol table.
  include(${CMAKE_CURRENT_LIST_DIR}/win/check_exports_windows.cmake)
  return()
endif()
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(required
  Java_net_marrowick_ovnjni_natives_NativeDB_init
  Java_net_marrowick_ovnjni_natives_NativeDB_createWriteBatch0
  Java_net_marrowick_ovnjni_natives_NativeDB_releaseWriteBatch0
  Java_net_marrowick_ovnjni_natives_NativeWriteBatch_put0
  Java_net_marrowick_ovnjni_natives_NativeWriteBatch_delete0
  Java_net_marrowick_ovnjni_natives_NativeDB_openDb
  Java_net_marrowick_ovnjni_natives_NativeDB_closeDb
  Java_net_marrowick_ovnjni_natives_NativeDB_createDecompressAllocator
  Java_net_marrowick_ovnjni_natives_NativeDB_get0
  Java_net_marrowick_ovnjni_natives_NativeDB_put0
  Java_net_marrowick_ovnjni_natives_NativeDB_delete0
  Java_net_marrowick_ovnjni_natives_NativeDB_writeBatch0
  Java_net_marrowick_ovnjni_natives_NativeDB_compactRange0
  Java_net_marrowick_ovnjni_natives_NativeDBProvider_destroy0
  Java_net_marrowick_ovnjni_natives_NativeDBProvider_repair0)
string(REPLACE "\n" ";" lines "${symbols}")
set(java_count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name MATCHES "^Java_")
    math(EXPR java_count "${java_count} + 1")
    list(FIND required "${name}" found)
    if(found EQUAL -1)
      message(STATUS "extra entry point: ${name}")
    endif()
  elseif(name MATCHES "^(orvane::|vtable for orvane::|typeinfo for orvane::|typeinfo name for orvane::|VTT for orvane::|guard variable for orvane::)")
  elseif(name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
  elseif(name MATCHES "^__(asan|ubsan|tsan|sanitizer|lsan)" OR name MATCHES "^__odr_asan")
    # sanitizer builds add their own hooks
  else()
    message(FATAL_ERROR "unexpected exported symbol: ${name}")
  endif()
endforeach()
foreach(entry IN LISTS required)
  if(NOT symbols MATCHES "(^|\n)[0-9a-fA-F]* *T ${entry}(\n|$)")
    message(FATAL_ERROR "missing entry point: ${entry}")
  endif()
endforeach()
message(STATUS "${java_count} JNI entry points exported")
