#include "platform/web/web_timer.h"

#include <mutex>

#include "platform/web/page.h"

namespace quintaravel::platform::web {

void web_timer::set_rate(timer_rate rate) {
  const bool fast = rate == timer_rate::fast;
  if (fast == fast_) return;
  fast_ = fast;
  if (fast) {
    next_ = page_now() + fast_period_ms;
    if (on_fast_) on_fast_();
  }
}

std::optional<double> web_timer::next_due() const {
  if (!fast_ || !handler_) return std::nullopt;
  return next_;
}

void web_timer::run_due(double now) {
  if (in_tick_) return;
  while (fast_ && handler_ && !masked_ && next_ <= now) {
    due_ = next_;
    next_ += fast_period_ms;
    in_tick_ = true;
    {
      // A copy: the handler may take itself out (the last tone ends).
      const std::function<void()> handler = handler_;
      std::scoped_lock interrupts_off(interrupts_);
      handler();
      ++ticks_run_;
    }
    in_tick_ = false;
  }
}

void web_timer::wait_for_tick(std::uint64_t seen) {
  // Not ticking: a bounded while, a normal tick's length.
  const double deadline = page_now() + (next_due() ? 1000.0 : 55.0);
  while (ticks_run_ <= seen) {
    const double now = page_now();
    run_due(now);
    if (ticks_run_ > seen || now >= deadline) return;
    const std::optional<double> next = next_due();
    page_wait((next ? *next < deadline ? *next : deadline : deadline) - now);
  }
}

}  // namespace quintaravel::platform::web
