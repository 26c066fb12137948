#include "platform/host/sdl_library.h"

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <string>

#include "platform/host/sdl_start.h"
#include "platform/host/shared_library.h"

namespace quintaravel::platform::host {

namespace {

// ALSA prints its errors on the standard error stream unless given somewhere else to put them.
void ignore_alsa(const char*, int, const char*, int, const char*, ...) {}
void ignore_sdl(void*, int, SDL_LogPriority, const char*) {}

}  // namespace

const sdl_functions* sdl_library() { return library_table<sdl_functions>("libSDL2-2.0.so.0"); }

bool sdl_start_audio(const sdl_functions& sdl) {
  std::string why_not;  // no device is no message
  return start_sdl_subsystem(
      sdl_audio_subsystem,
      [&sdl] {
        sdl.SDL_LogSetOutputFunction(&ignore_sdl, nullptr);
        sdl.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        static bool alsa_quiet = false;
        if (alsa_quiet) return;
        alsa_quiet = true;
        // SDL brought ALSA in with itself; a machine without it has nothing to silence.
        if (void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD)) {
          decltype(&::snd_lib_error_set_handler) set_handler = nullptr;
          if (bind_function(alsa, "snd_lib_error_set_handler", set_handler)) set_handler(&ignore_alsa);
        }
      },
      why_not);
}

void sdl_stop_audio() { stop_sdl_subsystem(sdl_audio_subsystem); }

void send_sound_library_messages_to_the_log() {
  // A user's own choice of where they go stands.
  ::setenv("PULSE_LOG_SYSLOG", "1", 0);
}

}  // namespace quintaravel::platform::host
