#pragma once
// SDL2's audio, loaded when the speaker's audio thread first needs it, so
// that a start in a terminal maps none of it. Every audio function the
// speaker calls is listed once below and becomes a pointer of the type SDL's
// header declares; to call another, add its name to the list and call it as
// sdl.SDL_Name(...). SDL itself, its subsystems, hints and per-thread error,
// is sdl_start.h's.

#include <SDL2/SDL_audio.h>

#include "platform/host/shared_library.h"

#define QUINTARAVEL_SDL_AUDIO_FUNCTIONS(X) \
  X(SDL_GetCurrentAudioDriver)             \
  X(SDL_OpenAudioDevice)                   \
  X(SDL_CloseAudioDevice)                  \
  X(SDL_PauseAudioDevice)

namespace quintaravel::platform::host {

QUINTARAVEL_LIBRARY_TABLE(sdl_audio_functions, QUINTARAVEL_SDL_AUDIO_FUNCTIONS);

// Loaded by the first call from whichever thread makes it (the others wait
// for it). Null when the library or one of the listed functions is missing:
// then there is no SDL device of any kind, and no message.
const sdl_audio_functions* sdl_audio_library();

// SDL's audio started or stopped through start_sdl_subsystem and
// stop_sdl_subsystem; before the first start ALSA's error printing is
// silenced. True when the audio subsystem started.
bool sdl_start_audio();
void sdl_stop_audio();
// The sound server's client library that SDL brings in prints its own
// complaints (a home it cannot write to, say) on the standard error stream,
// which is the user's screen: they go to the system log instead. Changes the
// environment, so it runs before any thread starts.
void send_sound_library_messages_to_the_log();

}  // namespace quintaravel::platform::host
