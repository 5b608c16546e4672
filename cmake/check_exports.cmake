# SPDX-License-Identifier: Apache-2.0
# Checks that a DLL's export table holds exactly the names of a .def file's
# EXPORTS section, no more and no fewer:
#   cmake -DOBJDUMP=... -DDLL=ORVALDIX.dll -DDEF=orvaldix.def -P check_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCH "\\[Ordinal/Name Pointer] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+] [^\n]+" rows "${table}")
set(exported)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+] " "" name "${row}")
  list(APPEND exported "${name}")
endforeach()

# The .def file's names: every word after its EXPORTS line (its comments
# stand before that line).
file(READ ${DEF} def)
string(REGEX REPLACE "^.*\nEXPORTS\n" "" body "${def}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_@]*" wanted "${body}")

list(SORT exported)
list(SORT wanted)
if(NOT exported STREQUAL wanted)
  message(FATAL_ERROR "${DLL} exports\n  ${exported}\nbut ${DEF} names\n  ${wanted}")
endif()
list(LENGTH exported count)
message(STATUS "${DLL}: ${count} exports, exactly those of ${DEF}")
