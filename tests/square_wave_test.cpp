// The square wave as the speaker renders it, sample by sample, with no sound
// card: each step at its fractional sample, each half-cycle its clocks, a new
// count taken up at the end of a half-cycle, silence where nothing sounds.

#include "platform/host/square_wave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/speaker.h"

namespace quintaravel {
namespace {

using platform::host::square_wave_renderer;
using platform::host::wave_amplitude;
using platform::host::wave_change;
using platform::host::wave_changes;
using platform::host::wave_settings;

constexpr int rate = 48000;
constexpr int buffer = 1920;
// Where a change made as the first buffer is asked for lands: a buffer and the margin later.
constexpr double latency = buffer + platform::host::wave_latency_margin_s * rate;
constexpr double samples_per_clock = static_cast<double>(rate) / platform::timer_input_hz;
// The wave's level in whole samples.
const int full = static_cast<int>(std::lrint(wave_amplitude * 32767.0));
constexpr double a = wave_amplitude * 32767.0;

// A renderer and its changes; the first buffer is asked for at time 0, and
// each later one when the sound card would ask for it.
struct wave {
  explicit wave(const wave_settings& from = {}) : renderer(changes, rate, buffer, from) {}

  // A change that lands at `position`, in samples from the first of the output.
  void change(wave_change::kind what, std::uint16_t value, double position) {
    changes.push({what, value, std::llround((position - latency) * 1e9 / rate)});
  }
  std::vector<std::int16_t> render(int count, int chunk = buffer) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(count));
    for (int done = 0; done < count; done += chunk) {
      const int n = std::min(chunk, count - done);
      renderer.render(out.data() + done, n, std::llround(static_cast<double>(rendered) * 1e9 / rate));
      rendered += n;
    }
    return out;
  }

  wave_changes changes;
  square_wave_renderer renderer;
  std::int64_t rendered = 0;
};

wave_settings counting(std::uint16_t divisor) { return {true, false, false, divisor}; }

struct silent_case {
  const char* name;
  wave_settings from;
  std::vector<wave_change> changes;  // at_ns relative to the start
};

TEST(square_wave, NothingSoundsWithoutACountBothGatesAndAPitchBelowHearing) {
  const silent_case cases[] = {
      {"nothing set", {}, {}},
      {"gates open without a count", {}, {{wave_change::square_wave_start, 3, 0}}},
      {"a count with the data gate shut", {}, {{wave_change::divisor, 2711, 0}, {wave_change::gates, 1, 0}}},
      {"a count with the channel's gate shut", {}, {{wave_change::divisor, 2711, 0}, {wave_change::gates, 2, 0}}},
      {"a pitch above hearing", counting(50), {{wave_change::gates, 3, 0}}},
      {"the highest count the timer takes", counting(1), {{wave_change::gates, 3, 0}}},
      {"the mode set again stops the count", counting(2711),
       {{wave_change::square_wave_mode, 0, 0}, {wave_change::gates, 3, 1'000'000}}},
  };
  for (const auto& c : cases) {
    wave w(c.from);
    for (const auto& change : c.changes) w.changes.push(change);
    const auto out = w.render(4 * buffer);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; })) << c.name;
    EXPECT_TRUE(w.changes.empty()) << c.name;
  }
}

// The two samples around a step from silence to the high level carry its
// fraction: the sample it falls in a(1-t)²/2, the next a(1-t²/2).
TEST(square_wave, AToneStartsAtItsFractionalSampleWhateverThePhase) {
  constexpr int at = 3000;
  for (int eighth = 1; eighth <= 8; ++eighth) {
    const double t = eighth / 8.0;
    wave w(counting(65535));
    w.change(wave_change::gates, 3, at + t);
    const auto out = w.render(3 * buffer);
    SCOPED_TRACE(t);
    for (int i = 0; i < at; ++i) ASSERT_EQ(out[i], 0) << i;
    EXPECT_NEAR(out[at], a * (1 - t) * (1 - t) / 2, 0.5);
    EXPECT_NEAR(out[at + 1], a * (1 - t * t / 2), 0.5);
    // Then the high level to the end of the half-cycle, 32768 clocks on.
    const int end = at + static_cast<int>(32768 * samples_per_clock) - 1;
    for (int i = at + 2; i < end; ++i) ASSERT_EQ(out[i], full) << i;
  }
}

// A change that reaches the renderer after its sample was made sounds at
// once, late, and is counted as such, with how late it sounded; one in time
// is not.
TEST(square_wave, AChangeThatComesAfterItsSampleSoundsAtOnceAndIsCountedLate) {
  wave w(counting(65535));
  w.change(wave_change::gates, 3, 100.5);  // in time: anchors the first buffer
  w.render(buffer);
  EXPECT_EQ(w.renderer.take_late_changes(), 0u);
  w.change(wave_change::gates, 0, 500.5);  // its sample is already made
  const auto out = w.render(buffer);
  EXPECT_EQ(w.renderer.take_late_changes(), 1u);
  EXPECT_NEAR(w.renderer.take_late_samples(), buffer - 500.5, 1.0) << "sounding with the next buffer's first sample";
  EXPECT_EQ(out[2], 0) << "silent from the first samples of the next buffer";
  w.change(wave_change::gates, 3, 3 * buffer + 10.5);
  w.render(2 * buffer);
  EXPECT_EQ(w.renderer.take_late_changes(), 0u);
  EXPECT_EQ(w.renderer.take_late_samples(), 0.0);
}

// Where the step between samples i and i + 1 falls, from their sum, which
// is a(1 - 2t) on a rising edge and -a(1 - 2t) on a falling one.
double edge_at(const std::vector<std::int16_t>& out, int i, bool rising) {
  const double sum = out[i] + out[i + 1];
  return i + (1 - (rising ? sum : -sum) / a) / 2;
}

struct tone_case {
  std::uint16_t divisor;
  double start;  // the sample the tone starts in
};

// Every edge at its clock to a thousandth of a sample: the wave's edges fall
// at every phase of the samples, and odd counts stay high a clock longer.
TEST(square_wave, EveryEdgeFallsAtItsClockAndTheLevelHoldsFullScaleBetween) {
  const tone_case cases[] = {{2711, 100.0}, {2711, 100.37}, {1193, 250.5}, {1194, 99.99}, {0, 10.125}, {121, 7.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.divisor);
    wave w(counting(c.divisor));
    w.change(wave_change::gates, 3, c.start + latency);
    const int count = 20 * buffer;
    const auto out = w.render(count);
    const unsigned clocks = c.divisor == 0 ? 65536 : c.divisor;
    double edge = c.start + latency;
    bool high = true;
    int since = static_cast<int>(std::ceil(edge)) + 1;
    int edges = 0;
    for (;;) {
      edge += (high ? (clocks + 1) / 2 : clocks / 2) * samples_per_clock;
      const int i = static_cast<int>(std::ceil(edge)) - 1;
      if (i + 1 >= count) break;
      for (int k = since; k < i; ++k) ASSERT_EQ(out[k], high ? full : -full) << k;
      ASSERT_NEAR(edge_at(out, i, !high), edge, 1e-3) << "edge " << edges;
      high = !high;
      since = i + 2;
      ++edges;
    }
    EXPECT_GT(edges, 4);
    const auto [low, peak] = std::minmax_element(out.begin(), out.end());
    EXPECT_EQ(*peak, full);
    EXPECT_EQ(*low, -full);
  }
}

// A new count while the wave runs takes over at the end of the half-cycle
// under way, as the timer's does, wherever the change falls in a buffer.
TEST(square_wave, ANewCountMidBufferTakesOverAtTheEndOfTheHalfCycle) {
  const double start = latency + 500.25;
  wave w(counting(2711));
  w.change(wave_change::gates, 3, start);
  w.change(wave_change::divisor, 1193, start + 2000 * samples_per_clock);  // in the second half-cycle
  const auto out = w.render(4 * buffer);
  // Clocks from the start: 1356 high, 1355 low, then 597 high and 596 low.
  const unsigned edges[] = {1356, 2711, 3308, 3904, 4501};
  for (std::size_t k = 0; k < std::size(edges); ++k) {
    const double edge = start + edges[k] * samples_per_clock;
    EXPECT_NEAR(edge_at(out, static_cast<int>(std::ceil(edge)) - 1, k % 2 == 1), edge, 1e-3) << k;
  }
}

// The samples do not depend on how the sound card cuts them into buffers.
TEST(square_wave, TheOutputIsTheSameWhateverTheBuffersSize) {
  const auto tune = [](wave& w) {
    w.change(wave_change::square_wave_start, 3, latency + 10.5);
    w.change(wave_change::divisor, 2711, latency + 20.75);
    w.change(wave_change::divisor, 1193, latency + 900.125);
    w.change(wave_change::gates, 0, latency + 1500.5);
    w.change(wave_change::gates, 3, latency + 1600.0);
    w.change(wave_change::gates, 2, latency + 3000.3);
  };
  wave whole;
  tune(whole);
  const auto expected = whole.render(6 * buffer, 6 * buffer);
  for (const int chunk : {buffer, 1, 7, 333, 1024}) {
    wave w;
    tune(w);
    EXPECT_EQ(w.render(6 * buffer, chunk), expected) << chunk;
  }
  // The gate shut at the end: silence from two samples after it.
  for (int i = static_cast<int>(latency) + 3002; i < 6 * buffer; ++i) ASSERT_EQ(expected[i], 0) << i;
}

// A renderer that starts while a tone sounds (a device opened late) starts it high at once.
TEST(square_wave, ARendererStartedDuringAToneTakesItUpAtTheFirstSample) {
  wave w({true, true, true, 2711});
  const auto out = w.render(buffer);
  const double edge = 1356 * samples_per_clock;
  const int i = static_cast<int>(std::ceil(edge)) - 1;
  for (int k = 0; k < i; ++k) ASSERT_EQ(out[k], full) << k;
  EXPECT_NEAR(edge_at(out, i, false), edge, 1e-3);
}

}  // namespace
}  // namespace quintaravel
