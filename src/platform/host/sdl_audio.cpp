#include "platform/host/sdl_audio.h"

#include <alsa/asoundlib.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "platform/host/library_names.h"
#include "platform/host/sdl_start.h"

namespace quintaravel::platform::host {

namespace {

// ALSA prints its errors on the standard error stream unless given somewhere else to put them.
void ignore_alsa(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  // SDL brought ALSA in with itself; a machine without it has nothing to silence.
  if (void* alsa = loaded_shared_library(alsa_soname)) {
    decltype(&::snd_lib_error_set_handler) set_handler = nullptr;
    if (bind_function(alsa, "snd_lib_error_set_handler", set_handler)) set_handler(&ignore_alsa);
  }
}

}  // namespace

const sdl_audio_functions* sdl_audio_library() { return library_table<sdl_audio_functions>(sdl_soname); }

bool sdl_start_audio() {
  static std::once_flag alsa_quiet;
  std::call_once(alsa_quiet, silence_alsa);
  std::string why_not;  // no device is no message
  return start_sdl_subsystem(sdl_audio_subsystem, {}, why_not);
}

void sdl_stop_audio() { stop_sdl_subsystem(sdl_audio_subsystem); }

void send_sound_library_messages_to_the_log() {
  // A user's own choice of where they go stands.
  ::setenv("PULSE_LOG_SYSLOG", "1", 0);
}

}  // namespace quintaravel::platform::host
