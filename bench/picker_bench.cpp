// Speed of the game logic against the test double, of the idle poll and of
// the host's clock reading.

#include <benchmark/benchmark.h>
#include <time.h>

#include <ctime>

#include "console/keyboard_input.h"
#include "console/number_format.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "picker/main_loop.h"
#include "platform/fake/fake_machine.h"
#include "platform/host/host_clock.h"
#include "random/random_generator.h"

namespace {

using namespace quintaravel;

class idle_control final : public frame::program_control {
 public:
  void take_requests() override {}
  [[noreturn]] void end_program() override { throw platform::program_exit{0}; }
};

// A timer whose ticks come only when the program waits for one, and a speaker
// that keeps nothing: the driver's own cost without the fake's records.
class waited_timer final : public platform::timer {
 public:
  void set_rate(platform::timer_rate) override {}
  void set_tick_handler(std::function<void()> h) override { handler_ = std::move(h); }
  void set_masked(bool) override {}
  void pass_on_tick() override {}
  std::uint64_t ticks_run() const override { return ticks_; }
  void wait_for_tick(std::uint64_t) override {
    ++ticks_;
    if (!handler_) return;
    const std::function<void()> running = handler_;  // the handler may remove itself
    running();
  }

 private:
  std::function<void()> handler_;
  std::uint64_t ticks_ = 0;
};

class quiet_speaker final : public platform::speaker {
 public:
  void set_square_wave_mode() override {}
  void set_divisor(std::uint16_t) override {}
  void set_gates(bool, bool) override {}
};

struct game {
  explicit game(random::arithmetic mode) : random(machine.clock, mode) {
    screen.start();
    machine.clock.current = {12, 34, 56, 78};
  }
  platform::fake::fake_machine machine;
  frame::frame_state flags;
  idle_control control;
  frame::events events{flags, control, machine.flow};
  console::text_screen screen{machine.display, machine.dos, flags};
  console::keyboard_input keys{machine.keyboard, machine.dos, events, screen};
  waited_timer timer;
  quiet_speaker speaker;
  console::speaker_tones tones{timer, speaker, machine.interrupts, events};
  random::random_generator random;
  picker::main_loop loop{events, random, screen, keys, tones};
};

void revolutions(benchmark::State& state, random::arithmetic mode) {
  game g(mode);
  std::int64_t count = 0;
  for (auto _ : state) {
    g.loop.spin();
    count += static_cast<std::int64_t>(g.loop.state.revolution_limit) - 99;
    // Another time of day for the next spin, as a user's would be.
    g.machine.clock.current.hundredth = static_cast<std::uint8_t>((g.machine.clock.current.hundredth + 7) % 100);
  }
  state.SetItemsProcessed(count);
  state.counters["revolutions_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(revolutions, extended, random::arithmetic::extended)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(revolutions, software, random::arithmetic::software)->Unit(benchmark::kMicrosecond);

void redirected_revolutions(benchmark::State& state) {
  game g(random::arithmetic::extended);
  g.flags.output_redirected = true;
  g.machine.dos.redirect(platform::handle_output);
  std::int64_t count = 0;
  for (auto _ : state) {
    g.loop.spin();
    g.screen.flush();
    g.machine.dos.output.clear();
    count += static_cast<std::int64_t>(g.loop.state.revolution_limit) - 99;
    g.machine.clock.current.hundredth = static_cast<std::uint8_t>((g.machine.clock.current.hundredth + 7) % 100);
  }
  state.counters["revolutions_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(redirected_revolutions)->Unit(benchmark::kMicrosecond);

void poll_events_idle(benchmark::State& state) {
  platform::fake::fake_flow flow;
  frame::frame_state flags;
  idle_control control;
  frame::events events{flags, control, flow};
  for (auto _ : state) {
    events.poll_events();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(poll_events_idle);

void printed_form_int16(benchmark::State& state) {
  std::int16_t v = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(console::printed_form(v));
    v = static_cast<std::int16_t>(v % 49 + 1);
  }
}
BENCHMARK(printed_form_int16);

void printed_form_single(benchmark::State& state) {
  float v = 0.1234567f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(console::printed_form(v));
    v *= 1.0001f;
  }
}
BENCHMARK(printed_form_single);

// The clock as every reseed of the real program reads it.
void host_clock_now(benchmark::State& state) {
  platform::host::host_clock clock;
  for (auto _ : state) benchmark::DoNotOptimize(clock.now());
}
BENCHMARK(host_clock_now);

// For comparison: a reading converted to local time every time.
void local_time_every_reading(benchmark::State& state) {
  for (auto _ : state) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    benchmark::DoNotOptimize(::localtime_r(&now.tv_sec, &local));
    benchmark::DoNotOptimize(local);
  }
}
BENCHMARK(local_time_every_reading);

}  // namespace

BENCHMARK_MAIN();
