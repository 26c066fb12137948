#pragma once
// What the program tells the host about its own flow, so that the host can
// pace it and show it: display calls only change the text memory, and the
// screen is brought up to date here.

#include <cstdint>
#include <functional>

namespace quintaravel::platform {

// Thrown out of a blocking host call (a key wait) once the host has asked the
// program to end; whoever runs the program then takes the exit without a key wait.
struct end_requested {};

class program_flow {
 public:
  virtual ~program_flow() = default;

  // The steps the program may still take before it next calls steps_taken;
  // each poll_events takes one. Only the program's own thread touches it: the
  // host lowers it from there to end a batch early.
  virtual std::uint32_t& steps_left() = 0;
  // steps_left has run out. The host paces and draws here, and sets steps_left
  // for the next batch (at least 1).
  virtual void steps_taken() = 0;

  // The program is about to block (a key, a pause, the exit): the screen is
  // drawn now, and kept blinking and repainted while it waits.
  virtual void about_to_wait() = 0;

  // Installs what the host calls, on a thread of its own and without waiting,
  // when it asks the program to end (termination signals). Empty removes it;
  // the call returns only when no call of the old handler is still running.
  virtual void set_end_handler(std::function<void()> handler) = 0;
};

}  // namespace quintaravel::platform
