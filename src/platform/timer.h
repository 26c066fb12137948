#pragma once
// Timer channel 0, its interrupt and the interrupt controller's mask bit.
// The handler runs with the machine's interrupt lock held.

#include <functional>

namespace quintaravel::platform {

enum class timer_rate {
  normal,  // divisor 65536, about 18.2 ticks a second
  fast,    // divisor 2048, about 582.6 ticks a second
};

class timer {
 public:
  virtual ~timer() = default;
  virtual void set_rate(timer_rate rate) = 0;
  // Runs on every tick while set, with the interrupt lock held; empty removes it.
  virtual void set_tick_handler(std::function<void()> handler) = 0;
  virtual void set_masked(bool masked) = 0;
};

}  // namespace quintaravel::platform
