#pragma once
// SDL2, loaded when something first needs it (the speaker's audio thread; a
// window at its start), so that a start in a terminal maps none of it. Every
// SDL function the program calls is listed once below and becomes a pointer
// of the library's own declared type.
//
// To call another SDL function (the window's video, events and rendering),
// add its name to QUINTARAVEL_SDL_FUNCTIONS and call it as sdl.SDL_Name(...).
// Start and stop subsystems only through sdl_start_subsystem and
// sdl_stop_subsystem, which keep the threads' start-ups in turn.

#include <SDL2/SDL.h>

#include <cstdint>

#define QUINTARAVEL_SDL_FUNCTIONS(X) \
  /* subsystems, hints, messages */  \
  X(SDL_InitSubSystem)               \
  X(SDL_QuitSubSystem)               \
  X(SDL_WasInit)                     \
  X(SDL_Quit)                        \
  X(SDL_SetHint)                     \
  X(SDL_GetError)                    \
  X(SDL_LogSetOutputFunction)        \
  X(SDL_TLSCleanup)                  \
  /* audio */                        \
  X(SDL_GetCurrentAudioDriver)       \
  X(SDL_OpenAudioDevice)             \
  X(SDL_CloseAudioDevice)            \
  X(SDL_PauseAudioDevice)

namespace quintaravel::platform::host {

struct sdl_functions {
#define QUINTARAVEL_SDL_POINTER(name) decltype(&::name) name = nullptr;
  QUINTARAVEL_SDL_FUNCTIONS(QUINTARAVEL_SDL_POINTER)
#undef QUINTARAVEL_SDL_POINTER
};

// libSDL2-2.0.so.0, loaded by the first call from whichever thread makes it
// (the others wait for it). Null when the library or one of the listed
// functions is missing: then there is no SDL device of any kind, and no
// message.
const sdl_functions* sdl_library();

// SDL_InitSubSystem and SDL_QuitSubSystem, one at a time over all threads
// (under sdl_start_mutex, which the window's start-up takes too). Before a
// start-up SDL's log and ALSA's error printing are silenced and SDL is told
// to leave the signals alone (it would take SIGINT and SIGTERM). True when
// the subsystems started. `last_use`: SDL itself ends too if nothing else of
// it runs.
bool sdl_start_subsystem(const sdl_functions& sdl, std::uint32_t flags);
void sdl_stop_subsystem(const sdl_functions& sdl, std::uint32_t flags, bool last_use = false);

}  // namespace quintaravel::platform::host
