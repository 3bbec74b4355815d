# Compares the C names a built shared library exports with a checked-in list.
#   cmake -DLIBRARY=<dll or so> -DLISTER=<objdump or nm> -DFORMAT=pe|elf
#         -DEXPECTED=<exports.txt> -P check_exports.cmake
# C++ names (the exported class, "_Z...") are left out of the comparison, but
# at least one member of CZelkTrace must be among them. A C name with a
# leading underscore or an "@N" suffix would differ from the list, so the
# comparison also catches decorated names.
foreach(var LIBRARY LISTER FORMAT EXPECTED)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check_exports.cmake needs -D${var}=...")
  endif()
endforeach()

if(FORMAT STREQUAL "pe")
  execute_process(COMMAND ${LISTER} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
else()
  execute_process(COMMAND ${LISTER} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LISTER} failed on ${LIBRARY}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(classMembers 0)
set(inNameTable FALSE)
foreach(line IN LISTS lines)
  set(name "")
  if(FORMAT STREQUAL "pe")
    # objdump -p: the export names follow "[Ordinal/Name Pointer] Table",
    # one "\t[   n] name" line each, up to the next empty line.
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(inNameTable TRUE)
    elseif(inNameTable AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
      set(name "${CMAKE_MATCH_1}")
    elseif(inNameTable AND line MATCHES "^[ \t]*$")
      set(inNameTable FALSE)
    endif()
  elseif(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    # nm -D: "address type name"; names with a version ("name@@V") keep it.
    set(name "${CMAKE_MATCH_1}")
  endif()
  string(STRIP "${name}" name)
  if(name STREQUAL "")
    continue()
  endif()
  if(name MATCHES "^_Z")
    if(name MATCHES "CZelkTrace")
      math(EXPR classMembers "${classMembers} + 1")
    endif()
    continue()
  endif()
  list(APPEND names "${name}")
endforeach()
list(SORT names)
list(REMOVE_DUPLICATES names)

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(TRANSFORM expected STRIP)
list(SORT expected)

set(missing ${expected})
if(names)
  list(REMOVE_ITEM missing ${names})
endif()
set(unexpected ${names})
if(expected)
  list(REMOVE_ITEM unexpected ${expected})
endif()
if(missing OR unexpected)
  list(JOIN missing " " missingText)
  list(JOIN unexpected " " unexpectedText)
  message(FATAL_ERROR "exported C names of ${LIBRARY} differ from ${EXPECTED}\n"
                      "  missing:    ${missingText}\n  unexpected: ${unexpectedText}")
endif()
if(classMembers EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} exports no member of CZelkTrace")
endif()
list(LENGTH names count)
message(STATUS "${count} C names and ${classMembers} members of CZelkTrace exported")
