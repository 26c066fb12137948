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

  // The program has taken the steps it was allowed since the last call (each
  // poll_events is one). The host paces and draws here; the answer is how many
  // steps may pass before the next call (at least 1).
  virtual std::uint32_t steps_taken() = 0;
  // How many steps may pass before the first call of steps_taken.
  virtual std::uint32_t first_batch() const = 0;

  // The program is about to block (a key, a pause, the exit): the screen is
  // drawn now, and kept blinking and repainted while it waits.
  virtual void about_to_wait() = 0;

  // Installs what the host calls, on a thread of its own and without waiting,
  // when it asks the program to end (termination signals). Empty removes it;
  // the call returns only when no call of the old handler is still running.
  virtual void set_end_handler(std::function<void()> handler) = 0;
};

}  // namespace quintaravel::platform
