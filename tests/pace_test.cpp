// The host's pace: when the screen is handed a copy of the display, counted in
// the program's steps, as the program's polls take them.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
