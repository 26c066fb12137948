#pragma once
// Timer channel 0, its interrupt and the interrupt controller's mask bit.
// The handler runs with the machine's interrupt lock held.

#include <cstdint>
#include <functional>

namespace quintaravel::platform {

enum class timer_rate {
  normal,  // divisor 65536, about 18.2 ticks a second
  fast,    // divisor 2048, about 582.6 ticks a second
};

class timer {
 public:
  virtual ~timer() = default;
  // A new rate takes effect where the PC's timer would take up its new count.
  virtual void set_rate(timer_rate rate) = 0;
  // Runs on every fast tick while set, with the interrupt lock held; empty
  // puts back the normal clock handler, which serves the normal rate's ticks.
  virtual void set_tick_handler(std::function<void()> handler) = 0;
  virtual void set_masked(bool masked) = 0;
  // Called by the tick handler: the interrupt goes on to the normal clock
  // handler, which counts it as one tick of the time of day.
  virtual void pass_on_tick() = 0;

  // The handler, as it runs, may say that the next `count` ticks would change
  // nothing the program can observe: the timer may then leave them out and
  // have them counted at the handler's next run. By default every tick runs.
  virtual void fold_quiet_ticks(std::uint32_t /*count*/) {}
  // The ticks left out so far and not yet counted, each given once; with the
  // interrupt lock held. The handler counts them first thing, and a stop
  // counts those that passed before it.
  virtual std::uint32_t take_folded_ticks() { return 0; }

  // How many ticks have passed while the handler was set, those left out included.
  virtual std::uint64_t ticks_run() const = 0;
  // Blocks until the handler has run a tick after the first `seen` ones
  // (at once if it has), or for a bounded while when the timer does not tick.
  virtual void wait_for_tick(std::uint64_t seen) = 0;
};

}  // namespace quintaravel::platform
