#pragma once
// SDL's subsystems start and stop here, one at a time: the window's video on
// its thread and the speaker's audio on another. SDL itself goes with the last
// subsystem, so neither side can shut the other's down.

#include <cstdint>
#include <functional>
#include <string>

namespace quintaravel::platform::host {

// SDL's own numbers for the two subsystems (checked against its header where it is included).
inline constexpr std::uint32_t sdl_audio_subsystem = 0x00000010u;
inline constexpr std::uint32_t sdl_video_subsystem = 0x00000020u;

// Starts a subsystem; `before` runs first under the same lock (the global
// hints and the log output are set there). False, with SDL's reason in
// `error`, when it does not start.
bool start_sdl_subsystem(std::uint32_t subsystem, const std::function<void()>& before, std::string& error);
// Stops a subsystem that started; SDL quits once none is left.
void stop_sdl_subsystem(std::uint32_t subsystem);

}  // namespace quintaravel::platform::host
