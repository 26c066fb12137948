# The layers of the tree, each allowed to include only from itself and the
# layers listed for it. Above platform/ no C, POSIX or library header may
# appear either: the host is reached through the device interfaces alone.
set(layers platform platform/fake platform/host platform/host/terminal platform/host/window platform/web runtime
    random console picker frame)
set(allowed_platform platform)
set(allowed_platform/fake platform platform/fake)
# The shared devices and the wiring, which chooses a console.
set(allowed_platform/host platform platform/host platform/host/terminal platform/host/window)
# Each console builds on the shared devices, never on the other console.
set(allowed_platform/host/terminal platform platform/host platform/host/terminal)
set(allowed_platform/host/window platform platform/host platform/host/window)
# The web page, a console of its own: the window's pure pieces (its painter,
# its key table) and the shared ones, never the terminal or the Linux devices;
# its entry point starts the program as main.cpp does.
set(allowed_platform/web platform platform/host platform/host/window platform/web frame)
set(allowed_runtime platform runtime)
set(allowed_random platform runtime random)
set(allowed_console platform runtime console)
set(allowed_picker platform runtime console random picker)
set(allowed_frame platform runtime console random picker frame)
set(host_neutral runtime random console picker frame)
# SDL's video, events and renderer belong to the window alone; the speaker
# takes SDL's audio and the few settings it needs, nothing that opens a display.
set(sdl_anywhere SDL_audio.h SDL_hints.h SDL_log.h SDL_thread.h)
set(sdl_everything_in platform/host/window)
# SDL declares its life-cycle functions only in its main header, which brings
# every other in: the one file that starts and stops SDL's subsystems may
# include it, and calls none of the window's.
set(sdl_main_header_in platform/host/sdl_start.cpp)

set(bad "")
set(count 0)
foreach(layer ${layers})
  file(GLOB sources ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file ${sources})
    math(EXPR count "${count} + 1")
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line ${includes})
      if(line MATCHES "\"([^\"]*)\"")
        get_filename_component(folder "${CMAKE_MATCH_1}" DIRECTORY)
        list(FIND allowed_${layer} "${folder}" found)
        if(found LESS 0)
          string(APPEND bad "\n  ${file}: ${line} (${layer} may not include from '${folder}')")
        endif()
      elseif(line MATCHES "<SDL2?/([^>]*)>")
        set(header "${CMAKE_MATCH_1}")
        list(FIND sdl_anywhere "${header}" anywhere)
        list(FIND sdl_everything_in ${layer} everything)
        file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
        list(FIND sdl_main_header_in "${relative}" main_header)
        if(header STREQUAL "SDL.h" AND main_header GREATER_EQUAL 0)
          set(anywhere 0)
        endif()
        if(anywhere LESS 0 AND everything LESS 0)
          string(APPEND bad "\n  ${file}: ${line} (only the window includes SDL's ${header})")
        endif()
        list(FIND host_neutral ${layer} neutral)
        if(neutral GREATER_EQUAL 0)
          string(APPEND bad "\n  ${file}: ${line} (a host header above the platform layer)")
        endif()
      elseif(line MATCHES "<[^>]*(\\.h|/)[^>]*>")
        list(FIND host_neutral ${layer} neutral)
        if(neutral GREATER_EQUAL 0)
          string(APPEND bad "\n  ${file}: ${line} (a host header above the platform layer)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes across the layers:${bad}")
endif()
message(STATUS "${count} files keep to their layers")
