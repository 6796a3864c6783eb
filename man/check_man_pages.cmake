# Renders each page with man --warnings and fails on any warning, and on a
# page that still holds a placeholder of the build.
foreach(page ${PAGES})
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${page} was not built")
  endif()
  file(READ ${page} text)
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${page} holds an unreplaced ${CMAKE_MATCH_0}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8
                          ${MAN} --warnings -E UTF-8 -l ${page}
                  OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR rendered STREQUAL "")
    message(FATAL_ERROR "man --warnings ${page} (exit ${status}):\n${warnings}")
  endif()
endforeach()
