#pragma once
// SDL2's audio, loaded when the speaker's audio thread first needs it, so
// that a start in a terminal maps none of it. Every SDL function the speaker
// calls is listed once below and becomes a pointer of the library's own
// declared type (the window's video, events and rendering have their own
// list, window/sdl_video.h, over the same library).
//
// To call another SDL function, add its name to QUINTARAVEL_SDL_FUNCTIONS and
// call it as sdl.SDL_Name(...).
// Subsystems start and stop through sdl_start.h (start_sdl_subsystem,
// stop_sdl_subsystem), one at a time over every thread that uses SDL.

#include <SDL2/SDL_audio.h>
#include <SDL2/SDL_hints.h>
#include <SDL2/SDL_log.h>
#include <SDL2/SDL_thread.h>

#include <cstdint>

#include "platform/host/shared_library.h"

#define QUINTARAVEL_SDL_FUNCTIONS(X) \
  /* hints, messages */              \
  X(SDL_SetHint)                     \
  X(SDL_LogSetOutputFunction)        \
  X(SDL_TLSCleanup)                  \
  /* audio */                        \
  X(SDL_GetCurrentAudioDriver)       \
  X(SDL_OpenAudioDevice)             \
  X(SDL_CloseAudioDevice)            \
  X(SDL_PauseAudioDevice)

namespace quintaravel::platform::host {

QUINTARAVEL_LIBRARY_TABLE(sdl_functions, QUINTARAVEL_SDL_FUNCTIONS);

// libSDL2-2.0.so.0, loaded by the first call from whichever thread makes it
// (the others wait for it). Null when the library or one of the listed
// functions is missing: then there is no SDL device of any kind, and no
// message.
const sdl_functions* sdl_library();

// SDL's audio started or stopped through start_sdl_subsystem and
// stop_sdl_subsystem. Before each start-up SDL's log and ALSA's error
// printing are silenced and SDL is told to leave the signals alone (it would
// take SIGINT and SIGTERM); SDL's end with its last subsystem clears its
// hints, so this is done every time. True when the audio subsystem started.
bool sdl_start_audio(const sdl_functions& sdl);
// The sound server's client library that SDL brings in prints its own
// complaints (a home it cannot write to, say) on the standard error stream,
// which is the user's screen: they go to the system log instead. Changes the
// environment, so it runs before any thread starts.
void send_sound_library_messages_to_the_log();
void sdl_stop_audio();

}  // namespace quintaravel::platform::host
