#include "platform/host/tick_timer.h"

#include <chrono>

namespace quintaravel::platform::host {

namespace {
constexpr auto fast_period = std::chrono::nanoseconds(2048LL * 1'000'000'000 / timer_input_hz);
}

tick_timer::~tick_timer() {
  {
    std::scoped_lock hold(interrupt_lock_, mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// The setters take the interrupt lock first, as the tick does: once one
// returns, no tick is under way and the next one sees the change.
void tick_timer::set_rate(timer_rate rate) {
  {
    std::scoped_lock hold(interrupt_lock_, mutex_);
    rate_ = rate;
    // No thread until the timer first runs fast.
    if (rate == timer_rate::fast && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void tick_timer::set_tick_handler(std::function<void()> handler) {
  std::scoped_lock hold(interrupt_lock_, mutex_);
  handler_ = std::move(handler);
}

void tick_timer::set_masked(bool masked) {
  std::scoped_lock hold(interrupt_lock_, mutex_);
  masked_ = masked;
}

void tick_timer::run() {
  for (;;) {
    {
      std::unique_lock hold(mutex_);
      wake_.wait(hold, [this] { return stopping_ || rate_ == timer_rate::fast; });
      if (stopping_) return;
    }
    // An absolute schedule: a late tick does not push the ones after it.
    auto next = std::chrono::steady_clock::now() + fast_period;
    for (bool fast = true; fast;) {
      std::this_thread::sleep_until(next);
      next += fast_period;
      std::scoped_lock interrupts_off(interrupt_lock_);
      std::function<void()> handler;
      {
        std::scoped_lock hold(mutex_);
        fast = !stopping_ && rate_ == timer_rate::fast;
        if (fast && !masked_) handler = handler_;
      }
      // Without the timer's own lock: a handler may change the rate.
      if (handler) handler();
    }
  }
}

}  // namespace quintaravel::platform::host
