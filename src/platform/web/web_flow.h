#pragma once
// The program's flow in the page, paced as on the host: each step is 0.4 ms
// of the PC's time, taken in batches of a display frame on an absolute
// schedule, every wait given back to the browser. While a tone is queued or
// sounding the steps are counted one by one, so the ticks that fall between
// them run between them; the browser's timers are too coarse to sleep one
// step, so the page sleeps once the schedule is a few steps ahead, and what
// the program does meanwhile is stamped with its time on the schedule.

#include <cstdint>
#include <functional>

#include "platform/display.h"
#include "platform/flow.h"
#include "platform/web/web_screen.h"
#include "platform/web/web_timer.h"

namespace quintaravel::platform::web {

class web_flow final : public program_flow {
 public:
  static constexpr double step_ms = 0.4;
  static constexpr std::uint32_t frame_steps = 42;

  web_flow(display& source, web_screen& screen, web_timer& timer);

  std::uint32_t& steps_left() override { return steps_left_; }
  void steps_taken() override;
  void about_to_wait() override;
  void set_end_handler(std::function<void()> handler) override { end_handler_ = std::move(handler); }

  // An event handler: something needs the program; a wait under way ends.
  void interrupt();
  // The tone starting ends the batch under way.
  void end_batch();
  // The moment the program's step is at: its place on the schedule, or now
  // when the schedule is behind.
  double program_time() const;
  // Waits for the deadline (ms, the page's clock), ending early once `done`
  // says so or an event interrupts; the ticks run as they fall due.
  void wait_until(double deadline, const std::function<bool()>& done);
  // The program's time moves on to `moment` (a tick it waits for); the page
  // sleeps only where that is ahead of the page's clock.
  void advance_to(double moment);
  // Waits at most `longest` ms, ending at the next event.
  void rest(double longest);

 private:
  void publish(bool at_once);
  // The schedule as it stands now: started anew after a wait or a long stall.
  void settle_schedule(double now);

  display& source_;
  web_screen& screen_;
  web_timer& timer_;
  std::function<void()> end_handler_;
  std::uint32_t batch_ = frame_steps;
  std::uint32_t steps_left_ = frame_steps;
  std::uint32_t steps_since_frame_ = 0;
  bool rebase_ = true;
  bool interrupted_ = false;
  double schedule_ = 0;
};

}  // namespace quintaravel::platform::web
