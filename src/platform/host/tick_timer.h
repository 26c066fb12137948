#pragma once
// The timer interrupt on the host: a thread that runs the tick handler on an
// absolute schedule while the timer runs fast, and sleeps while it is normal.
// It wakes only where a tick changes something the program can observe: the
// ticks the handler calls quiet are left out and counted at its next run.
// The setters wake it only where it must act sooner than it would.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/interrupts.h"
#include "platform/speaker.h"
#include "platform/timer.h"

namespace quintaravel::platform::host {

// Channel 0 counted in the timer's input clocks: a square wave whose rising
// edges are the interrupts. A new count is taken up at the end of the
// half-cycle under way, as the PC's timer does in its square-wave mode.
class channel_schedule {
 public:
  using clocks = std::int64_t;
  static constexpr std::uint32_t normal_count = 65536;
  static constexpr std::uint32_t fast_count = 2048;

  // Starts at the normal count with a rising edge at clock 0.
  void write_count(std::uint32_t count, clocks now);
  // The first interrupt at or after `from` while the count is the fast one.
  std::optional<clocks> next_fast_edge(clocks from) const;
  // Where a count written at `from` would be taken up: no fast tick can come before it.
  clocks next_take_up(clocks from) const;

 private:
  void settle(clocks now);

  std::uint32_t count_ = normal_count;
  clocks phase_ = 0;  // a rising edge of the count running now
  bool pending_ = false;
  clocks reload_at_ = 0;
  bool reload_rising_ = false;
  std::uint32_t pending_count_ = 0;
};

class tick_timer final : public timer {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit tick_timer(interrupt_lock& interrupts);
  ~tick_timer() override;
  tick_timer(const tick_timer&) = delete;
  tick_timer& operator=(const tick_timer&) = delete;

  void set_rate(timer_rate rate) override;
  void set_tick_handler(std::function<void()> handler) override;
  void set_masked(bool masked) override;
  void pass_on_tick() override { passed_on_.fetch_add(1, std::memory_order_relaxed); }
  void fold_quiet_ticks(std::uint32_t count) override;
  std::uint32_t take_folded_ticks() override;
  std::uint64_t ticks_run() const override;
  void wait_for_tick(std::uint64_t seen) override;

  // Runs, on the thread that set it, when the timer goes from the normal to
  // the fast rate (a tone starts); it must not call back into the timer.
  void set_on_fast(std::function<void()> on_fast) { on_fast_ = std::move(on_fast); }
  // True from a switch to the fast rate until the switch back: while a tone
  // is queued or sounding. One atomic load.
  bool running_fast() const { return fast_.load(std::memory_order_relaxed); }
  // Ticks the handler passed on to the normal clock.
  std::uint64_t passed_on() const { return passed_on_.load(std::memory_order_relaxed); }
  // When the tick being handled was due, on the tick thread; elsewhere the
  // step clock's time (now, unless one is set). Speaker changes are stamped
  // with it, so a late wake-up does not move them.
  time_point event_time() const;
  // Where a change made outside the tick thread falls: the program's step on
  // its schedule. Set before the timer first runs.
  void set_step_clock(std::function<time_point()> step_clock) { step_clock_ = std::move(step_clock); }
  // When the next tick that is not left out as quiet is due; time_point::max for none.
  time_point next_tick_due() const;
  // A paced program says when its thread is about to sleep or block
  // (program_sleeps): until then a tick it scheduled (a tone started and
  // cut within its steps) needs no thread, so the program's changes wake the
  // tick thread only there, and the thread does not look for new tones after
  // one. Its own waits for a tick need no call.
  void set_woken_at_sleeps(bool at_sleeps);
  void program_sleeps();
  // The paced program's thread, about to take a step at `moment` (ahead of
  // the clock): the ticks due by then run now, on this thread, each stamped
  // with its own time, as they came between the PC's steps.
  void run_due(time_point moment);
  // When the timer's count started: its rising edges fall on this phase.
  time_point epoch() const { return epoch_; }
  // How often the tick thread has woken, for the figures.
  std::uint64_t wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  void run();
  // With mutex_ held: runs the ticks as they fall due until `enough` says so,
  // or until `until` for the program's own thread (time_point::max on the timer's).
  void run_ticks(std::unique_lock<std::mutex>& hold, const std::function<bool()>& enough, time_point until);
  // With mutex_ held: runs the next tick if it is due at `moment` (now, for
  // none), taking the interrupt lock first; false when none was.
  bool run_tick(std::unique_lock<std::mutex>& hold, std::optional<channel_schedule::clocks> moment, bool own_thread);
  channel_schedule::clocks clocks_at(time_point t) const;
  time_point time_of(channel_schedule::clocks c) const;
  // With mutex_ held: the next tick to run after those left out.
  std::optional<channel_schedule::clocks> next_tick() const;
  // With mutex_ held: the left-out ticks that have passed by `now` are
  // counted; `cancel` drops those still to come (the schedule changes).
  void settle_folded(channel_schedule::clocks now, bool cancel);
  // With mutex_ held, after a change: wakes the thread if it must act before it planned to.
  void wake_if_sooner(channel_schedule::clocks now);
  // With mutex_ held, on a call from outside the tick thread (a wait, or the
  // mask set as a tone is queued): a thread the last tick woke has done what
  // it woke for, so the next tick need not wait for it.
  void came_back();
  bool on_tick_thread() const;

  const time_point epoch_;
  std::function<void()> on_fast_;
  std::function<time_point()> step_clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable tick_done_;
  std::condition_variable returned_;
  int waiting_ = 0;                       // threads in wait_for_tick
  bool woken_owe_return_ = false;  // the last tick woke some that have not come back
  std::thread thread_;
  bool threadless_ = false;  // no thread could start: waits run the ticks
  channel_schedule schedule_;
  std::function<void()> handler_;
  std::uint64_t version_ = 0;  // bumped by every change the thread must look at
  channel_schedule::clocks delivered_ = -1;  // the last tick run or counted
  std::uint32_t folded_ahead_ = 0;           // quiet ticks after delivered_ not to run
  std::uint32_t folded_owed_ = 0;            // quiet ticks passed, not yet taken by the handler
  // When the thread next looks at the schedule; the lowest value while it is awake.
  channel_schedule::clocks planned_ = std::numeric_limits<channel_schedule::clocks>::min();
  // Until then the thread, at the normal rate, wakes where a new count could
  // be taken up, so a tone started soon after another needs no wake-up call.
  channel_schedule::clocks linger_until_ = 0;
  bool masked_ = false;
  bool woken_at_sleeps_ = false;
  bool stopping_ = false;
  std::atomic<bool> fast_{false};
  std::atomic<std::uint64_t> ticks_run_{0};
  std::atomic<std::uint64_t> passed_on_{0};
  std::atomic<std::uint64_t> wakes_{0};
  std::atomic<std::thread::id> tick_thread_{};
  // The thread running a tick in the tick thread's place (a wait, the paced program's step), while it does.
  std::atomic<std::thread::id> borrowed_{};
  std::atomic<std::int64_t> due_ns_{0};
  interrupt_lock& interrupt_lock_;
};

}  // namespace quintaravel::platform::host
