# Installs the build into a prefix of its own and checks what a user gets:
# the program in bin, answering --version, its manual page in section 6,
# which groff formats without a single warning, and what a desktop reads: the
# menu entry, the icon it names and the catalogue entry, each valid to the
# desktop's own validators and naming one another.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE_DIR=... -DVERSION=... -DAPP_ID=... -P install_check.cmake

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

# Installed, --help points at the installed page, not the source tree's.
execute_process(COMMAND ${program} --help RESULT_VARIABLE result OUTPUT_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "\nThe manual: man 6 quintaravel\n$")
  message(FATAL_ERROR "the installed program's --help does not name its manual page: '${output}'")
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

# The desktop's side.
set(entry ${PREFIX}/share/applications/${APP_ID}.desktop)
set(icon ${PREFIX}/share/icons/hicolor/scalable/apps/${APP_ID}.svg)
set(metainfo ${PREFIX}/share/metainfo/${APP_ID}.metainfo.xml)
foreach(installed ${entry} ${icon} ${metainfo})
  if(NOT EXISTS ${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${entry} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors)
# It prints nothing for a clean entry: hints and warnings fail too.
if(NOT result EQUAL 0 OR NOT output STREQUAL "" OR NOT errors STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate finds fault with the entry (${result}):\n${output}${errors}")
endif()

find_program(APPSTREAMCLI appstreamcli REQUIRED)
execute_process(COMMAND ${APPSTREAMCLI} validate --no-net --no-color ${metainfo} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
# Infos and pedantic notes may stand; an error or a warning may not.
if(NOT result EQUAL 0 OR output MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "appstreamcli finds fault with the metainfo (${result}):\n${output}${errors}")
endif()

find_program(XMLLINT xmllint REQUIRED)
execute_process(COMMAND ${XMLLINT} --noout ${icon} RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the icon is not well-formed XML:\n${errors}")
endif()
file(READ ${icon} icon_text)
if(NOT icon_text MATCHES "<svg[^>]*xmlns=\"http://www.w3.org/2000/svg\"[^>]*viewBox=\"0 0 ([0-9]+) ([0-9]+)\""
   OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
  message(FATAL_ERROR "the icon is not a square SVG picture")
endif()

# The entry as a desktop reads it: one key a line in its one group.
file(STRINGS ${entry} lines)
foreach(line ${lines})
  if(line MATCHES "^([A-Za-z]+)=(.*)$")
    set(key_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
if(NOT key_Terminal STREQUAL "false")
  message(FATAL_ERROR "the entry runs the program in a terminal (Terminal=${key_Terminal})")
endif()
if(NOT key_Categories MATCHES "(^|;)Game;")
  message(FATAL_ERROR "the entry is not in the Game category: ${key_Categories}")
endif()
# The program the entry starts is the one installed, asked for its window.
separate_arguments(exec UNIX_COMMAND "${key_Exec}")
list(GET exec 0 exec_program)
if(NOT exec STREQUAL "quintaravel;--window" OR NOT EXISTS ${PREFIX}/bin/${exec_program})
  message(FATAL_ERROR "the entry does not start the installed program in its window: Exec=${key_Exec}")
endif()
if(NOT key_Icon STREQUAL APP_ID)
  message(FATAL_ERROR "the entry names the icon ${key_Icon}, installed as ${APP_ID}")
endif()

file(READ ${metainfo} catalogue)
foreach(expected "<id>${APP_ID}</id>" "<launchable type=\"desktop-id\">${APP_ID}.desktop</launchable>"
                 "<release version=\"${VERSION}\" date=\"" "<binary>${exec_program}</binary>")
  string(FIND "${catalogue}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the metainfo lacks ${expected}")
  endif()
endforeach()
# The project's licence as the package's copyright file gives it (Debian's
# name Expat is SPDX's MIT).
if(EXISTS ${SOURCE_DIR}/debian/copyright)
  file(READ ${SOURCE_DIR}/debian/copyright copyright)
  if(copyright MATCHES "Files: \\*\n[^\n]*\nLicense: ([^\n]+)")
    set(license ${CMAKE_MATCH_1})
    if(license STREQUAL "Expat")
      set(license MIT)
    endif()
    string(FIND "${catalogue}" "<project_license>${license}</project_license>" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the metainfo's licence is not the project's (${license})")
    endif()
  else()
    message(FATAL_ERROR "debian/copyright names no licence for Files: *")
  endif()
endif()
file(REMOVE_RECURSE ${PREFIX})
