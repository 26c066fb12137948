#pragma once
// The screen thread's timing, the same for every console: the program's
// thread hands over copies of the display (once a frame while it runs, at
// once before it waits); the console's thread draws a copy at most once a
// frame, at once when the program is about to wait, and again whenever a
// blink phase turns, so the screen keeps blinking while the program is blocked.
// Phases are the VGA's: text blinks in phases of 16 frames at 70.086 Hz, the
// cursor in phases of 8, all counted from one start so every cell is in step.

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/display.h"
#include "platform/host/screen_image.h"

namespace quintaravel::platform::host {

using screen_clock = std::chrono::steady_clock;

// One frame of the VGA's 70.086 Hz text mode.
inline constexpr std::chrono::nanoseconds vga_frame{14'268'185};
inline constexpr std::chrono::nanoseconds text_blink_phase = 16 * vga_frame;   // about 228 ms
inline constexpr std::chrono::nanoseconds cursor_blink_phase = 8 * vga_frame;  // about 114 ms

// How far a frame's count may move from its due time: back to when it was
// drawn, if that was a little late, or to when it was handed over, if that
// was early. A frame the program hands over at the rate of the interval then
// never waits for a second wake-up because the last one was drawn a little
// late, and frames that came early (as after a wait, when the program's
// schedule catches up) are back in step with the program within a few frames
// rather than one wake-up more each for many. Frames stay the interval apart
// on average while the program hands them over no faster, and never come
// closer than the interval less this.
inline constexpr std::chrono::milliseconds late_frame_allowance{2};

// Which half of each blink a moment falls in.
struct blink_state {
  bool text_shown = true;    // cells with the blink bit show their text
  bool cursor_shown = true;  // the cursor, where it is on, shows
  friend bool operator==(const blink_state&, const blink_state&) = default;
};

// When a console's thread draws. Pure: it is told the time and what is pending.
class screen_schedule {
 public:
  // frame_interval: the shortest time between two frames.
  screen_schedule(screen_clock::time_point epoch, screen_clock::duration frame_interval);

  blink_state blink_at(screen_clock::time_point moment) const;

  struct what_next {
    bool draw = false;
    // When nothing is due now: the moment something will be; max() for never.
    screen_clock::time_point wake = screen_clock::time_point::max();
  };
  // fresh: a copy waits to be drawn; at_once: it is one the program waits on
  // (or the picture must be redrawn whole, as after a resize); text_blinks and
  // cursor_blinks: whether what is shown has blinking text or a cursor on.
  what_next next(screen_clock::time_point now, bool fresh, bool at_once, bool text_blinks,
                 bool cursor_blinks) const;
  // A frame was drawn at this moment, the copy in it handed over at
  // `offered` (the same moment for one that was not, or that the program waits on).
  void drawn(screen_clock::time_point at, screen_clock::time_point offered);
  void drawn(screen_clock::time_point at) { drawn(at, at); }
  screen_clock::time_point epoch() const { return epoch_; }
  screen_clock::duration frame_interval() const { return frame_interval_; }

 private:
  screen_clock::time_point epoch_;
  screen_clock::duration frame_interval_;
  screen_clock::time_point last_frame_;
  // Where the last frame counts for the rate: when it was due, if it was drawn a little late.
  screen_clock::time_point counted_frame_;
};

// While the program hands over frames, a blink phase that turned shows in
// its next one: a frame of its own would put theirs off the beat, and past
// the display's rate. Once they stop coming (two intervals after the
// mailbox's last offer), it is drawn. So while they come the thread does not
// wake as a phase turns, only once they could have stopped after it.
// `wanted`: a frame is waiting to be drawn.
screen_schedule::what_next blink_with_frames(const screen_schedule::what_next& next, bool wanted,
                                             screen_clock::time_point now, screen_clock::time_point last_offer,
                                             screen_clock::duration frame_interval);

// The hand-over from the program's thread to the console's: the latest copy
// of the display. Its owner's lock guards it.
class screen_mailbox {
 public:
  // False when the copy is refused: a screen the program waited on is still
  // to be drawn, and it is shown before anything that came after it.
  bool offer(display& source, bool at_once);
  // Puts the latest copy of the display in, as the last screen before an end.
  void offer_last(display& source);
  bool fresh() const { return fresh_; }
  bool at_once() const { return at_once_; }
  // When the program last handed over a frame while it runs; the epoch after
  // one it waits on, the last for a while (see blink_with_frames).
  screen_clock::time_point last_offer() const { return last_offer_; }
  // When the waiting copy was handed over, for the schedule's count: none
  // for no copy, or for one the program waits on (it is drawn at once).
  std::optional<screen_clock::time_point> running_offer() const {
    if (fresh_ && !at_once_) return last_offer_;
    return std::nullopt;
  }
  // The waiting copy into `shown` (the two are swapped, so nothing allocates).
  void take(screen_image& shown);

 private:
  screen_image incoming_;
  bool fresh_ = false;
  bool at_once_ = false;
  screen_clock::time_point last_offer_;
};

}  // namespace quintaravel::platform::host
