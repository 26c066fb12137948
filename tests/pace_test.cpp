// The host's pace: when the screen is handed a copy of the display, counted in
// the program's steps, as the program's polls take them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "platform/host/pace.h"
#include "platform/memory_display.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;

// A shown screen that notes at which step each copy came.
class counting_screen final : public console_screen {
 public:
  bool shown() const override { return true; }
  void publish(display&, bool at_once) override { copies.push_back({step, at_once}); }
  struct copy {
    int step;
    bool at_once;
    friend bool operator==(const copy&, const copy&) = default;
  };
  std::vector<copy> copies;
  int step = 0;
};

class Pace : public ::testing::Test {
 protected:
  // One step as a poll takes it.
  void take_steps(int count) {
    for (int i = 0; i < count; ++i) {
      ++screen.step;
      if (--flow.steps_left() == 0) flow.steps_taken();
    }
  }
  memory_display display;
  counting_screen screen;
  paced_flow flow{display, &screen, true};
};

TEST_F(Pace, TheFirstFrameComesWithTheFirstFramesSteps) {
  take_steps(paced_flow::frame_steps - 1);
  EXPECT_TRUE(screen.copies.empty());
  take_steps(1);
  take_steps(paced_flow::frame_steps);
  const std::vector<counting_screen::copy> expected = {{42, false}, {84, false}};
  EXPECT_EQ(screen.copies, expected);
}

// A tone's start makes each step a batch of its own; the first frame is not
// left to wait for a frame of them.
TEST_F(Pace, ATonesStartBeforeTheFirstFrameShowsTheScreenAtOnce) {
  take_steps(10);
  flow.end_batch();
  ASSERT_EQ(screen.copies.size(), 1u);
  EXPECT_EQ(screen.copies[0], (counting_screen::copy{10, false}));
  // Later starts leave the frames to their count.
  take_steps(5);
  flow.end_batch();
  EXPECT_EQ(screen.copies.size(), 1u);
}

TEST_F(Pace, AWaitShowsTheScreenAtOnceAndTheFramesCountAgainFromThere) {
  take_steps(20);
  flow.about_to_wait();
  // The first step after the wait ends the batch the wait cut short; a frame's steps follow it.
  take_steps(1 + paced_flow::frame_steps);
  const std::vector<counting_screen::copy> expected = {{20, true}, {63, false}};
  EXPECT_EQ(screen.copies, expected);
}

using std::chrono::steady_clock;
constexpr auto step = paced_flow::step_time;

// Only lower bounds: a busy machine can only make the program later.
TEST_F(Pace, AStepsChangesFallAtItsPlaceOnTheScheduleNotWhenItsBatchRan) {
  const steady_clock::time_point before = steady_clock::now();
  take_steps(paced_flow::frame_steps + 30);
  // The second batch runs at once: its 30th step is 12 ms after its start on the schedule.
  EXPECT_GE(flow.now_on_schedule(), before + (paced_flow::frame_steps + 30) * step);
  // The schedule is the program's own: another thread's changes fall now.
  steady_clock::time_point elsewhere;
  std::thread([&] { elsewhere = flow.now_on_schedule(); }).join();
  EXPECT_LE(elsewhere, steady_clock::now());
}

TEST_F(Pace, WhileATonePlaysATickRunsBeforeTheStepAfterItAndNoStepRunsAFrameAhead) {
  std::optional<steady_clock::time_point> next_tick;
  std::vector<steady_clock::time_point> ran_at;
  flow.set_tone_ticks([&] { return next_tick; },
                      [&](steady_clock::time_point moment) {
                        ran_at.push_back(moment);
                        next_tick = steady_clock::time_point::max();
                      });
  take_steps(paced_flow::frame_steps);
  const steady_clock::time_point due = steady_clock::now() + 20 * step;
  next_tick = due;
  flow.end_batch();
  // However late this thread runs, the schedule reaches the tick within these.
  take_steps(300);
  ASSERT_EQ(ran_at.size(), 1u) << "the tick did not run, or ran again";
  EXPECT_GE(ran_at[0], due) << "the tick ran before its time on the schedule";
  // No tick to come while the tone plays: never more than a frame ahead of
  // the clock (a late thread only brings the schedule nearer).
  for (int i = 0; i < 200; ++i) {
    take_steps(1);
    ASSERT_LE(flow.now_on_schedule() - steady_clock::now(), (paced_flow::frame_steps + 1) * step) << "step " << i;
  }
  // One by one while it plays; once it is over, the rest of the frame as one
  // batch, which ends with the frame, and then a frame a batch.
  next_tick.reset();
  take_steps(1);
  const std::size_t copies = screen.copies.size();
  const int rest = static_cast<int>(flow.steps_left());
  take_steps(rest);
  ASSERT_EQ(screen.copies.size(), copies + 1) << "the frame did not end with the batch";
  EXPECT_EQ(screen.copies.back().step - screen.copies[copies - 1].step, static_cast<int>(paced_flow::frame_steps));
  EXPECT_EQ(flow.steps_left(), paced_flow::frame_steps);
}

}  // namespace
