/*
 * Decides when a console's thread draws and passes it the copy to draw. The schedule's next
 * answers "draw now" or "wake later" from the two frame times that drawn records, so drawn has to
 * follow each frame. blink_with_frames then holds back a draw owed only to a blink while frames
 * keep coming. The mailbox holds one copy, which newer offers replace until take swaps it out.
 */
#include "platform/host/screen_timing.h"

#include <algorithm>
#include <utility>

namespace quintaravel::platform::host {

// Both frame times start one interval before the epoch, so a first copy is due at the epoch
// itself.
screen_schedule::screen_schedule(screen_clock::time_point epoch, screen_clock::duration frame_interval)
    : epoch_(epoch), frame_interval_(frame_interval), last_frame_(epoch - frame_interval),
      counted_frame_(last_frame_) {}

blink_state screen_schedule::blink_at(screen_clock::time_point moment) const {
  const auto since = moment - epoch_;
  return {.text_shown = (since / text_blink_phase) % 2 == 0, .cursor_shown = (since / cursor_blink_phase) % 2 == 0};
}

screen_schedule::what_next screen_schedule::next(screen_clock::time_point now, bool fresh, bool at_once,
                                                 bool text_blinks, bool cursor_blinks) const {
  const screen_clock::time_point frame_due = counted_frame_ + frame_interval_;
  if (fresh && (at_once || now >= frame_due)) return {.draw = true};
  what_next result;
  if (fresh) result.wake = frame_due;
  // A phase that turned since the last frame needs a frame; the next turn is a wake-up.
  const auto phase_turn = [&](std::chrono::nanoseconds phase) {
    // Whole phases since the epoch: 250 ms in, the cursor's 114 ms phase gives 2, so the wake-up
    // is at about 342 ms.
    const auto current = (now - epoch_) / phase;
    if ((last_frame_ - epoch_) / phase != current) return true;
    result.wake = std::min(result.wake, epoch_ + (current + 1) * phase);
    return false;
  };
  // Both are asked, so the wake-up is the earlier of the two turns.
  const bool text_turned = text_blinks && phase_turn(text_blink_phase);
  const bool cursor_turned = cursor_blinks && phase_turn(cursor_blink_phase);
  if (text_turned || cursor_turned) return {.draw = true};
  return result;
}

void screen_schedule::drawn(screen_clock::time_point at, screen_clock::time_point offered) {
  const screen_clock::time_point due = counted_frame_ + frame_interval_;
  // Due at 100 ms and offered at 99, a frame drawn at 101 counts as 99; drawn at 105, it counts as
  // 103.
  counted_frame_ =
      at < due ? at : std::max({std::min(offered, due), due - late_frame_allowance, at - late_frame_allowance});
  last_frame_ = at;
}

screen_schedule::what_next blink_with_frames(const screen_schedule::what_next& next, bool wanted,
                                             screen_clock::time_point now, screen_clock::time_point last_offer,
                                             screen_clock::duration frame_interval) {
  const screen_clock::time_point frames_stop = last_offer + 2 * frame_interval;
  if (wanted || now >= frames_stop) return next;
  if (next.draw) return {.draw = false, .wake = frames_stop};
  if (next.wake == screen_clock::time_point::max()) return next;
  return {.draw = false, .wake = next.wake + 2 * frame_interval};
}

bool screen_mailbox::offer(display& source, bool at_once) {
  if (fresh_ && at_once_ && !at_once) return false;
  incoming_.copy_from(source);
  fresh_ = true;
  at_once_ = at_once_ || at_once;
  last_offer_ = at_once ? screen_clock::time_point() : screen_clock::now();
  return true;
}

// Unlike offer, this replaces even a waiting at-once copy, and it leaves last_offer_ as it was.
void screen_mailbox::offer_last(display& source) {
  incoming_.copy_from(source);
  fresh_ = true;
  at_once_ = true;
}

void screen_mailbox::take(screen_image& shown) {
  std::swap(shown, incoming_);
  fresh_ = false;
  at_once_ = false;
}

}  // namespace quintaravel::platform::host
