#pragma once
// poll_events and end_program as the layers above the frame reach them.
// The poll runs before every step of the main loop, so its idle path is one
// flag test and a step count, inlined; only a pending request or the end of a
// batch of steps leaves it.

#include <atomic>
#include <cstdint>
#include <exception>

#include "runtime/frame_state.h"
#include "platform/flow.h"

namespace quintaravel::runtime {

class program_control {
 public:
  virtual ~program_control() = default;
  // The rest of poll_events, when the hint was up or the program is paused.
  virtual void take_requests() = 0;
  [[noreturn]] virtual void end_program() = 0;
};

class events {
 public:
  events(frame_state& state, program_control& control, platform::program_flow& flow)
      : state_(state), control_(control), flow_(flow), steps_left_(flow.steps_left()) {}

  void poll_events() {
    // The host paces and draws once a batch, not once a step: no clock is read here.
    if (--steps_left_ == 0) [[unlikely]] flow_.steps_taken();
    // A plain load first: the exchange that clears the hint is a locked
    // instruction, paid only when the hint is up. A pause never outlasts
    // take_requests, so the hint alone tells whether there is work.
    if (!state_.pending_hint.load(std::memory_order_relaxed)) [[likely]] return;
    control_.take_requests();
  }
  [[noreturn]] void end_program() {
    control_.end_program();
    std::terminate();  // not reached: the override does not return either
  }
  platform::program_flow& flow() { return flow_; }

 private:
  frame_state& state_;
  program_control& control_;
  platform::program_flow& flow_;
  std::uint32_t& steps_left_;
};

}  // namespace quintaravel::runtime
