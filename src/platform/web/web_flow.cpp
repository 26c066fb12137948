#include "platform/web/web_flow.h"

#include <algorithm>
#include <limits>

#include "platform/web/page.h"

namespace quintaravel::platform::web {

namespace {
// Behind by more than this (a debugger's stop, a machine that slept), the
// schedule starts again from now instead of racing to catch up. A hidden
// tab's timers wake once a second: the steps of that second are caught up
// at once, so the program goes on at the PC's pace, as a covered PC's would.
constexpr double largest_debt_ms = 1500;
// How far the steps may run ahead of the page's clock before the page
// sleeps while the timer runs fast (a step at a time, each tick in its place
// between them): a frame, as the native pace, so that a tone costs the page a
// wake-up a frame, not one every few milliseconds. What the steps change is
// stamped with their place on the schedule, not with when they ran.
constexpr double run_ahead_ms = web_flow::frame_steps * web_flow::step_ms;
}  // namespace

web_flow::web_flow(display& source, web_screen& screen, web_timer& timer)
    : source_(source), screen_(screen), timer_(timer) {}

void web_flow::publish(bool at_once) {
  screen_.publish(source_, at_once);
  steps_since_frame_ = 0;
}

void web_flow::end_batch() {
  if (steps_left_ <= 1) return;
  batch_ -= steps_left_ - 1;
  steps_left_ = 1;
}

double web_flow::program_time() const { return std::max(page_now(), schedule_); }

void web_flow::steps_taken() {
  steps_since_frame_ += batch_;
  if (steps_since_frame_ >= frame_steps) publish(false);
  const double now = page_now();
  settle_schedule(now);
  schedule_ += batch_ * step_ms;
  // The ticks that fall before this step on the schedule come before it, as on the PC.
  timer_.run_due(schedule_);
  const bool fine = timer_.running_fast();
  if (!fine || schedule_ > now + run_ahead_ms) {
    interrupted_ = false;
    wait_until(schedule_, [this] { return interrupted_; });
  }
  batch_ = fine ? 1 : frame_steps;
  steps_left_ = batch_;
}

void web_flow::settle_schedule(double now) {
  if (rebase_ || now > schedule_ + largest_debt_ms) {
    schedule_ = now;
    rebase_ = false;
  }
}

void web_flow::advance_to(double moment) {
  const double now = page_now();
  settle_schedule(now);
  schedule_ = std::max(schedule_, moment);
  if (schedule_ > now + run_ahead_ms) {
    interrupted_ = false;
    wait_until(schedule_, [this] { return interrupted_; });
  }
}

void web_flow::about_to_wait() {
  publish(true);
  // What the wait takes is not the program's time: the schedule starts anew after it.
  rebase_ = true;
  if (steps_left_ > 1) {
    batch_ -= steps_left_ - 1;
    steps_left_ = 1;
  }
}

void web_flow::interrupt() {
  interrupted_ = true;
  page_wake();
}

void web_flow::rest(double longest) {
  interrupted_ = false;
  wait_until(page_now() + longest, [this] { return interrupted_; });
}

void web_flow::wait_until(double deadline, const std::function<bool()>& done) {
  for (;;) {
    const double now = page_now();
    timer_.run_due(now);
    if (done() || now >= deadline) return;
    double until = deadline;
    if (const std::optional<double> tick = timer_.next_due()) until = std::min(until, *tick);
    page_wait(until == std::numeric_limits<double>::infinity() ? until : std::max(0.0, until - now));
  }
}

}  // namespace quintaravel::platform::web
