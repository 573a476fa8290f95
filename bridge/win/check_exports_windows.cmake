# Checks the export table of the Windows JNI DLL: the JNI entry points are
# there under their exact, undecorated names, the engine's namespace is
# exported, and nothing else is (no zlib, no C++ runtime, no template code of
# the standard library). Run with -DLIBRARY=<dll> [-DOBJDUMP=<objdump>].

if(NOT OBJDUMP)
  find_program(OBJDUMP NAMES x86_64-w64-mingw32-objdump objdump REQUIRED)
endif()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
# The names follow the "[Ordinal/Name Pointer] Table" heading, one a line:
# "\t[   3] name".
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} exports nothing")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REPLACE ";" "\\;" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(names "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  elseif(names AND line STREQUAL "")
    break()
  endif()
endforeach()

set(required
  Java_net_marrowick_ovnjni_natives_NativeDB_init
  Java_net_marrowick_ovnjni_natives_NativeDB_createWriteBatch0
  Java_net_marrowick_ovnjni_natives_NativeDB_releaseWriteBatch0
  Java_net_marrowick_ovnjni_natives_NativeWriteBatch_put0
  Java_net_marrowick_ovnjni_natives_NativeWriteBatch_delete0)
foreach(entry IN LISTS required)
  list(FIND names "${entry}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "missing entry point: ${entry}")
  endif()
endforeach()

set(java_count 0)
set(engine_count 0)
foreach(name IN LISTS names)
  if(name MATCHES "^Java_")
    math(EXPR java_count "${java_count} + 1")
  elseif(name MATCHES "^_Z(TV|TI|TS|TT|GV)?Z?NK?6orvane")
    math(EXPR engine_count "${engine_count} + 1")
  else()
    message(FATAL_ERROR "unexpected exported symbol: ${name}")
  endif()
endforeach()
if(engine_count EQUAL 0)
  message(FATAL_ERROR "the engine's namespace is not exported")
endif()
message(STATUS "${java_count} JNI entry points and ${engine_count} engine symbols exported")
