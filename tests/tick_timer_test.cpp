#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/host/tick_timer.h"

namespace quintaravel::platform::host {
namespace {

using namespace std::chrono_literals;

// Counts ticks and lets the test wait for a number of them.
struct tick_counter {
  std::mutex mutex;
  std::condition_variable changed;
  int ticks = 0;

  void tick() {
    std::scoped_lock hold(mutex);
    ++ticks;
    changed.notify_all();
  }
  bool wait_for_ticks(int n) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 10s, [&] { return ticks >= n; });
  }
  int count() {
    std::scoped_lock hold(mutex);
    return ticks;
  }
};

TEST(tick_timer, TicksOnlyWhileFastAndUnmasked) {
  tick_counter counter;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  timer.set_tick_handler([&] { counter.tick(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counter.count(), 0) << "no ticks at the normal rate";

  timer.set_rate(timer_rate::fast);
  ASSERT_TRUE(counter.wait_for_ticks(20));

  timer.set_masked(true);
  const int masked_at = counter.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter.count(), masked_at);
  timer.set_masked(false);
  ASSERT_TRUE(counter.wait_for_ticks(masked_at + 5));

  timer.set_rate(timer_rate::normal);
  const int stopped_at = counter.count();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter.count(), stopped_at);

  timer.set_rate(timer_rate::fast);
  EXPECT_TRUE(counter.wait_for_ticks(stopped_at + 5)) << "fast again after normal";
}

TEST(tick_timer, HandlerRunsUnderTheInterruptLock) {
  tick_counter counter;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  timer.set_tick_handler([&] { counter.tick(); });
  timer.set_rate(timer_rate::fast);
  ASSERT_TRUE(counter.wait_for_ticks(3));
  {
    std::scoped_lock interrupts_off(interrupts);
    const int held_at = counter.count();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(counter.count(), held_at);
  }
  EXPECT_TRUE(counter.wait_for_ticks(counter.count() + 3));
}

TEST(tick_timer, HandlerMaySlowTheTimerItself) {
  tick_counter counter;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  timer.set_tick_handler([&] {
    counter.tick();
    timer.set_rate(timer_rate::normal);
  });
  timer.set_rate(timer_rate::fast);
  ASSERT_TRUE(counter.wait_for_ticks(1));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter.count(), 1);
}

}  // namespace
}  // namespace quintaravel::platform::host
