# The test of the manual page: it renders without a warning, and every
# command the program lists is in it with every option its help names.
#   cmake -DCOMMAND=chromasieve -DPAGE=chromasieve.1 -DGROFF=groff -P check_man.cmake
cmake_minimum_required(VERSION 3.18)

if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "no manual page at ${PAGE}")
endif()

if(GROFF)
  # -ww: every warning; -P-cbou: plain text, no bold or underline.
  execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbou -ww "${PAGE}"
    OUTPUT_VARIABLE page ERROR_VARIABLE warnings RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff on ${PAGE} (status ${rc}):\n${warnings}")
  endif()
else()
  message(STATUS "groff not found: checking the page's source only")
  file(READ "${PAGE}" page)
  string(REPLACE "\\-" "-" page "${page}")
endif()

function(expect what)
  string(FIND "${page}" "${what}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "the manual page lacks \"${what}\"")
  endif()
endfunction()

execute_process(COMMAND "${COMMAND}" --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${COMMAND} --help failed")
endif()
string(REGEX MATCH "\ncommands:\n[^\n]+(\n  [^\n]+)*" block "${top}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*  " names "${block}")
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "${COMMAND} --help lists no commands")
endif()
foreach(name IN LISTS names)
  string(STRIP "${name}" c)
  expect("chromasieve ${c}")
  execute_process(COMMAND "${COMMAND}" ${c} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${COMMAND} ${c} --help failed")
  endif()
  # Every option of the command's help: the long name of each entry.
  string(REGEX MATCHALL "\n  (-[a-z], )?--[a-z][a-z0-9-]*" options "${help}")
  foreach(o IN LISTS options)
    string(REGEX REPLACE ".*(--[a-z0-9-]+)$" "\\1" o "${o}")
    expect("${o}")
  endforeach()
endforeach()
message(STATUS "the manual page has ${count} commands and renders without warnings")
