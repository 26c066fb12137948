#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
  // Until no tick has come for `quiet`; false when they kept coming for `limit`.
  bool wait_until_quiet(std::chrono::milliseconds quiet, std::chrono::seconds limit = 10s) {
    std::unique_lock hold(mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int seen = ticks;
      if (!changed.wait_for(hold, quiet, [&] { return ticks != seen; })) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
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

  // A tick thread that runs late catches up on the ticks that fell due
  // before a change, and the half-cycle under way ends at the fast count:
  // after that, none. (The quiet spell is longer than a normal tick.)
  timer.set_masked(true);
  EXPECT_TRUE(counter.wait_until_quiet(120ms)) << "ticks while masked";
  const int masked_at = counter.count();
  timer.set_masked(false);
  ASSERT_TRUE(counter.wait_for_ticks(masked_at + 5));

  timer.set_rate(timer_rate::normal);
  EXPECT_TRUE(counter.wait_until_quiet(120ms)) << "ticks at the normal rate";
  const int stopped_at = counter.count();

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
  // The normal count takes over at the end of the half-cycle under way: a
  // handler that ran late (a loaded machine) sees one more fast tick, no more.
  EXPECT_TRUE(counter.wait_until_quiet(120ms)) << "the handler's slowing did not take";
  EXPECT_LE(counter.count(), 2);
}

// Channel 0 in timer clocks: the PC takes up a new count at the end of the
// half-cycle under way, so the first fast tick after an idle spell comes up
// to 32768 + 1024 clocks (about 28 ms) after the switch.
// A program that runs ahead of the clock makes its changes at its step's
// time: the fast count is taken up from there, and the first tick is not due
// before it.
TEST(tick_timer, AChangeFallsAtTheStepThatMadeItAndTheFirstTickNotBeforeIt) {
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  const tick_timer::time_point step = std::chrono::steady_clock::now() + 1s;
  timer.set_step_clock([&] { return step; });
  EXPECT_EQ(timer.event_time(), step);
  EXPECT_EQ(timer.next_tick_due(), tick_timer::time_point::max()) << "a tick due at the normal rate";
  std::atomic<bool> ticked{false};
  timer.set_tick_handler([&] { ticked = true; });
  timer.set_rate(timer_rate::fast);
  const tick_timer::time_point due = timer.next_tick_due();
  EXPECT_GE(due, step);
  // A normal half-cycle and a fast tick at most.
  EXPECT_LE(due, step + 30ms);
  timer.set_rate(timer_rate::normal);
  EXPECT_EQ(timer.next_tick_due(), tick_timer::time_point::max());
  EXPECT_FALSE(ticked.load()) << "a tick ran before the change that cancelled it was due";
}

// A paced program sleeps at least once a frame: a tone it starts and cuts in
// between costs the tick thread nothing, and one that lasts past the sleep
// ticks from there.
TEST(tick_timer, WokenAtSleepsTheThreadHearsOfTheProgramsTonesOnlyAsItSleeps) {
  tick_counter counter;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  timer.set_woken_at_sleeps(true);
  timer.set_tick_handler([&] { counter.tick(); });
  timer.set_rate(timer_rate::fast);
  ASSERT_TRUE(counter.wait_for_ticks(5));
  timer.set_rate(timer_rate::normal);
  ASSERT_TRUE(counter.wait_until_quiet(60ms));
  // Settled: the wake the thread had planned for its next tick has come and gone.
  std::uint64_t woken = timer.wakes();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(50ms);
    if (timer.wakes() == woken) break;
    woken = timer.wakes();
  }
  const int ticked = counter.count();

  timer.set_rate(timer_rate::fast);
  timer.set_rate(timer_rate::normal);
  EXPECT_TRUE(counter.wait_until_quiet(100ms));
  EXPECT_EQ(timer.wakes(), woken) << "the thread woke for a tone it had not been told of";
  EXPECT_EQ(counter.count(), ticked);

  timer.set_rate(timer_rate::fast);
  timer.program_sleeps();
  EXPECT_TRUE(counter.wait_for_ticks(ticked + 5)) << "no ticks after the program slept";
}

// The paced program runs the ticks that fall before its next step itself,
// ahead of the clock, each stamped with its own time.
TEST(tick_timer, RunDueRunsTheTicksBeforeAStepOnTheCallersThreadAtTheirOwnTimes) {
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  // Far enough ahead that the tick thread cannot get there first.
  const tick_timer::time_point step = std::chrono::steady_clock::now() + 2s;
  timer.set_step_clock([&] { return step; });
  timer.set_woken_at_sleeps(true);
  std::vector<tick_timer::time_point> stamps;
  std::vector<std::thread::id> threads;
  timer.set_tick_handler([&] {
    stamps.push_back(timer.event_time());
    threads.push_back(std::this_thread::get_id());
  });
  timer.set_rate(timer_rate::fast);
  const tick_timer::time_point first = timer.next_tick_due();
  timer.run_due(first - 1us);
  EXPECT_TRUE(stamps.empty()) << "a tick ran before its time";
  timer.run_due(first + 2ms);
  ASSERT_EQ(stamps.size(), 2u) << "a fast tick is 1.7 ms";
  EXPECT_EQ(stamps[0], first);
  EXPECT_GT(stamps[1], first);
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  EXPECT_LT(std::chrono::steady_clock::now(), first) << "the test ran too late to show anything";
  timer.set_tick_handler({});
}

// Both threads may run ticks: after the program ran one, the tick thread's
// own still stamp their changes with their ticks' times.
TEST(tick_timer, AfterTheProgramRanATickTheThreadsTicksKeepTheirTimes) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tick_timer::time_point> stamps;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  timer.set_woken_at_sleeps(true);
  timer.set_tick_handler([&] {
    std::scoped_lock hold(mutex);
    stamps.push_back(timer.event_time());
    changed.notify_all();
  });
  timer.set_rate(timer_rate::fast);
  timer.program_sleeps();
  {
    std::unique_lock hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return stamps.size() >= 2; }));
  }
  timer.run_due(timer.next_tick_due());
  std::unique_lock hold(mutex);
  ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return stamps.size() >= 8; }));
  const auto clocks_since_epoch = [&](tick_timer::time_point t) {
    return std::chrono::duration<double>(t - timer.epoch()).count() * timer_input_hz;
  };
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    const double apart = clocks_since_epoch(stamps[i]) - clocks_since_epoch(stamps[0]);
    EXPECT_NEAR(apart - std::round(apart / 2048) * 2048, 0, 0.01) << "tick " << i << " stamped off its time";
  }
}

TEST(channel_schedule, ANewCountStartsAtTheEndOfTheHalfCycle) {
  struct expected {
    channel_schedule::clocks written_at;
    channel_schedule::clocks first_fast;
  };
  const expected cases[] = {
      {0, 32768 + 1024},      // a falling edge: the new count runs its low half first
      {100, 32768 + 1024},
      {32767, 32768 + 1024},
      {32768, 65536},         // exactly on an edge: the next one takes it
      {40000, 65536},         // a rising edge: that edge is the first fast tick
      {65535, 65536},
      {65536 * 7 + 5, 65536 * 7 + 32768 + 1024},
  };
  for (const expected& c : cases) {
    channel_schedule channel;
    channel.write_count(channel_schedule::fast_count, c.written_at);
    EXPECT_EQ(channel.next_fast_edge(c.written_at), c.first_fast) << c.written_at;
    EXPECT_LE(c.first_fast - c.written_at, 32768 + 1024);
    EXPECT_EQ(channel.next_fast_edge(c.first_fast + 1), c.first_fast + 2048) << "then every 2048 clocks";
  }
}

TEST(channel_schedule, TheNormalCountKeepsThePhaseItWasTakenUpAt) {
  channel_schedule channel;
  channel.write_count(channel_schedule::fast_count, 100);  // fast from 32768, first tick at 33792
  ASSERT_EQ(channel.next_fast_edge(0), 33792);
  channel.write_count(channel_schedule::normal_count, 33802);
  // Taken up at the falling edge 34816: no fast tick after it, and the
  // normal count's low half makes its next rising edge 34816 + 32768.
  EXPECT_FALSE(channel.next_fast_edge(33793));
  channel.write_count(channel_schedule::fast_count, 67594);
  EXPECT_EQ(channel.next_fast_edge(67594), 67584 + 32768 + 1024);
}

TEST(channel_schedule, ACountWrittenBeforeTheLastWasTakenUpReplacesIt) {
  channel_schedule channel;
  channel.write_count(channel_schedule::fast_count, 100);
  channel.write_count(channel_schedule::normal_count, 200);
  EXPECT_FALSE(channel.next_fast_edge(0)) << "back to normal before the fast count began";
  channel.write_count(channel_schedule::fast_count, 300);
  EXPECT_EQ(channel.next_fast_edge(0), 33792);
  // Slowed and sped up again within one fast half-cycle: the ticks run on in step.
  channel.write_count(channel_schedule::normal_count, 33792 + 2048 * 3 + 10);
  channel.write_count(channel_schedule::fast_count, 33792 + 2048 * 3 + 20);
  EXPECT_EQ(channel.next_fast_edge(33792 + 2048 * 3 + 1), 33792 + 2048 * 4);
}

TEST(tick_timer, TicksFallOnThePhaseOfTheTimersCount) {
  // What the handler writes outlives the timer, whose thread runs it to the last.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<tick_timer::time_point> due;
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  timer.set_tick_handler([&] {
    std::scoped_lock hold(mutex);
    due.push_back(timer.event_time());
    changed.notify_all();
  });
  const auto before = std::chrono::steady_clock::now();
  timer.set_rate(timer_rate::fast);
  EXPECT_TRUE(timer.running_fast());
  std::unique_lock hold(mutex);
  ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return due.size() >= 10; }));
  const auto clocks_since_epoch = [&](tick_timer::time_point t) {
    return std::chrono::duration<double>(t - timer.epoch()).count() * timer_input_hz;
  };
  const double first = clocks_since_epoch(due[0]);
  const double edge = std::round(first / 1024) * 1024;
  EXPECT_NEAR(first, edge, 0.01) << "on an edge of the half-cycles";
  EXPECT_GT(due[0], before);
  EXPECT_LE(due[0] - before, std::chrono::nanoseconds(33792LL * 1'000'000'000 / timer_input_hz + 1));
  // Each on the count's phase; a tick thread held up past its bound (a busy
  // machine) runs the ticks it missed as one, as the interrupt controller does.
  for (std::size_t i = 1; i < due.size(); ++i) {
    const double apart = clocks_since_epoch(due[i]) - clocks_since_epoch(due[i - 1]);
    EXPECT_GE(apart, 2048 - 0.01);
    EXPECT_NEAR(apart - std::round(apart / 2048) * 2048, 0, 0.01) << "tick " << i;
  }
}

TEST(tick_timer, AWaitEndsWithTheNextTickOrAfterABoundedWhile) {
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  std::atomic<int> ticks{0};
  timer.set_tick_handler([&] { ++ticks; });
  // Not ticking: the wait gives up on its own.
  timer.wait_for_tick(timer.ticks_run());
  EXPECT_EQ(timer.ticks_run(), 0u);

  timer.set_rate(timer_rate::fast);
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t seen = timer.ticks_run();
    timer.wait_for_tick(seen);
    EXPECT_GT(timer.ticks_run(), seen);
  }
  const std::uint64_t seen = timer.ticks_run();
  timer.wait_for_tick(seen - 1);  // a tick since then has run already
  timer.pass_on_tick();
  EXPECT_EQ(timer.passed_on(), 1u);
  timer.set_rate(timer_rate::normal);
  EXPECT_FALSE(timer.running_fast());
}

TEST(tick_timer, QuietTicksAreLeftOutAndCountedAtTheNextRun) {
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  tick_counter counter;
  std::vector<std::uint32_t> taken;  // with the interrupt lock, as the handler runs
  timer.set_tick_handler([&] {
    taken.push_back(timer.take_folded_ticks());
    timer.fold_quiet_ticks(9);
    counter.tick();
  });
  timer.set_rate(timer_rate::fast);
  ASSERT_TRUE(counter.wait_for_ticks(20));
  std::scoped_lock interrupts_off(interrupts);
  timer.set_rate(timer_rate::normal);
  timer.set_tick_handler({});
  // A stop counts the quiet ticks that passed before it.
  const std::uint32_t at_stop = timer.take_folded_ticks();
  ASSERT_GE(taken.size(), 20u);
  EXPECT_EQ(taken.front(), 0u);
  for (std::size_t i = 1; i < taken.size(); ++i) EXPECT_EQ(taken[i], 9u) << "run " << i;
  EXPECT_LE(at_stop, 9u);
  EXPECT_EQ(timer.take_folded_ticks(), 0u) << "each left-out tick is given once";
  const std::uint64_t all = taken.size() + 9 * (taken.size() - 1) + at_stop;
  EXPECT_EQ(timer.ticks_run(), all);
  // One wake a run, not one a tick.
  EXPECT_LT(timer.wakes(), all / 4);
}

TEST(tick_timer, TicksRunIsAnsweredFromTheClockBetweenRuns) {
  interrupt_lock interrupts;
  tick_timer timer{interrupts};
  tick_counter counter;
  // Every run leaves out the next 200 ticks (about 0.34 s).
  timer.set_tick_handler([&] {
    (void)timer.take_folded_ticks();
    timer.fold_quiet_ticks(200);
    counter.tick();
  });
  timer.set_rate(timer_rate::fast);
  ASSERT_TRUE(counter.wait_for_ticks(1));
  const std::uint64_t first = timer.ticks_run();
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  const std::uint64_t later = timer.ticks_run();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  if (counter.count() == 1) {
    // No run between: the count came from the clock, about 58 ticks in 0.1 s.
    EXPECT_NEAR(static_cast<double>(later - first), elapsed * timer_input_hz / channel_schedule::fast_count, 3.0);
  }
  timer.set_rate(timer_rate::normal);
  timer.set_tick_handler({});
}

}  // namespace
}  // namespace quintaravel::platform::host
