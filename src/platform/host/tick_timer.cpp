#include "platform/host/tick_timer.h"

#include <chrono>

namespace quintaravel::platform::host {

namespace {
constexpr auto fast_period = std::chrono::nanoseconds(2048LL * 1'000'000'000 / timer_input_hz);
}

tick_timer::~tick_timer() {
  {
    std::scoped_lock hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void tick_timer::set_rate(timer_rate rate) {
  {
    std::scoped_lock hold(mutex_);
    rate_ = rate;
    // No thread until the timer first runs fast.
    if (rate == timer_rate::fast && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void tick_timer::set_tick_handler(std::function<void()> handler) {
  std::scoped_lock hold(mutex_);
  handler_ = std::move(handler);
}

void tick_timer::set_masked(bool masked) {
  std::scoped_lock hold(mutex_);
  masked_ = masked;
}

void tick_timer::run() {
  std::unique_lock hold(mutex_);
  while (!stopping_) {
    wake_.wait(hold, [this] { return stopping_ || rate_ == timer_rate::fast; });
    // An absolute schedule: a late tick does not push the ones after it.
    auto next = std::chrono::steady_clock::now() + fast_period;
    while (!stopping_ && rate_ == timer_rate::fast) {
      hold.unlock();
      std::this_thread::sleep_until(next);
      next += fast_period;
      hold.lock();
      if (masked_ || !handler_ || rate_ != timer_rate::fast) continue;
      // Called without the timer's own lock: a handler may change the rate.
      std::function<void()> handler = handler_;
      hold.unlock();
      {
        std::scoped_lock interrupts_off(interrupt_lock_);
        handler();
      }
      hold.lock();
    }
  }
}

}  // namespace quintaravel::platform::host
