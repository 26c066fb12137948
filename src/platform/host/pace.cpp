#include "platform/host/pace.h"

#include <algorithm>

namespace quintaravel::platform::host {

using std::chrono::steady_clock;

namespace {
// Behind by more than this (the machine was busy, a debugger stopped it),
// the schedule starts again from now instead of racing to catch up.
constexpr auto largest_debt = std::chrono::milliseconds(100);
}  // namespace

paced_flow::paced_flow(display& source, console_screen* screen, bool paced)
    : source_(source), screen_(screen != nullptr && screen->shown() ? screen : nullptr),
      paced_(paced && screen_ != nullptr) {
  if (screen_ == nullptr) steps_left_ = unpaced_batch;
}

void paced_flow::end_batch() {
  if (!paced_) return;
  // From here each step is slept on its own, so the first frame, which waits
  // for a whole frame's steps, would come up to a frame late: it is shown now.
  if (!shown_) publish(false);
  if (steps_left_ <= 1) return;
  batch_ -= steps_left_ - 1;
  steps_left_ = 1;
}

void paced_flow::publish(bool at_once) {
  screen_->publish(source_, at_once);
  shown_ = true;
  steps_since_frame_ = 0;
}

void paced_flow::set_wait_hooks(std::function<void()> waiting, std::function<void()> going_on) {
  waiting_ = std::move(waiting);
  going_on_ = std::move(going_on);
}

void paced_flow::steps_taken() {
  const bool after_wait = waited_;
  if (waited_) {
    waited_ = false;
    if (going_on_) going_on_();
  }
  if (screen_ == nullptr) {
    steps_left_ = unpaced_batch;
    return;
  }
  program_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  steps_since_frame_ += batch_;
  if (!paced_) {
    if (steps_since_frame_ >= frame_steps) publish(false);
    // Nobody watches the screen run (the output goes elsewhere): a copy now and then will do.
    batch_ = 4096;
    steps_since_frame_ = frame_steps;
    steps_left_ = batch_;
    return;
  }
  // The screen was shown as the wait began: the frames count again from here.
  if (after_wait) steps_since_frame_ = 0;
  const bool frame_over = steps_since_frame_ >= frame_steps;
  if (frame_over && !shown_) publish(false);
  const steady_clock::time_point now = steady_clock::now();
  if (rebase_ || now > schedule_ + largest_debt) {
    schedule_ = now;
    rebase_ = false;
  }
  schedule_ += batch_ * step_time;
  const std::optional<steady_clock::time_point> next_tick = tone_ticks_ ? tone_ticks_() : std::nullopt;
  // The ticks before the next step on the schedule come before it, as on the PC.
  if (next_tick && *next_tick <= schedule_) run_due_(schedule_);
  // A frame's last step, or a step a frame ahead of the clock, waits for its
  // time; the other steps of a frame run at once, so the program's thread
  // sleeps once a frame, tones or not.
  if (frame_over || schedule_ > now + frame_steps * step_time) sleep_until(schedule_);
  // A frame goes to the screen once its steps' time is over (the first at
  // once): then it is due there, and this thread draws it itself.
  if (steps_since_frame_ >= frame_steps) publish(false);
  // The rest of the frame as one batch; one step at a time while a tone plays.
  batch_ = next_tick ? 1 : frame_steps - steps_since_frame_;
  steps_left_ = batch_;
  timed_ = true;
}

steady_clock::time_point paced_flow::now_on_schedule() const {
  const steady_clock::time_point now = steady_clock::now();
  // The schedule is the program's thread's own: asked first, so no other thread reads it.
  if (program_thread_.load(std::memory_order_relaxed) != std::this_thread::get_id() || !timed_) return now;
  return std::max(now, schedule_ + (batch_ - steps_left_) * paced_flow::step_time);
}

void paced_flow::sleep_until(steady_clock::time_point deadline) {
  about_to_block();
  std::unique_lock hold(mutex_);
  sleeping_ = true;
  interrupted_ = false;
  woken_.wait_until(hold, deadline, [this] { return interrupted_ || end_requested(); });
  sleeping_ = false;
}

void paced_flow::about_to_wait() {
  if (screen_ != nullptr) publish(true);
  steps_since_frame_ = 0;
  // What the wait took is not the program's time: the schedule starts anew after it.
  rebase_ = true;
  timed_ = false;
  if (waiting_) waiting_();
  about_to_block();
  // The first step after the wait is where the host hears that the program goes on.
  waited_ = true;
  if (steps_left_ > 1) {
    if (screen_ != nullptr) batch_ -= steps_left_ - 1;
    steps_left_ = 1;
  }
}

void paced_flow::set_end_handler(std::function<void()> handler) {
  std::scoped_lock hold(end_handler_mutex_);
  end_handler_ = std::move(handler);
  // Asked before anyone listened (a signal in the first milliseconds): heard now.
  if (end_handler_ && end_requested()) end_handler_();
}

void paced_flow::set_tone_ticks(std::function<std::optional<steady_clock::time_point>()> next_tick,
                                std::function<void(steady_clock::time_point)> run_due) {
  tone_ticks_ = std::move(next_tick);
  run_due_ = std::move(run_due);
}

void paced_flow::interrupt() {
  {
    std::scoped_lock hold(mutex_);
    if (!sleeping_) return;
    interrupted_ = true;
  }
  woken_.notify_all();
}

void paced_flow::request_end() {
  {
    std::scoped_lock hold(mutex_);
    end_requested_.store(true, std::memory_order_release);
  }
  woken_.notify_all();
  std::scoped_lock hold(end_handler_mutex_);
  if (end_handler_) end_handler_();
}

bool paced_flow::sleep_for(steady_clock::duration length) {
  about_to_block();
  std::unique_lock hold(mutex_);
  return !woken_.wait_for(hold, length, [this] { return end_requested(); });
}

}  // namespace quintaravel::platform::host
