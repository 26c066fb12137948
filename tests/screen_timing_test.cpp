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

// The program hands a copy over once an interval; the thread that draws it
// wakes a little late now and then. Such a frame counts from when it was due,
// so the next copy, coming an interval after the last, is drawn as it comes
// and not after a second wake-up; still no two frames are much closer than
// the interval, and over time there are no more of them than one an interval.
TEST(ScreenTiming, AFrameDrawnALittleLateCountsFromWhenItWasDue) {
  const screen_clock::time_point epoch = screen_clock::now();
  const auto interval = 16ms;
  const struct {
    screen_clock::duration late;       // after its due time the frame was drawn
    screen_clock::duration next_due;   // the next frame's due time, from the first frame's
  } cases[] = {
      {0ms, 32ms},
      {300us, 32ms},
      {late_frame_allowance, 32ms},
      {late_frame_allowance + 3ms, 35ms},  // much later: it counts only the allowance back
  };
  for (const auto& c : cases) {
    screen_schedule schedule(epoch, interval);
    schedule.drawn(epoch);
    schedule.drawn(epoch + interval + c.late);
    const screen_schedule::what_next before = schedule.next(epoch + c.next_due - 1us, true, false, false, false);
    EXPECT_FALSE(before.draw) << c.late.count() << " ns late";
    EXPECT_EQ(before.wake, epoch + c.next_due) << c.late.count() << " ns late";
    EXPECT_TRUE(schedule.next(epoch + c.next_due, true, false, false, false).draw) << c.late.count() << " ns late";
  }

  // A steady stream, each frame drawn as soon as it may be and 1.5 ms late:
  // one frame an interval, as when none is late.
  screen_schedule schedule(epoch, interval);
  screen_clock::time_point at = epoch;
  int frames = 0;
  for (screen_clock::time_point now = epoch; now < epoch + 1s; now += 100us) {
    if (schedule.next(now, true, false, false, false).draw) {
      at = now + 1500us;
      schedule.drawn(at);
      now = at;
      ++frames;
    }
  }
  EXPECT_LE(frames, 1s / interval + 1);
  EXPECT_GE(frames, 1s / interval - 1);
}

// After a wait the program's schedule catches up, so its first frames come
// early; from then on it hands one over every 16.8 ms. Each early one is
// drawn by the screen's thread when due, a wake-up more; the frames count
// from when they were handed over, so only a few are, and then every frame
// is drawn as it comes again.
TEST(ScreenTiming, FramesHandedOverEarlyAreBackInStepWithTheProgramWithinAFewFrames) {
  const screen_clock::time_point epoch = screen_clock::now();
  const auto interval = 16667us;
  const auto pace = 16800us;
  const auto woken_late = 300us;  // the screen's thread, after its due time
  for (const auto early : {1ms, 5ms, 11ms, 16ms}) {
    screen_schedule schedule(epoch, interval);
    schedule.drawn(epoch);
    int drawn_later = 0;
    for (int frame = 0; frame < 120; ++frame) {
      const screen_clock::time_point offered = epoch + interval - early + frame * pace;
      const screen_schedule::what_next next = schedule.next(offered, true, false, false, false);
      if (next.draw) {
        schedule.drawn(offered, offered);
      } else {
        ASSERT_LT(next.wake, offered + pace) << frame;
        schedule.drawn(next.wake + woken_late, offered);
        ++drawn_later;
      }
    }
    // At least a millisecond regained each time (counted from when each was
    // due, only the pace's 0.13 ms over the interval would be).
    EXPECT_LE(drawn_later, early / 1ms + 1) << early.count() << " ms early";
    EXPECT_GE(drawn_later, 1) << early.count() << " ms early";
  }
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
  // A frame drawn late just after a turn was drawn in the new phase, whenever it counts from.
  schedule.drawn(epoch + 2 * text_blink_phase - 20ms);
  schedule.drawn(epoch + 2 * text_blink_phase + 1ms);
  EXPECT_FALSE(schedule.next(epoch + 2 * text_blink_phase + 2ms, false, false, true, false).draw);
}

// While the program hands over frames, each shows the phase it falls in, so
// the drawing thread neither draws a phase that turns nor wakes for it; it
// looks once the frames could have stopped after the turn, and draws the
// phase then if they did.
TEST(ScreenTiming, WhileFramesComeAPhaseThatTurnsWakesNothingUntilTheyCouldHaveStopped) {
  const screen_clock::time_point epoch = screen_clock::now();
  const auto interval = 16ms;
  screen_schedule schedule(epoch, interval);
  const screen_clock::time_point turn = epoch + text_blink_phase;
  const screen_clock::time_point last_frame = turn - 5ms;
  schedule.drawn(last_frame);
  const auto after = [&](screen_clock::time_point now, screen_clock::time_point last_offer) {
    return blink_with_frames(schedule.next(now, false, false, true, false), false, now, last_offer, interval);
  };
  // Frames coming: no wake-up at the turn, one two intervals after it.
  const screen_schedule::what_next coming = after(last_frame + 1ms, last_frame);
  EXPECT_FALSE(coming.draw);
  EXPECT_EQ(coming.wake, turn + 2 * interval);
  // They stopped before the turn: the phase is drawn then.
  EXPECT_TRUE(after(turn + 2 * interval, last_frame).draw);
  // They went on: the next frame drew the new phase, and the next turn is the next look.
  schedule.drawn(turn + 7ms);
  EXPECT_EQ(after(turn + 2 * interval, turn + 7ms).wake, turn + text_blink_phase + 2 * interval);
  // No frames for a while: the turns themselves.
  EXPECT_EQ(after(turn + 10 * interval, turn + 7ms).wake, turn + text_blink_phase);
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
