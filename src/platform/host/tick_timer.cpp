#include "platform/host/tick_timer.h"

#include <sys/prctl.h>

#include <algorithm>

#include "platform/host/thread_start.h"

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
// A thread woken by a tick has this long past the next tick's due time to come
// back to the timer before that tick runs without it. On the PC the program
// ran between two interrupts; here it may wait for a core, and a tone queued
// in the last tick of the one before would otherwise miss it and leave a gap.
// The speaker places a change made this late at its due sample still.
constexpr auto woken_grace = std::chrono::milliseconds(15);
// How long after the rate goes normal the thread still wakes where a new
// count could be taken up (36 times a second): beeps come in runs.
constexpr clocks linger_clocks = input_hz;
constexpr clocks never = std::numeric_limits<clocks>::max();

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

channel_schedule::clocks channel_schedule::next_take_up(clocks from) const {
  if (pending_ && reload_at_ > from) return reload_at_;
  clocks phase = phase_;
  clocks count = count_;
  if (pending_) {
    phase = reload_rising_ ? reload_at_ : reload_at_ + pending_count_ / 2;
    count = pending_count_;
  }
  const clocks half = count / 2;
  return phase + (floor_div(from - phase, half) + 1) * half;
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
  returned_.notify_all();
  if (thread_.joinable()) thread_.join();
}

clocks tick_timer::clocks_at(time_point t) const {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_).count();
  return floor_div(ns, ns_per_s) * input_hz + (ns - floor_div(ns, ns_per_s) * ns_per_s) * input_hz / ns_per_s;
}

tick_timer::time_point tick_timer::time_of(clocks c) const {
  const clocks seconds = floor_div(c, input_hz);
  // Rounded up, so that the clock read at that moment is the clock asked for.
  const std::int64_t ns = seconds * ns_per_s + ceil_div((c - seconds * input_hz) * ns_per_s, input_hz);
  return epoch_ + std::chrono::nanoseconds(ns);
}

tick_timer::time_point tick_timer::event_time() const {
  if (on_tick_thread()) {
    return time_point(std::chrono::nanoseconds(due_ns_.load(std::memory_order_relaxed)));
  }
  return step_clock_ ? step_clock_() : std::chrono::steady_clock::now();
}

tick_timer::time_point tick_timer::next_tick_due() const {
  std::scoped_lock hold(mutex_);
  const std::optional<clocks> next = next_tick();
  return next ? time_of(*next) : time_point::max();
}

std::optional<clocks> tick_timer::next_tick() const {
  if (!handler_) return std::nullopt;
  clocks from = delivered_ + 1;
  for (std::uint32_t i = 0; i < folded_ahead_; ++i) {
    const std::optional<clocks> left_out = schedule_.next_fast_edge(from);
    if (!left_out) return std::nullopt;
    from = *left_out + 1;
  }
  return schedule_.next_fast_edge(from);
}

void tick_timer::settle_folded(clocks now, bool cancel) {
  while (folded_ahead_ > 0) {
    const std::optional<clocks> left_out = schedule_.next_fast_edge(delivered_ + 1);
    if (!left_out || *left_out > now) break;
    delivered_ = *left_out;
    --folded_ahead_;
    ++folded_owed_;
    ticks_run_.fetch_add(1, std::memory_order_release);
  }
  if (cancel) folded_ahead_ = 0;
}

void tick_timer::wake_if_sooner(clocks) {
  // Only a tick to run is a reason; the thread plans its other wakes itself.
  const std::optional<clocks> next = next_tick();
  if (next && *next < planned_) wake_.notify_all();
}

// The setters take the interrupt lock first, as the tick does: once one
// returns, no tick is under way and the next one sees the change.
void tick_timer::set_rate(timer_rate rate) {
  const bool fast = rate == timer_rate::fast;
  bool went_fast = false;
  {
    std::scoped_lock hold(interrupt_lock_, mutex_);
    // From the handler, at the tick it handles: a handler that ran late on a
    // busy machine does not let the fast count run on meanwhile.
    const clocks now = clocks_at(event_time());
    settle_folded(now, true);
    went_fast = fast && !fast_.load(std::memory_order_relaxed);
    fast_.store(fast, std::memory_order_relaxed);
    schedule_.write_count(fast ? channel_schedule::fast_count : channel_schedule::normal_count, now);
    if (!fast && !woken_at_sleeps_) linger_until_ = now + linger_clocks;
    ++version_;
    if (fast && !thread_.joinable() && !threadless_) {
      // No thread until the timer first runs fast. Without one, the ticks
      // are run by the program's thread while it waits for them.
      threadless_ = !start_thread(thread_, "qv-ticks", [this] { run(); });
    } else if (!woken_at_sleeps_ || on_tick_thread()) {
      wake_if_sooner(now);
    }
  }
  if (went_fast && on_fast_) on_fast_();
}

void tick_timer::set_tick_handler(std::function<void()> handler) {
  std::scoped_lock hold(interrupt_lock_, mutex_);
  const clocks now = clocks_at(event_time());
  settle_folded(now, true);
  handler_ = std::move(handler);
  ++version_;
  if (!woken_at_sleeps_ || on_tick_thread()) wake_if_sooner(now);
}

void tick_timer::set_woken_at_sleeps(bool at_sleeps) {
  std::scoped_lock hold(mutex_);
  woken_at_sleeps_ = at_sleeps;
  if (!at_sleeps) wake_if_sooner(clocks_at(std::chrono::steady_clock::now()));
}

void tick_timer::program_sleeps() {
  std::scoped_lock hold(mutex_);
  wake_if_sooner(clocks_at(std::chrono::steady_clock::now()));
}

bool tick_timer::on_tick_thread() const {
  const std::thread::id self = std::this_thread::get_id();
  return self == tick_thread_.load(std::memory_order_relaxed) || self == borrowed_.load(std::memory_order_relaxed);
}

void tick_timer::set_masked(bool masked) {
  std::scoped_lock hold(interrupt_lock_, mutex_);
  masked_ = masked;
  // The driver masks the timer as it queues a tone: what a woken waiter came to do is done.
  came_back();
}

void tick_timer::fold_quiet_ticks(std::uint32_t count) {
  std::scoped_lock hold(mutex_);
  folded_ahead_ = count;
}

std::uint32_t tick_timer::take_folded_ticks() {
  std::scoped_lock hold(mutex_);
  settle_folded(clocks_at(std::chrono::steady_clock::now()), false);
  const std::uint32_t taken = folded_owed_;
  folded_owed_ = 0;
  return taken;
}

void tick_timer::came_back() {
  if (!woken_owe_return_ || on_tick_thread()) return;
  woken_owe_return_ = false;
  returned_.notify_all();
}

std::uint64_t tick_timer::ticks_run() const {
  std::scoped_lock hold(mutex_);
  std::uint64_t passed = ticks_run_.load(std::memory_order_acquire);
  if (folded_ahead_ == 0) return passed;
  // Answered from the clock: the left-out ticks whose time has come.
  const clocks now = clocks_at(std::chrono::steady_clock::now());
  clocks from = delivered_ + 1;
  for (std::uint32_t i = 0; i < folded_ahead_; ++i) {
    const std::optional<clocks> left_out = schedule_.next_fast_edge(from);
    if (!left_out || *left_out > now) break;
    ++passed;
    from = *left_out + 1;
  }
  return passed;
}

void tick_timer::wait_for_tick(std::uint64_t seen) {
  std::unique_lock hold(mutex_);
  const auto ticked = [&] { return stopping_ || ticks_run_.load(std::memory_order_relaxed) > seen; };
  came_back();
  // A paced program's wait runs the ticks itself: the tick thread has not
  // been told of them, and one thread woken a tick costs half of two.
  if (threadless_ || woken_at_sleeps_) {
    run_ticks(hold, ticked, std::chrono::steady_clock::now() + longest_tick_wait);
    return;
  }
  ++waiting_;
  tick_done_.wait_for(hold, longest_tick_wait, ticked);
  --waiting_;
}

void tick_timer::run() {
  tick_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // The kernel may otherwise let a wake-up slip by 50 µs to batch it with others.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock hold(mutex_);
  run_ticks(hold, [] { return false; }, time_point::max());
}

void tick_timer::run_ticks(std::unique_lock<std::mutex>& hold, const std::function<bool()>& enough, time_point until) {
  const bool own_thread = until == time_point::max();
  const auto sleep_until = [&](clocks when) {
    planned_ = when;
    const std::uint64_t version = version_;
    const auto changed = [&] { return stopping_ || version_ != version; };
    if (when == never && own_thread) {
      wake_.wait(hold, changed);
    } else {
      wake_.wait_until(hold, when == never ? until : std::min(until, time_of(when)), changed);
    }
    planned_ = std::numeric_limits<clocks>::min();
    wakes_.fetch_add(1, std::memory_order_relaxed);
  };
  for (;;) {
    if (stopping_ || enough() || (!own_thread && std::chrono::steady_clock::now() >= until)) return;
    const std::optional<clocks> next = next_tick();
    const clocks now = clocks_at(std::chrono::steady_clock::now());
    if (!next) {
      // Nothing to run until the rate or the handler changes. Soon after a
      // tone the thread looks where a new one could first tick, so that
      // starting it needs no wake-up call.
      sleep_until(now < linger_until_ ? schedule_.next_take_up(now) : never);
      continue;
    }
    // An absolute schedule: a late tick does not push the ones after it.
    if (now < *next) {
      sleep_until(*next);
      continue;
    }

    // A thread the last tick woke has not run yet: the tick waits for it a little.
    if (woken_owe_return_) {
      returned_.wait_until(hold, time_of(*next) + woken_grace, [&] { return stopping_ || !woken_owe_return_; });
      woken_owe_return_ = false;
      continue;
    }
    run_tick(hold, std::nullopt, own_thread);
  }
}

bool tick_timer::run_tick(std::unique_lock<std::mutex>& hold, std::optional<clocks> moment, bool own_thread) {
  // Due: the tick waits for interrupts to be on, like the PC's.
  hold.unlock();
  std::unique_lock interrupts_off(interrupt_lock_);
  hold.lock();
  if (stopping_ || !handler_) return false;
  const clocks at = moment ? *moment : clocks_at(std::chrono::steady_clock::now());
  std::optional<clocks> edge = next_tick();
  if (!edge || *edge > at) return false;
  // The quiet ticks before this one have all passed: the handler counts them.
  folded_owed_ += folded_ahead_;
  ticks_run_.fetch_add(folded_ahead_, std::memory_order_release);
  folded_ahead_ = 0;
  if (at - *edge > most_behind) {
    if (const std::optional<clocks> latest = schedule_.next_fast_edge(at - channel_schedule::fast_count + 1);
        latest && *latest <= at) {
      edge = latest;
    }
  }
  delivered_ = *edge;
  if (masked_) return true;
  // A copy, since the handler may remove itself; the driver's fits in place.
  const std::function<void()> handler = handler_;
  due_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(time_of(*edge).time_since_epoch()).count(),
                std::memory_order_relaxed);
  // Run by another thread, the tick is that thread's while it runs.
  if (!own_thread) borrowed_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // Without the timer's own lock: a handler may change the rate.
  hold.unlock();
  handler();
  hold.lock();
  if (!own_thread) borrowed_.store(std::thread::id(), std::memory_order_relaxed);
  ticks_run_.fetch_add(1, std::memory_order_release);
  woken_owe_return_ = own_thread && waiting_ > 0;
  interrupts_off.unlock();
  tick_done_.notify_all();
  return true;
}

void tick_timer::run_due(time_point moment) {
  std::unique_lock hold(mutex_);
  const clocks at = clocks_at(moment);
  while (!stopping_) {
    const std::optional<clocks> next = next_tick();
    if (!next || *next > at || !run_tick(hold, at, false)) return;
  }
}

}  // namespace quintaravel::platform::host
