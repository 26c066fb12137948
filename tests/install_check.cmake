# Installs the build into a prefix of its own and checks what a user gets:
# the program in bin, answering --version, and its manual page in section 6,
# which groff formats without a single warning.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE_DIR=... -DVERSION=... -P install_check.cmake

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}${errors}")
endif()

set(program ${PREFIX}/bin/quintaravel)
set(page ${PREFIX}/share/man/man6/quintaravel.6)
foreach(installed ${program} ${page})
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
execute_process(COMMAND ${program} --version RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output STREQUAL "quintaravel ${VERSION}\n" OR NOT errors STREQUAL "")
  message(FATAL_ERROR "the installed program's --version: status ${result}, '${output}', errors '${errors}'")
endif()

file(READ ${page} installed_text)
file(READ ${SOURCE_DIR}/docs/quintaravel.6 source_text)
if(NOT installed_text STREQUAL source_text)
  message(FATAL_ERROR "the installed page differs from docs/quintaravel.6")
endif()

find_program(GROFF groff REQUIRED)
# Every warning there is (-ww), no output (-z): a clean page says nothing.
execute_process(COMMAND ${GROFF} -ww -z -man ${page} RESULT_VARIABLE result ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff finds fault with the page (${result}):\n${warnings}")
endif()
execute_process(COMMAND ${GROFF} -ww -man -Tutf8 -P-cbou ${page} RESULT_VARIABLE result OUTPUT_VARIABLE text
                ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff cannot format the page for a terminal (${result}):\n${warnings}")
endif()
foreach(heading NAME SYNOPSIS DESCRIPTION OPTIONS KEYS SIGNALS PRINTER SOUND ENVIRONMENT FILES "EXIT STATUS")
  string(FIND "${text}" "\n${heading}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the formatted page has no section ${heading}")
  endif()
endforeach()
# As man(1) shows it, where it is installed: from the file, with man's own checks.
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING=0 ${MAN} -l ${page}
                  RESULT_VARIABLE result OUTPUT_VARIABLE shown ERROR_VARIABLE warnings)
  if(NOT result EQUAL 0 OR NOT warnings STREQUAL "" OR NOT shown MATCHES "QUINTARAVEL\\(6\\)")
    message(FATAL_ERROR "man -l shows the page badly (${result}):\n${warnings}")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
