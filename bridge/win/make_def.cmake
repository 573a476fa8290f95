# Writes the module-definition (.def) file that decides what the Windows
# JNI DLL exports: the JNI entry points and every symbol of the engine's
# namespace (functions, and as DATA its vtables, type information and guard
# variables), the same set the Linux library exports. Template code of the
# standard library, the C++ runtime and zlib stay private to the DLL.
#
#   cmake -DNM=<nm> -DOUTPUT=<file.def> -DINPUTS=<archives and objects> -P make_def.cmake

cmake_policy(SET CMP0007 NEW)

if(NOT NM OR NOT OUTPUT OR NOT INPUTS)
  message(FATAL_ERROR "make_def.cmake needs NM, OUTPUT and INPUTS")
endif()
string(REPLACE "," ";" INPUTS "${INPUTS}")

# The two listings come in the same order: one mangled, one demangled.
execute_process(COMMAND ${NM} -g --defined-only ${INPUTS}
                OUTPUT_VARIABLE mangled RESULT_VARIABLE rc1 ERROR_QUIET)
execute_process(COMMAND ${NM} -g --defined-only -C ${INPUTS}
                OUTPUT_VARIABLE demangled RESULT_VARIABLE rc2 ERROR_QUIET)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${INPUTS}")
endif()
string(REPLACE ";" "\\;" mangled "${mangled}")
string(REPLACE ";" "\\;" demangled "${demangled}")
string(REPLACE "\n" ";" mangled "${mangled}")
string(REPLACE "\n" ";" demangled "${demangled}")
list(LENGTH mangled count)
list(LENGTH demangled count2)
if(NOT count EQUAL count2)
  message(FATAL_ERROR "nm listings of ${INPUTS} differ in length")
endif()

set(exports "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET mangled ${i} m)
    list(GET demangled ${i} d)
    # "<address> <type> <name>"
    if(NOT m MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
      continue()
    endif()
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" dname "${d}")
    if(name MATCHES "^Java_")
      set(entry "${name}")
    elseif(dname MATCHES "^(orvane::|vtable for orvane::|typeinfo for orvane::|typeinfo name for orvane::|VTT for orvane::|guard variable for orvane::)")
      if(type MATCHES "^[TtWw]$")
        set(entry "${name}")
      else()
        set(entry "${name} DATA")
      endif()
    else()
      continue()
    endif()
    list(APPEND exports "    ${entry}")
  endforeach()
endif()
list(REMOVE_DUPLICATES exports)
list(SORT exports)
string(REPLACE ";" "\n" body "${exports}")
file(WRITE "${OUTPUT}.tmp" "EXPORTS\n${body}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
