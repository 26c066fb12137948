#pragma once
// poll_events and end_program as the layers above the frame reach them.
// The poll runs before every step of the main loop, so its idle path is one
// flag test, inlined; only a pending request or a pause leaves it.

#include <atomic>
#include <exception>

#include "frame/frame_state.h"

namespace quintaravel::frame {

class program_control {
 public:
  virtual ~program_control() = default;
  // The rest of poll_events, when the hint was up or the program is paused.
  virtual void take_requests() = 0;
  [[noreturn]] virtual void end_program() = 0;
};

class events {
 public:
  events(frame_state& state, program_control& control) : state_(state), control_(control) {}

  void poll_events() {
    // A plain load first: the exchange that clears the hint is a locked
    // instruction, paid only when the hint is up.
    if (!state_.pending_hint.load(std::memory_order_relaxed) && !state_.pause_active) [[likely]] return;
    control_.take_requests();
  }
  [[noreturn]] void end_program() {
    control_.end_program();
    std::terminate();  // not reached: the override does not return either
  }

 private:
  frame_state& state_;
  program_control& control_;
};

}  // namespace quintaravel::frame
