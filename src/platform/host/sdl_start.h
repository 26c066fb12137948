#pragma once
// SDL2 itself, shared by the window's video on its thread and the speaker's
// audio on another: the library loaded when the first of them needs it, its
// subsystems started and stopped one at a time, and what every subsystem
// needs set before it starts. SDL goes with the last subsystem, so neither
// side can shut the other's down. The audio's functions are in sdl_audio.h,
// the window's in window/sdl_video.h, each loaded the same way.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/host/library_names.h"
namespace quintaravel::platform::host {

// SDL's own numbers for the two subsystems (checked against its header where it is included).
inline constexpr std::uint32_t sdl_audio_subsystem = 0x00000010u;
inline constexpr std::uint32_t sdl_video_subsystem = 0x00000020u;

struct sdl_hint {
  const char* name;
  const char* value;
};

// Starts a subsystem. First, under the same lock: SDL's log silenced, SDL
// told to leave the signals alone (it would take SIGINT and SIGTERM), and
// `hints` set; SDL's end with its last subsystem clears its hints, so this is
// done at every start. False, with SDL's reason in `error`, when it does not
// start.
bool start_sdl_subsystem(std::uint32_t subsystem, std::initializer_list<sdl_hint> hints, std::string& error);
// Stops a subsystem that started; SDL quits once none is left.
void stop_sdl_subsystem(std::uint32_t subsystem);

// SDL's message for the last call that failed on this thread.
const char* sdl_error();
// SDL keeps its error text per thread: a thread that is not one of SDL's
// clears its own before it ends, or before SDL may end with its last
// subsystem.
void sdl_forget_this_threads_error();

}  // namespace quintaravel::platform::host
