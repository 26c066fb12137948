#pragma once
// The speaker path wired as the host wires it (tick timer, sound card through
// SDL, the tone driver), for the tests and benchmarks that hear it through
// SDL's file driver.

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "console/tones.h"
#include "runtime/events.h"
#include "runtime/frame_state.h"
#include "platform/dos.h"
#include "platform/fake/fake_machine.h"
#include "platform/host/sdl_speaker.h"
#include "platform/host/tick_timer.h"
#include "platform/host/tone_timing.h"
#include "support/audio_file.h"

namespace quintaravel::testing {

// A frame that is never asked anything: nothing is pressed while tones play here.
class no_requests final : public runtime::program_control {
 public:
  void take_requests() override {}
  [[noreturn]] void end_program() override { throw platform::program_exit{0}; }
};

struct sound_path {
  platform::interrupt_lock interrupts;
  platform::host::tick_timer timer{interrupts};
  platform::host::sdl_speaker speaker{platform::host::speaker_clock(timer)};
  runtime::frame_state flags;
  no_requests control;
  platform::fake::fake_flow flow;
  runtime::events events{flags, control, flow};
  console::speaker_tones tones{timer, speaker, interrupts, events};

  bool playing() {
    std::scoped_lock interrupts_off(interrupts);
    return tones.state.tones_playing;
  }
  // Waits until the device has taken the samples of everything played so far
  // and `after` more; false when that took over 10 s.
  bool wait_until_rendered(std::chrono::duration<double> after) {
    const std::uint64_t wanted =
        speaker.samples_rendered() + static_cast<std::uint64_t>(speaker.sample_rate() * after.count());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (speaker.samples_rendered() < wanted) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

}  // namespace quintaravel::testing
