#pragma once
// SDL starts and stops its subsystems one at a time: the window's video on
// its thread and the speaker's audio on another take this lock around every
// start-up and shut-down (and the global settings made before them).

#include <mutex>

namespace quintaravel::platform::host {

std::mutex& sdl_start_mutex();

}  // namespace quintaravel::platform::host
