#include "platform/host/tick_timer.h"

#include <sys/prctl.h>

#include <algorithm>

namespace quintaravel::platform::host {

namespace {

using clocks = channel_schedule::clocks;
constexpr clocks input_hz = timer_input_hz;
constexpr std::int64_t ns_per_s = 1'000'000'000;
// A tick thread held up longer than this (a stopped process) runs the ticks
// it missed as one, as the interrupt controller keeps only one waiting.
constexpr clocks most_behind = 64 * channel_schedule::fast_count;
// A waiter looks again after this even when no tick comes.
constexpr auto longest_tick_wait = std::chrono::milliseconds(100);

clocks floor_div(clocks a, clocks b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }
clocks ceil_div(clocks a, clocks b) { return -floor_div(-a, b); }

// The first edge at or after `from` of a wave with rising edges at phase + k × count, k ≥ 0.
clocks edge_from(clocks phase, clocks count, clocks from) {
  return phase + std::max<clocks>(0, ceil_div(from - phase, count)) * count;
}

}  // namespace

void channel_schedule::settle(clocks now) {
  if (!pending_ || reload_at_ > now) return;
  phase_ = reload_rising_ ? reload_at_ : reload_at_ + pending_count_ / 2;
  count_ = pending_count_;
  pending_ = false;
}

void channel_schedule::write_count(std::uint32_t count, clocks now) {
  settle(now);
  // A count written before the last one was taken up replaces it at the same reload.
  if (!pending_) {
    const clocks half = count_ / 2;
    const clocks boundary = floor_div(now - phase_, half) + 1;
    reload_at_ = phase_ + boundary * half;
    // Even boundaries end the low half: the output rises there, and that edge interrupts.
    reload_rising_ = ((boundary % 2) + 2) % 2 == 0;
    pending_ = true;
  }
  pending_count_ = count;
}

std::optional<channel_schedule::clocks> channel_schedule::next_fast_edge(clocks from) const {
  if (count_ == fast_count) {
    const clocks edge = edge_from(phase_, count_, from);
    if (!pending_ || edge < reload_at_) return edge;
  }
  if (pending_ && pending_count_ == fast_count) {
    // Taken up at a falling boundary, the new count first runs its low half.
    const clocks first = reload_rising_ ? reload_at_ : reload_at_ + fast_count / 2;
    return edge_from(first, fast_count, from);
  }
  return std::nullopt;
}

tick_timer::tick_timer(interrupt_lock& interrupts)
    : epoch_(std::chrono::steady_clock::now()), interrupt_lock_(interrupts) {}

tick_timer::~tick_timer() {
  {
    std::scoped_lock hold(interrupt_lock_, mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  tick_done_.notify_all();
  if (thread_.joinable()) thread_.join();
}

clocks tick_timer::clocks_at(time_point t) const {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_).count();
  return floor_div(ns, ns_per_s) * input_hz + (ns - floor_div(ns, ns_per_s) * ns_per_s) * input_hz / ns_per_s;
}

tick_timer::time_point tick_timer::time_of(clocks c) const {
  const clocks seconds = floor_div(c, input_hz);
  const std::int64_t ns = seconds * ns_per_s + (c - seconds * input_hz) * ns_per_s / input_hz;
  return epoch_ + std::chrono::nanoseconds(ns);
}

tick_timer::time_point tick_timer::event_time() const {
  if (std::this_thread::get_id() == tick_thread_.load(std::memory_order_relaxed)) {
    return time_point(std::chrono::nanoseconds(due_ns_.load(std::memory_order_relaxed)));
  }
  return std::chrono::steady_clock::now();
}

// The setters take the interrupt lock first, as the tick does: once one
// returns, no tick is under way and the next one sees the change.
void tick_timer::set_rate(timer_rate rate) {
  const bool fast = rate == timer_rate::fast;
  bool went_fast = false;
  {
    std::scoped_lock hold(interrupt_lock_, mutex_);
    went_fast = fast && !fast_.load(std::memory_order_relaxed);
    fast_.store(fast, std::memory_order_relaxed);
    schedule_.write_count(fast ? channel_schedule::fast_count : channel_schedule::normal_count,
                          clocks_at(std::chrono::steady_clock::now()));
    ++version_;
    // No thread until the timer first runs fast.
    if (fast && !thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
  if (went_fast && on_fast_) on_fast_();
}

void tick_timer::set_tick_handler(std::function<void()> handler) {
  {
    std::scoped_lock hold(interrupt_lock_, mutex_);
    handler_ = std::move(handler);
    ++version_;
  }
  wake_.notify_all();
}

void tick_timer::set_masked(bool masked) {
  std::scoped_lock hold(interrupt_lock_, mutex_);
  masked_ = masked;
}

void tick_timer::wait_for_tick(std::uint64_t seen) {
  std::unique_lock hold(mutex_);
  tick_done_.wait_for(hold, longest_tick_wait,
                      [&] { return stopping_ || ticks_run_.load(std::memory_order_relaxed) > seen; });
}

void tick_timer::run() {
  tick_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // The kernel may otherwise let a wake-up slip by 50 µs to batch it with others.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock hold(mutex_);
  for (;;) {
    if (stopping_) return;
    const std::optional<clocks> next = handler_ ? schedule_.next_fast_edge(delivered_ + 1) : std::nullopt;
    if (!next) {
      // Nothing to run until the rate or the handler changes.
      const std::uint64_t version = version_;
      wake_.wait(hold, [&] { return stopping_ || version_ != version; });
      continue;
    }
    // An absolute schedule: a late tick does not push the ones after it.
    const time_point due = time_of(*next);
    if (std::chrono::steady_clock::now() < due) {
      const std::uint64_t version = version_;
      wake_.wait_until(hold, due, [&] { return stopping_ || version_ != version; });
      continue;
    }

    // Due: the tick waits for interrupts to be on, like the PC's.
    hold.unlock();
    std::unique_lock interrupts_off(interrupt_lock_);
    hold.lock();
    if (stopping_ || !handler_) continue;
    const clocks now = clocks_at(std::chrono::steady_clock::now());
    std::optional<clocks> edge = schedule_.next_fast_edge(delivered_ + 1);
    if (!edge || *edge > now) continue;
    if (now - *edge > most_behind) {
      if (const std::optional<clocks> latest = schedule_.next_fast_edge(now - channel_schedule::fast_count + 1);
          latest && *latest <= now) {
        edge = latest;
      }
    }
    delivered_ = *edge;
    if (masked_) continue;
    // A copy, since the handler may remove itself; the driver's fits in place.
    const std::function<void()> handler = handler_;
    due_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(time_of(*edge).time_since_epoch()).count(),
                  std::memory_order_relaxed);
    // Without the timer's own lock: a handler may change the rate.
    hold.unlock();
    handler();
    hold.lock();
    ticks_run_.fetch_add(1, std::memory_order_release);
    interrupts_off.unlock();
    tick_done_.notify_all();
  }
}

}  // namespace quintaravel::platform::host
