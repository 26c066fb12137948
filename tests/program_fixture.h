#pragma once
// The layers above the platform wired over the fake machine, with doubles for
// the frame's control and the speaker driver that record what they are asked.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "console/keyboard_input.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "runtime/frame_state.h"
#include "picker/main_loop.h"
#include "platform/fake/fake_machine.h"
#include "random/random_generator.h"

namespace quintaravel::testing {

struct program_ended {};

// Counts every poll when told to keep the hint up, so that each poll_events
// call reaches it.
class recording_control final : public runtime::program_control {
 public:
  explicit recording_control(runtime::frame_state& state) : state_(state) {}
  void take_requests() override {
    ++polls;
    if (on_poll) on_poll();
    state_.pending_hint.store(count_every_poll);
  }
  [[noreturn]] void end_program() override {
    ++ends;
    throw program_ended{};
  }
  void count_all_polls() {
    count_every_poll = true;
    state_.pending_hint.store(true);
  }

  bool count_every_poll = false;
  int polls = 0;
  int ends = 0;
  std::function<void()> on_poll;

 private:
  runtime::frame_state& state_;
};

struct tone_request {
  std::int16_t frequency;
  float duration;
  int polls_before;  // polls made before the request, to place it among the steps
  friend bool operator==(const tone_request& a, const tone_request& b) {
    return a.frequency == b.frequency && a.duration == b.duration;
  }
};

class recording_tones final : public console::tone_driver {
 public:
  explicit recording_tones(const recording_control& control) : control_(control) {}
  void sound_tone(std::int16_t frequency, float duration) override {
    requests.push_back({frequency, duration, control_.polls});
    if (log != nullptr) log->push_back("tone " + std::to_string(frequency) + " " + std::to_string(static_cast<int>(duration)));
  }
  void stop_tones() override { ++stops; }
  std::vector<tone_request> requests;
  int stops = 0;
  platform::fake::event_log* log = nullptr;

 private:
  const recording_control& control_;
};

struct program_fixture {
  explicit program_fixture(platform::video_mode mode = {}) : machine(mode) {
    screen.start();
    keys.start(flags.input_redirected);
  }

  platform::fake::fake_machine machine;
  runtime::frame_state flags;
  recording_control control{flags};
  runtime::events events{flags, control, machine.flow};
  console::text_screen screen{machine.display, machine.dos, flags};
  console::keyboard_input keys{machine.keyboard, machine.dos, events, screen};
  recording_tones tones{control};
  random::random_generator random{machine.clock};
  picker::main_loop loop{events, random, screen, keys, tones};
};

// The run-time error number an action raises, or nothing.
template <class Action>
std::optional<runtime::error_number> error_raised(Action&& action) {
  try {
    action();
  } catch (const runtime::run_time_error& error) {
    return error.number();
  }
  return std::nullopt;
}

}  // namespace quintaravel::testing
