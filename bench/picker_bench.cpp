// Speed of the game logic over a display as cheap as the host's (plain text
// memory, nothing recorded), beside a straightforward loop of the same draws
// and digits that shows the limit; of the idle poll and of the host's clock
// reading.

#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <ctime>

#include "console/keyboard_input.h"
#include "console/number_format.h"
#include "console/text_screen.h"
#include "console/tones.h"
#include "runtime/events.h"
#include "picker/main_loop.h"
#include "platform/fake/fake_machine.h"
#include "platform/memory_display.h"
#include "platform/host/host_clock.h"
#include "random/random_generator.h"
#include "revolution_game.h"

namespace {

using namespace quintaravel;
using quintaravel::bench::game;
using quintaravel::bench::idle_control;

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

// The limit: the same generator, draws, repeat test and digits into a cell
// array, with none of the program's steps around them.
void straightforward_revolutions(benchmark::State& state) {
  std::uint32_t seed = random::start_seed;
  std::array<platform::cell, 80 * 25> cells{};
  std::int64_t count = 0;
  for (auto _ : state) {
    for (int revolution = 0; revolution < 200; ++revolution) {
      seed = (seed & 0xFFu) | (static_cast<std::uint32_t>(revolution * 2654435761u) & 0xFFFF00u);
      std::array<int, 6> drawn{};
      for (int slot = 0; slot < 6; ++slot) {
        int number = 0;
        bool repeated = true;
        while (repeated) {
          seed = (seed * random::multiplier + random::increment) & random::seed_mask;
          number = static_cast<int>((static_cast<std::uint64_t>(seed) * 49) >> 24) + 1;
          repeated = false;
          for (int below = 0; below < slot; ++below) repeated = repeated || drawn[below] == number;
        }
        drawn[slot] = number;
        platform::cell* out = &cells[11 * 80 + (slot + 1) * 6 + 16];
        out[0] = {' ', static_cast<std::uint8_t>(slot + 1)};
        out[1] = {static_cast<std::uint8_t>(number >= 10 ? '0' + number / 10 : '0' + number), out[0].attribute};
        out[2] = {static_cast<std::uint8_t>(number >= 10 ? '0' + number % 10 : ' '), out[0].attribute};
      }
    }
    benchmark::DoNotOptimize(cells);
    count += 200;
  }
  state.counters["revolutions_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(straightforward_revolutions)->Unit(benchmark::kMicrosecond);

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
  runtime::frame_state flags;
  idle_control control;
  runtime::events events{flags, control, flow};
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
