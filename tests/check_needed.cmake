# The program links none of the libraries only some runs need: SDL2 (and the
# ALSA under it) is loaded by the speaker when a tone first needs it, libcups
# by the printer when echo first prints, the terminfo library when COLORTERM
# leaves the colours open, zlib with the window's fonts.
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf could not read ${BINARY}")
endif()
if(NOT dynamic MATCHES "NEEDED")
  message(FATAL_ERROR "no dynamic section in ${BINARY}: nothing was checked")
endif()
foreach(library SDL2 asound cups tinfo ncurses z)
  if(dynamic MATCHES "NEEDED[^\n]*\\[lib${library}[-.]")
    message(FATAL_ERROR "${BINARY} needs lib${library} at exec")
  endif()
endforeach()
