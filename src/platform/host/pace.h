#pragma once
// The program's flow on the host. The PC took time for every step; the host
// takes none, so where the screen is watched each step is given 0.4 ms of
// wall time, slept in batches of about a frame on an absolute schedule. The
// sleep ends early for anything that needs the program (a key for the
// keyboard's hook, the end), so the pace never delays a request. The screen
// is handed a copy of the display once a frame, as its steps' time ends, and
// at once before a wait.
//
// A step's changes to the timer and the speaker are stamped with the step's
// own place on the schedule, not with when the batch ran, so the sound keeps
// the PC's spacing without a sleep between the steps. While a tone plays, the
// ticks that fall before a step on the schedule run before it, on the
// program's thread, so ticks and steps take turns as they did on the PC.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/display.h"
#include "platform/flow.h"
#include "platform/host/console_screen.h"

namespace quintaravel::platform::host {

class paced_flow final : public program_flow {
 public:
  static constexpr std::chrono::microseconds step_time{400};
  // Steps of one frame: 42 × 0.4 ms = 16.8 ms, at most 60 frames a second.
  static constexpr std::uint32_t frame_steps = 42;
  static constexpr std::uint32_t unpaced_batch = 0xFFFF'FFFF;

  // screen: where the display is shown, or nullptr. paced: whether steps take time.
  paced_flow(display& source, console_screen* screen, bool paced);

  std::uint32_t& steps_left() override { return steps_left_; }
  void steps_taken() override;
  void about_to_wait() override;
  void set_end_handler(std::function<void()> handler) override;

  // Host threads: something needs the program now; a sleep under way ends.
  void interrupt();
  // A termination signal: the program is asked to end and every wait ends.
  void request_end();
  bool end_requested() const { return end_requested_.load(std::memory_order_acquire); }
  // next_tick: while a tone is queued or sounding, when the timer's next tick
  // is due (time_point::max for none); nothing otherwise. Steps are then
  // taken one by one, and before each, run_due runs the ticks that fall
  // before it on the schedule.
  void set_tone_ticks(std::function<std::optional<std::chrono::steady_clock::time_point>()> next_tick,
                      std::function<void(std::chrono::steady_clock::time_point)> run_due);
  // The program's thread, as a tone starts: the batch under way ends at the
  // next step, so the steps from here on are paced one by one.
  void end_batch();
  // When the step under way falls on the schedule, on the program's thread
  // (never before now); now on any other.
  std::chrono::steady_clock::time_point now_on_schedule() const;
  // Run on the program's thread: `waiting` as it is about to wait, `going_on`
  // at its first step after a wait (the next poll ends the batch for it).
  void set_wait_hooks(std::function<void()> waiting, std::function<void()> going_on);
  // Sleeps, ending early only for the end; false when it ended early.
  bool sleep_for(std::chrono::steady_clock::duration length);
  // Run on the program's thread before it sleeps, waits or may block, so
  // that what it scheduled goes on meanwhile.
  void set_sleep_hook(std::function<void()> before_sleep) { before_sleep_ = std::move(before_sleep); }
  // The program's thread is about to call what may block (the printer).
  void about_to_block() {
    if (before_sleep_) before_sleep_();
  }
  bool paced() const { return paced_; }

 private:
  void sleep_until(std::chrono::steady_clock::time_point deadline);
  // The display handed to the screen, a frame's steps counted from here.
  void publish(bool at_once);

  display& source_;
  console_screen* screen_;
  bool paced_;
  std::function<std::optional<std::chrono::steady_clock::time_point>()> tone_ticks_;
  std::function<void(std::chrono::steady_clock::time_point)> run_due_;
  std::function<void()> waiting_;
  std::function<void()> going_on_;
  std::function<void()> before_sleep_;

  // The program's thread only. The first batch is a whole frame's, so that the
  // first frame is shown as soon as its steps have run, with no sleep before it.
  std::uint32_t batch_ = frame_steps;
  std::uint32_t steps_left_ = frame_steps;
  std::uint32_t steps_since_frame_ = 0;
  bool shown_ = false;  // a frame has been handed over
  bool rebase_ = true;
  bool waited_ = false;
  // Whether schedule_ holds where the batch under way started: false at the
  // start and after a wait, until the next batch is on the schedule.
  bool timed_ = false;
  std::chrono::steady_clock::time_point schedule_;
  std::atomic<std::thread::id> program_thread_{};

  // Held while the end handler runs, so that replacing it waits for a call under way.
  std::mutex end_handler_mutex_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool sleeping_ = false;
  bool interrupted_ = false;
  std::function<void()> end_handler_;
  std::atomic<bool> end_requested_{false};
};

}  // namespace quintaravel::platform::host
