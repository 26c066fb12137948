#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "console/tones.h"
#include "program_fixture.h"
#include "reference_model.h"

namespace quintaravel::testing {
namespace {

using runtime::error_number;
using platform::timer_rate;
using platform::fake::fake_speaker;

// The driver over the fake timer and speaker. Ticks come only when the test
// steps them or when a request waits for one; after every tick the fixture
// notes what the speaker sounds, so lengths and gaps can be read off.
struct tones_fixture {
  tones_fixture() {
    machine.timer.after_tick = [this] { sounded.push_back(machine.speaker.sounding()); };
    control.count_all_polls();
  }

  void ticks(int n) {
    for (int i = 0; i < n; ++i) machine.timer.tick();
  }
  std::uint64_t tick_count() const { return machine.timer.ticks; }
  // Runs the ticks until the driver has stopped by itself.
  void play_out() {
    for (int i = 0; i < 70000 && state().tones_playing; ++i) machine.timer.tick();
  }
  const console::tone_state& state() { return tones.state; }

  // Ticks in a row, from tick `from` (1 is the first), on which `divisor` sounded.
  int run_of(std::uint16_t divisor, std::size_t from = 1) const {
    int n = 0;
    for (std::size_t i = from - 1; i < sounded.size() && sounded[i] == divisor; ++i) ++n;
    return n;
  }

  void expect_stopped() {
    EXPECT_FALSE(state().tones_playing);
    EXPECT_EQ(state().pending_tones.load(), 0);
    EXPECT_EQ(state().ticks_left.load(), 0);
    EXPECT_TRUE(state().queue.empty());
    EXPECT_EQ(machine.speaker.sounding(), 0);
    ASSERT_FALSE(machine.speaker.events.empty());
    EXPECT_EQ(machine.speaker.events.back().what, fake_speaker::event::gates);
    EXPECT_EQ(machine.speaker.events.back().value, 0) << "both gate bits clear";
    EXPECT_EQ(machine.timer.rate, timer_rate::normal);
    EXPECT_FALSE(machine.timer.handler) << "the normal clock handler is back";
    EXPECT_FALSE(machine.timer.masked);
  }

  platform::fake::fake_machine machine;
  runtime::frame_state flags;
  recording_control control{flags};
  runtime::events events{flags, control, machine.flow};
  console::speaker_tones tones{machine.timer, machine.speaker, machine.interrupts, events};
  std::vector<std::uint16_t> sounded;  // after each tick: the divisor sounding, or 0
};

constexpr std::uint16_t divisor_4500 = 265;

TEST(sound_tone, SilenceRequestsStopAtOnceWithoutAnError) {
  for (const std::int16_t frequency : {0, 5, -1, 4500}) {
    tones_fixture f;
    f.tones.sound_tone(frequency, 0.0f);
    f.expect_stopped();
    EXPECT_EQ(f.control.polls, 0) << "nothing waits";
    EXPECT_EQ(f.tick_count(), 0u);
  }
}

TEST(sound_tone, ATinyDurationDoesNothingAtAll) {
  for (const std::int16_t frequency : {0, 5, -1, 4500}) {
    tones_fixture f;
    f.tones.sound_tone(frequency, 0.02f);
    EXPECT_TRUE(f.machine.speaker.events.empty()) << frequency;
    EXPECT_TRUE(f.machine.timer.rates.empty());
    EXPECT_EQ(f.control.polls, 0);
    EXPECT_TRUE(f.state().queue.empty());
  }
}

TEST(sound_tone, OutOfRangeRequestsRaiseErrorFiveAndLeaveTheToneSounding) {
  struct refused {
    std::int16_t frequency;
    float duration;
    bool after_the_wait;  // a frequency is looked at only once the request has waited
  };
  const refused cases[] = {
      {4500, -0.0f, false},
      {4500, -1.0f, false},
      {4500, 65535.5f, false},  // rounds to the even 65536
      {4500, 2147483648.0f, false},
      {4500, std::numeric_limits<float>::infinity(), false},
      {4500, std::numeric_limits<float>::quiet_NaN(), false},
      {36, 10.0f, true},
      {1, 10.0f, true},
      {-1, 10.0f, true},
      {-32768, 10.0f, true},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frequency << " Hz, " << c.duration);
    {
      tones_fixture idle;
      EXPECT_EQ(error_raised([&] { idle.tones.sound_tone(c.frequency, c.duration); }),
                error_number::illegal_function_call);
      EXPECT_EQ(idle.control.polls, c.after_the_wait ? 1 : 0);
      EXPECT_TRUE(idle.machine.speaker.events.empty());
      EXPECT_FALSE(idle.state().tones_playing);
    }
    tones_fixture f;
    f.tones.sound_tone(4500, 10);
    f.ticks(5);
    const std::size_t speaker_events = f.machine.speaker.events.size();
    f.control.polls = 0;
    EXPECT_EQ(error_raised([&] { f.tones.sound_tone(c.frequency, c.duration); }),
              error_number::illegal_function_call);
    EXPECT_EQ(f.control.polls, c.after_the_wait ? 326 : 0);
    EXPECT_EQ(f.machine.speaker.events.size(), speaker_events);
    EXPECT_EQ(f.state().ticks_left.load(), c.after_the_wait ? 1 : 326);
    EXPECT_TRUE(f.state().queue.empty());
    EXPECT_TRUE(f.state().tones_playing);
  }
}

TEST(sound_tone, DivisorAndLengthOfEachRequest) {
  struct expected {
    std::int16_t frequency;
    float duration;
    std::uint16_t divisor;
    std::uint16_t length;
  };
  const expected cases[] = {
      {37, 10, 32248, 330},   {32767, 10, 36, 330}, {4500, 10, 265, 330}, {5400, 10, 220, 330},
      {0, 10, 18, 330},       // a rest: the rate is far above hearing
      {4500, 0.03f, 265, 1},  // n = 1
      {4500, 0.25f, 265, 9},  // 5.5 goes to 6
      {4500, 0.75f, 265, 24}, // 16.5 goes to 16
      {4500, 65534.5f, 265, 65535},
      {4500, 1985, 265, 65505},
      {4500, 1986, 265, 65535},  // capped
  };
  for (const expected& c : cases) {
    tones_fixture f;
    f.tones.sound_tone(c.frequency, c.duration);
    EXPECT_EQ(f.machine.speaker.sounding(), 0) << "no count until the first fast tick";
    f.ticks(1);
    EXPECT_EQ(f.machine.speaker.sounding(), c.divisor) << c.frequency << " Hz, " << c.duration;
    EXPECT_EQ(f.state().ticks_left.load(), c.length) << c.frequency << " Hz, " << c.duration;
  }
}

TEST(sound_tone, StartingTheDriverRunsTheTimerFastAndOpensTheGates) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  EXPECT_TRUE(f.state().tones_playing);
  EXPECT_EQ(f.machine.timer.rate, timer_rate::fast);
  EXPECT_TRUE(f.machine.timer.handler);
  EXPECT_FALSE(f.machine.timer.masked);
  ASSERT_EQ(f.machine.speaker.events.size(), 2u);
  EXPECT_EQ(f.machine.speaker.events[0].what, fake_speaker::event::square_wave_mode);
  EXPECT_EQ(f.machine.speaker.events[1].what, fake_speaker::event::gates);
  EXPECT_EQ(f.machine.speaker.events[1].value, 3);
  EXPECT_EQ(f.state().pending_tones.load(), 1);
  EXPECT_EQ(f.control.polls, 1) << "a request that queues polls once";
}

TEST(sound_tone, ASecondRequestWaitsForTheLastTickAndFollowsWithoutAGap) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  f.ticks(1);  // the tone begins on this tick
  const std::uint64_t began = f.tick_count();
  f.control.polls = 0;
  f.tones.sound_tone(4500, 10);
  EXPECT_EQ(f.tick_count() - began, 329u) << "returns when the first has one tick left";
  EXPECT_EQ(f.state().ticks_left.load(), 1);
  EXPECT_EQ(f.control.polls, 330) << "a poll on every pass of the wait";
  f.play_out();
  EXPECT_EQ(f.run_of(divisor_4500), 660) << "both tones, without a gap";
  EXPECT_EQ(f.sounded.size(), 661u) << "the driver stops on the tick after";
  f.expect_stopped();
}

TEST(sound_tone, RequestsBeforeTheFirstTickQueueAndTheThirdWaits) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  f.tones.sound_tone(5400, 10);
  EXPECT_EQ(f.tick_count(), 0u) << "the second is queued at once";
  EXPECT_EQ(f.state().pending_tones.load(), 2);
  f.tones.sound_tone(3600, 10);
  EXPECT_EQ(f.tick_count(), 330u) << "until the first tone has at most one tick left";
  f.play_out();
  EXPECT_EQ(f.run_of(divisor_4500, 1), 330);
  EXPECT_EQ(f.run_of(220, 331), 330);
  EXPECT_EQ(f.run_of(331, 661), 330);
  EXPECT_EQ(f.sounded.size(), 991u);
}

// A program that looks a tick late (its thread waited for a core) goes on as
// it would have at the tick it missed: the third request is queued behind the
// second, not held through the whole of it.
TEST(sound_tone, ARequestThatLooksATickLateGoesOnFromTheTickItMissed) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  f.tones.sound_tone(5400, 10);
  // The waits before the first tone's last tick are on time; at that one, the
  // timer runs on past it before the program looks again.
  f.machine.timer.on_wait = [&] {
    if (f.state().ticks_left.load() == 2) {
      f.machine.timer.tick();
      f.machine.timer.tick();
    }
  };
  f.tones.sound_tone(3600, 10);
  f.machine.timer.on_wait = nullptr;
  EXPECT_EQ(f.tick_count(), 331u) << "one tick after the last tick of the first, not the end of the second";
  EXPECT_EQ(f.state().pending_tones.load(), 1) << "the third waits behind the second";
  f.play_out();
  EXPECT_EQ(f.run_of(divisor_4500, 1), 330);
  EXPECT_EQ(f.run_of(220, 331), 330);
  EXPECT_EQ(f.run_of(331, 661), 330);
}

TEST(sound_tone, ARestTakesItsTimeAndTheNextRequestWaitsForIt) {
  tones_fixture f;
  f.tones.sound_tone(0, 10);
  f.ticks(1);
  f.tones.sound_tone(4500, 10);
  EXPECT_EQ(f.tick_count(), 330u);
  f.play_out();
  EXPECT_EQ(f.run_of(18, 1), 330);
  EXPECT_EQ(f.run_of(divisor_4500, 331), 330);
}

TEST(sound_tone, AFullQueueWaitsForRoom) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  f.ticks(1);
  // Records of another kind fill the ring; they are not counted as pending.
  int records = 0;
  {
    std::scoped_lock interrupts_off(f.machine.interrupts);
    while (f.tones.state.queue.push({.kind = 0, .length = 1, .divisor = 18})) ++records;
  }
  EXPECT_EQ(records, 38);
  EXPECT_EQ(f.tones.state.queue.bytes_used(), 190u);
  f.tones.sound_tone(5400, 10);
  EXPECT_EQ(f.tick_count(), 331u) << "the wait, then one tick more for a record to leave";
  EXPECT_EQ(f.state().pending_tones.load(), 1);
  f.play_out();
  EXPECT_EQ(f.run_of(divisor_4500, 1), 330);
  EXPECT_EQ(f.run_of(18, 331), 38);
  EXPECT_EQ(f.run_of(220, 369), 330);
}

TEST(sound_tone, ABreakActsWhileARequestWaits) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  f.ticks(1);
  f.control.on_poll = [&] {
    if (f.control.polls == 20) f.control.end_program();
  };
  f.control.polls = 0;
  EXPECT_THROW(f.tones.sound_tone(4500, 10), program_ended);
  EXPECT_EQ(f.tick_count(), 20u);
  EXPECT_EQ(f.state().pending_tones.load(), 0) << "the waiting request queued nothing";
  EXPECT_TRUE(f.state().tones_playing) << "the tone sounding plays on";
}

TEST(stop_tones, LeavesTheSpeakerOffAndTheTimerNormalFromEveryState) {
  struct setup {
    const char* name;
    std::function<void(tones_fixture&)> reach;
  };
  const setup setups[] = {
      {"idle", [](tones_fixture&) {}},
      {"queued, before the first tick", [](tones_fixture& f) { f.tones.sound_tone(4500, 10); }},
      {"two queued", [](tones_fixture& f) {
         f.tones.sound_tone(4500, 10);
         f.tones.sound_tone(4500, 10);
       }},
      {"sounding", [](tones_fixture& f) {
         f.tones.sound_tone(4500, 10);
         f.ticks(100);
       }},
      {"sounding with one queued", [](tones_fixture& f) {
         f.tones.sound_tone(4500, 10);
         f.ticks(1);
         f.tones.sound_tone(4500, 10);
       }},
      {"played out", [](tones_fixture& f) {
         f.tones.sound_tone(4500, 0.03f);
         f.play_out();
       }},
  };
  for (const setup& s : setups) {
    SCOPED_TRACE(s.name);
    tones_fixture f;
    s.reach(f);
    f.tones.stop_tones();
    f.expect_stopped();
    f.ticks(5);
    EXPECT_EQ(f.machine.speaker.sounding(), 0) << "nothing is left to play";
    // And the driver starts again from there.
    f.tones.sound_tone(4500, 10);
    f.ticks(1);
    EXPECT_EQ(f.machine.speaker.sounding(), divisor_4500);
  }
}

TEST(fast_tick_handler, PassesEveryThirtySecondTickOnFromTheFirstAcrossTones) {
  tones_fixture f;
  f.tones.sound_tone(4500, 10);
  f.play_out();  // 331 ticks
  f.tones.sound_tone(4500, 10);
  f.ticks(100);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t tick = 1; tick <= f.tick_count(); tick += 32) expected.push_back(tick);
  EXPECT_EQ(f.machine.timer.passed_on, expected);
  EXPECT_EQ(expected.size(), 14u);
}

// The driver as the draw uses it: one tick for every step of the program.
struct draw_fixture : tones_fixture {
  draw_fixture() {
    control.on_poll = [this] {
      ++step;
      machine.timer.tick();
    };
    screen.start();
    screen.clear_screen();
  }
  int step = 0;
  console::text_screen screen{machine.display, machine.dos, flags};
  console::keyboard_input keys{machine.keyboard, machine.dos, events, screen};
  random::random_generator random{machine.clock};
  picker::main_loop loop{events, random, screen, keys, tones};
};

std::optional<std::uint32_t> find_state(const std::function<bool(model_generator&)>& wanted) {
  for (std::uint32_t s = 0; s <= 0xFFFFFF; ++s) {
    model_generator g{s};
    if (wanted(g)) return s;
  }
  return std::nullopt;
}

TEST(draw_tones, ARepeatBeepIsCutOffByTheSilenceAfterItsNumber) {
  // Slot 8 repeats slot 7 once; no other slot repeats.
  const auto seed = find_state([](model_generator& g) {
    const model_revolution r = model_draw(g);
    return r.redraws == 1 && r.tones[1] == std::make_pair(3600, 10);
  });
  ASSERT_TRUE(seed);
  draw_fixture f;
  f.random.state.random_seed = *seed;
  // Slot 8's number in the screen row, at each tick.
  std::vector<std::string> shown;
  f.machine.timer.after_tick = [&] {
    f.sounded.push_back(f.machine.speaker.sounding());
    shown.push_back(f.machine.display.row_text(11).substr(28, 4));
  };
  f.loop.draw_revolution();

  std::size_t first = 0;
  while (first < f.sounded.size() && f.sounded[first] == 0) ++first;
  ASSERT_LT(first, f.sounded.size());
  EXPECT_EQ(f.sounded[first], 331);
  // The beep sounds from the repeat test through the place step to the show step's poll...
  EXPECT_EQ(f.run_of(331, first + 1), 3);
  EXPECT_EQ(shown[first + 2], "    ") << "the number is not shown yet on the last tick heard";
  // ...and no tick after it is heard: the silence came with the number.
  EXPECT_EQ(f.sounded.size(), first + 3);
  const std::string number = " " + std::to_string(f.loop.state.slot_numbers[8]) + " ";
  EXPECT_EQ(f.machine.display.row_text(11).substr(28, number.size()), number);
  f.expect_stopped();
}

TEST(draw_tones, ABeepIsHeardInFullWhenASecondRepeatWaitsForIt) {
  // Slot 8 repeats slot 7 twice in a row.
  const auto seed = find_state([](model_generator& g) {
    const int a = g.draw();
    return g.draw() == a && g.draw() == a && g.draw() != a;
  });
  ASSERT_TRUE(seed);
  draw_fixture f;
  f.random.state.random_seed = *seed;
  std::vector<std::size_t> loads;  // the tick on which each record started
  std::size_t divisor_events = 0;
  f.machine.timer.after_tick = [&] {
    f.sounded.push_back(f.machine.speaker.sounding());
    std::size_t n = 0;
    for (const auto& e : f.machine.speaker.events) n += e.what == fake_speaker::event::divisor ? 1 : 0;
    if (n != divisor_events) loads.push_back(f.sounded.size());
    divisor_events = n;
  };
  f.loop.draw_revolution();
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads[1] - loads[0], 330u) << "the first beep in full, the second right after it";
  EXPECT_EQ(f.run_of(331, loads[0]), 333) << "then the second is cut off after its number is shown";
  f.expect_stopped();
}

// A timer on a tick count that may leave out the ticks the handler calls
// quiet, as the host's does, or run every one; either way it notes on which
// tick each thing the program can observe happened.
class counted_timer final : public platform::timer {
 public:
  explicit counted_timer(bool folds) : folds_(folds) {}
  void set_rate(timer_rate r) override {
    settle(true);
    rate = r;
  }
  void set_tick_handler(std::function<void()> h) override {
    settle(true);
    handler_ = std::move(h);
  }
  void set_masked(bool) override {}
  void pass_on_tick() override { passed_on.push_back(now_); }
  void fold_quiet_ticks(std::uint32_t count) override {
    if (folds_) ahead_ = count;
  }
  std::uint32_t take_folded_ticks() override {
    settle(false);
    const std::uint32_t taken = owed_;
    owed_ = 0;
    return taken;
  }
  std::uint64_t ticks_run() const override { return now_; }
  // Time passes to the next tick the handler runs.
  void wait_for_tick(std::uint64_t) override {
    while (handler_ && rate == timer_rate::fast) {
      if (tick()) return;
    }
  }
  // Time passes by whole ticks.
  void advance(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      if (handler_ && rate == timer_rate::fast) {
        tick();
      } else {
        ++now_;
      }
    }
  }
  std::uint64_t now() const { return now_; }

  timer_rate rate = timer_rate::normal;
  std::vector<std::uint64_t> passed_on;
  int runs = 0;

 private:
  // One tick; true when the handler ran it.
  bool tick() {
    ++now_;
    if (ahead_ > 0) {
      --ahead_;
      ++owed_;
      return false;
    }
    ++runs;
    const std::function<void()> running = handler_;  // the handler may remove itself
    running();
    return true;
  }
  // The left-out ticks so far are passed already; a change of schedule drops those to come.
  void settle(bool cancel) {
    if (cancel) ahead_ = 0;
  }
  bool folds_;
  std::function<void()> handler_;
  std::uint64_t now_ = 0;
  std::uint32_t ahead_ = 0;
  std::uint32_t owed_ = 0;
};

// Notes the tick of every speaker change.
class counted_speaker final : public platform::speaker {
 public:
  explicit counted_speaker(const counted_timer& timer) : timer_(timer) {}
  void set_square_wave_mode() override { changes.push_back({timer_.now(), 0, 0}); }
  void set_divisor(std::uint16_t divisor) override { changes.push_back({timer_.now(), 1, divisor}); }
  void set_gates(bool gate, bool data) override {
    changes.push_back({timer_.now(), 2, static_cast<std::uint16_t>(gate + 2 * data)});
  }
  struct change {
    std::uint64_t tick;
    int what;
    std::uint16_t value;
    friend bool operator==(const change&, const change&) = default;
  };
  std::vector<change> changes;

 private:
  const counted_timer& timer_;
};

// What the program sees of one scenario: the tick on which each request
// returned, and everything the timer and the speaker did.
struct observed {
  std::vector<std::uint64_t> returned_at;
  std::vector<counted_speaker::change> changes;
  std::vector<std::uint64_t> passed_on;
  std::uint8_t divider_at_end = 0;
  int runs = 0;
};

observed play_scenario(bool folds, int stop_after) {
  counted_timer timer(folds);
  counted_speaker speaker(timer);
  platform::interrupt_lock interrupts;
  runtime::frame_state flags;
  platform::fake::fake_flow flow;
  struct : runtime::program_control {
    void take_requests() override {}
    [[noreturn]] void end_program() override { throw platform::program_exit{0}; }
  } control;
  runtime::events events{flags, control, flow};
  console::speaker_tones tones{timer, speaker, interrupts, events};
  observed o;
  const auto request = [&](std::int16_t frequency, float duration) {
    tones.sound_tone(frequency, duration);
    o.returned_at.push_back(timer.now());
  };
  // Three beeps, the third waiting; a rest; a long tone stopped in the middle
  // of a stretch of quiet ticks; one tick long; then one played out alone.
  request(4500, 10);
  request(3600, 10);
  request(5400, 10);
  request(0, 3);
  timer.advance(400);
  request(4050, 100);
  timer.advance(stop_after);
  request(0, 0);
  request(4500, 0.03f);
  request(4950, 20);
  timer.advance(2000);
  o.changes = speaker.changes;
  o.passed_on = timer.passed_on;
  o.divider_at_end = tones.state.tick_divider;
  o.runs = timer.runs;
  return o;
}

TEST(fast_ticks, LeftOutQuietTicksChangeNothingTheProgramCanObserve) {
  // The stop falls on every tick of a stretch between two pass-ons.
  for (int stop_after = 1000; stop_after < 1032; ++stop_after) {
    const observed every = play_scenario(false, stop_after);
    const observed folded = play_scenario(true, stop_after);
    EXPECT_EQ(folded.returned_at, every.returned_at) << "each request returns on the same tick";
    EXPECT_EQ(folded.changes, every.changes) << "the speaker changes on the same ticks";
    EXPECT_EQ(folded.passed_on, every.passed_on) << "the same ticks go on to the normal clock";
    EXPECT_EQ(folded.divider_at_end, every.divider_at_end) << "stopped after " << stop_after;
    EXPECT_GT(every.passed_on.size(), 50u);
    // Left out: all but the pass-ons, the record boundaries and the ticks before them.
    EXPECT_LT(folded.runs * 10, every.runs);
  }
}

TEST(fast_ticks, QuietTicksStopBeforeTheWaitCanEndAndBeforeTheNextPassOn) {
  struct quiet_case {
    std::uint16_t ticks_left;
    std::uint8_t tick_divider;
    std::uint32_t quiet;
  };
  const quiet_case cases[] = {
      {0, 8, 0},     {1, 8, 0},      {2, 8, 0},      // the wait may end on the next tick
      {3, 0, 1},     {330, 0, 31},   // the divider just passed on: 31 ticks to the next
      {330, 8, 0},   {330, 16, 1},   {330, 248, 30}, // the next pass-on comes sooner
      {10, 248, 8},  // ticks_left reaches 2 first
  };
  for (const quiet_case& c : cases) {
    EXPECT_EQ(console::quiet_ticks_ahead(c.ticks_left, c.tick_divider), c.quiet)
        << c.ticks_left << " left, divider " << int(c.tick_divider);
  }
}

}  // namespace
}  // namespace quintaravel::testing
