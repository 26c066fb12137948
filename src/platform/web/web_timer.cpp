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
  while (ticks_run_ <= seen) {
    const std::optional<double> next = next_due();
    if (!next || masked_ || !waiter_) {
      // Not ticking: a bounded while, a normal tick's length.
      page_wait(55);
      return;
    }
    waiter_(*next);
    run_due(*next);
  }
}

}  // namespace quintaravel::platform::web
