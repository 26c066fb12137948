// The consoles' shared screen schedule: when a frame is drawn, when the
// drawing thread wakes, and the VGA's blink phases.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/host/screen_timing.h"
#include "platform/memory_display.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;
using namespace std::chrono_literals;

TEST(ScreenTiming, BlinkPhasesAreTheVgasSixteenAndEightFramesAt70Hz) {
  // 16 / 70.086 Hz and 8 / 70.086 Hz.
  EXPECT_GT(text_blink_phase, 228ms);
  EXPECT_LT(text_blink_phase, 229ms);
  EXPECT_EQ(cursor_blink_phase * 2, text_blink_phase);
  const screen_clock::time_point epoch{};
  const screen_schedule schedule(epoch, 16ms);
  const struct {
    screen_clock::duration at;
    blink_state expected;
  } cases[] = {
      {0ns, {true, true}},
      {cursor_blink_phase - 1ns, {true, true}},
      {cursor_blink_phase, {true, false}},
      {text_blink_phase - 1ns, {true, false}},
      {text_blink_phase, {false, true}},
      {text_blink_phase + cursor_blink_phase, {false, false}},
      {2 * text_blink_phase, {true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schedule.blink_at(epoch + c.at), c.expected) << c.at.count() << " ns";
  }
}

TEST(ScreenTiming, AFrameIsDrawnAtMostOnceAnIntervalButAtOnceBeforeAWait) {
  const screen_clock::time_point epoch = screen_clock::now();
  screen_schedule schedule(epoch, 16ms);
  // Nothing to show, nothing blinking: the thread sleeps until asked.
  EXPECT_FALSE(schedule.next(epoch, false, false, false, false).draw);
  EXPECT_EQ(schedule.next(epoch, false, false, false, false).wake, screen_clock::time_point::max());
  // The first copy is drawn at once.
  EXPECT_TRUE(schedule.next(epoch, true, false, false, false).draw);
  schedule.drawn(epoch);
  // The next one waits for the interval...
  const screen_schedule::what_next early = schedule.next(epoch + 5ms, true, false, false, false);
  EXPECT_FALSE(early.draw);
  EXPECT_EQ(early.wake, epoch + 16ms);
  EXPECT_TRUE(schedule.next(epoch + 16ms, true, false, false, false).draw);
  // ...unless the program is about to wait on it.
  EXPECT_TRUE(schedule.next(epoch + 5ms, true, true, false, false).draw);
}

TEST(ScreenTiming, WhileTheProgramWaitsTheScreenIsRedrawnAsEachPhaseTurns) {
  const screen_clock::time_point epoch = screen_clock::now();
  screen_schedule schedule(epoch, 16ms);
  schedule.drawn(epoch + 10ms);
  // Blinking text: the thread wakes when the text's phase turns, and draws then.
  EXPECT_EQ(schedule.next(epoch + 20ms, false, false, true, false).wake, epoch + text_blink_phase);
  EXPECT_TRUE(schedule.next(epoch + text_blink_phase, false, false, true, false).draw);
  // A cursor that is on blinks twice as fast; the earlier turn wakes the thread.
  EXPECT_EQ(schedule.next(epoch + 20ms, false, false, true, true).wake, epoch + cursor_blink_phase);
  EXPECT_TRUE(schedule.next(epoch + cursor_blink_phase, false, false, false, true).draw);
  // Drawn in the new phase, nothing more is due until the next turn.
  schedule.drawn(epoch + text_blink_phase + 1ms);
  const screen_schedule::what_next after = schedule.next(epoch + text_blink_phase + 2ms, false, false, true, false);
  EXPECT_FALSE(after.draw);
  EXPECT_EQ(after.wake, epoch + 2 * text_blink_phase);
}

TEST(ScreenTiming, AScreenTheProgramWaitedOnIsShownBeforeAnythingAfterIt) {
  memory_display display;
  screen_mailbox mailbox;
  display.text_memory()[0] = {'W', 0x07};
  EXPECT_TRUE(mailbox.offer(display, true));
  display.text_memory()[0] = {'L', 0x07};
  EXPECT_FALSE(mailbox.offer(display, false)) << "a later frame would hide the screen the program waits on";
  screen_image shown;
  mailbox.take(shown);
  EXPECT_EQ(shown.cells[0].character, 'W');
  EXPECT_FALSE(mailbox.fresh());
  EXPECT_TRUE(mailbox.offer(display, false));
  EXPECT_TRUE(mailbox.offer(display, false)) << "frames replace each other";
  mailbox.offer_last(display);
  EXPECT_TRUE(mailbox.at_once());
  mailbox.take(shown);
  EXPECT_EQ(shown.cells[0].character, 'L');
}

}  // namespace
