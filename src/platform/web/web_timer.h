#pragma once
// The timer interrupt in the page. There is one thread, the program's: the
// ticks fall due by the page's clock and run, in order, wherever the program
// waits or takes a paced step, never on a thread of their own. Their times
// are the PC's (2048 input clocks apart while the timer runs fast), so a
// tick that runs late still counts, and sounds, at its own moment.

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/interrupts.h"
#include "platform/speaker.h"
#include "platform/timer.h"

namespace quintaravel::platform::web {

class web_timer final : public timer {
 public:
  static constexpr double fast_period_ms = 2048.0 * 1000.0 / timer_input_hz;

  explicit web_timer(interrupt_lock& interrupts) : interrupts_(interrupts) {}

  void set_rate(timer_rate rate) override;
  void set_tick_handler(std::function<void()> handler) override { handler_ = std::move(handler); }
  void set_masked(bool masked) override { masked_ = masked; }
  void pass_on_tick() override { ++passed_on_; }
  std::uint64_t ticks_run() const override { return ticks_run_; }
  void wait_for_tick(std::uint64_t seen) override;

  // Runs every tick due by `now` (ms, the page's clock).
  void run_due(double now);
  // When the next tick falls due, while one can.
  std::optional<double> next_due() const;
  bool running_fast() const { return fast_; }
  // Runs as the timer goes fast (a tone starts).
  void set_on_fast(std::function<void()> on_fast) { on_fast_ = std::move(on_fast); }
  // How a tick wait passes the time until the tick: the pace's, set once.
  void set_waiter(std::function<void(double due)> wait_until_due) { waiter_ = std::move(wait_until_due); }
  // The moment of the tick being handled, or nothing outside a tick.
  std::optional<double> tick_moment() const { return in_tick_ ? std::optional<double>(due_) : std::nullopt; }

 private:
  interrupt_lock& interrupts_;
  std::function<void()> handler_;
  std::function<void()> on_fast_;
  std::function<void(double)> waiter_;
  bool fast_ = false;
  bool masked_ = false;
  bool in_tick_ = false;
  double next_ = 0;
  double due_ = 0;
  std::uint64_t ticks_run_ = 0;
  std::uint64_t passed_on_ = 0;
};

}  // namespace quintaravel::platform::web
