#include "platform/host/square_wave.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/speaker.h"

namespace quintaravel::platform::host {

namespace {

// Above this the cone cannot follow: a rest, heard as nothing.
constexpr double highest_pitch = 20000.0;
constexpr double never = std::numeric_limits<double>::infinity();

std::int16_t to_sample(double value) {
  return static_cast<std::int16_t>(std::lrint(std::clamp(value, -1.0, 1.0) * 32767.0));
}

}  // namespace

square_wave_renderer::square_wave_renderer(wave_changes& changes, int rate, int buffer_samples,
                                           const wave_settings& from)
    : changes_(changes),
      rate_(rate),
      samples_per_clock_(static_cast<double>(rate) / timer_input_hz),
      latency_(buffer_samples + static_cast<std::int64_t>(wave_latency_margin_s * rate)),
      counting_(from.counting),
      gate_(from.gate),
      data_(from.data),
      divisor_(from.divisor),
      next_edge_(never) {
  if (running()) restart(0.0);
  level_ = target();
}

void square_wave_renderer::render(std::int16_t* out, int count, std::int64_t now_ns) {
  if (!anchored_ && changes_.peek() != nullptr) {
    // A change made now lands a latency from the start of this buffer.
    anchored_ = true;
    anchor_sample_ = sample_ + latency_;
    anchor_ns_ = now_ns;
  }
  for (int i = 0; i < count; ++i) {
    // Up to the sample that holds the next step the output is the level
    // itself: filled as one run, and only the samples at a step are worked
    // out one by one.
    if (const int run = quiet_samples(count - i); run > 0) {
      out[i] = to_sample(level_ + carry_);
      carry_ = 0.0;
      std::fill(out + i + 1, out + i + run, to_sample(level_));
      next_edge_ -= run;
      sample_ += run;
      i += run;
      if (i == count) break;
    }
    double value = level_ + carry_;
    carry_ = 0.0;
    double last = 0.0;
    for (;;) {
      const wave_change* next = next_change();
      const double at_change = next != nullptr ? std::max(position(*next), last) : never;
      const double at = std::min(at_change, next_edge_);
      if (at > 1.0) break;
      last = at;
      if (at_change <= next_edge_) {
        if (const double behind = at - position(*next); position(*next) < -0.5) {
          ++late_changes_;
          late_samples_ += behind;
        }
        apply(*next, at);
        changes_.pop();
      } else {
        edge(at);
      }
      const double step = target() - level_;
      if (step != 0.0) {
        // A unit step at t ∈ (0, 1] after this sample, smoothed over it and the next.
        const double t = std::max(at, 1e-9);
        value += step * (1.0 - t) * (1.0 - t) / 2.0;
        carry_ -= step * t * t / 2.0;
        level_ += step;
      }
    }
    out[i] = to_sample(value);
    next_edge_ -= 1.0;
    ++sample_;
  }
  // Silent with nothing waiting: the next change anchors afresh, so a clock
  // that drifts from the sound card's never builds up.
  if (changes_.peek() == nullptr && level_ == 0.0 && carry_ == 0.0 && !(counting_ && gate_ && data_)) {
    anchored_ = false;
  }
}

// How many samples, from the one being made now and at most `limit`, come
// surely before the sample the next step falls in (a step at `at` falls in
// the one `at` - 1 after this). The sample just before is left to the
// sample-by-sample work too, so its rounding alone decides a step's sample.
int square_wave_renderer::quiet_samples(int limit) const {
  const wave_change* next = next_change();
  const double at = std::min(next != nullptr ? position(*next) : never, next_edge_);
  if (at >= limit + 1.0) return limit;
  return at < 1.0 ? 0 : static_cast<int>(at - 1.0);
}

// Where a change falls, in samples after the one being made now.
double square_wave_renderer::position(const wave_change& c) const {
  return static_cast<double>(anchor_sample_ - sample_) + static_cast<double>(c.at_ns - anchor_ns_) * rate_ / 1e9;
}

bool square_wave_renderer::audible(std::uint16_t divisor) const {
  const double pitch = static_cast<double>(timer_input_hz) / (divisor == 0 ? 65536 : divisor);
  return pitch < std::min(highest_pitch, 0.45 * rate_);
}

bool wave_sounds(const wave_settings& settings, int rate) {
  if (!settings.counting || !settings.gate || !settings.data) return false;
  const double pitch = static_cast<double>(timer_input_hz) / (settings.divisor == 0 ? 65536 : settings.divisor);
  return pitch < std::min(highest_pitch, 0.45 * rate);
}

bool square_wave_renderer::running() const { return counting_ && gate_ && audible(divisor_); }

double square_wave_renderer::target() const {
  if (!counting_ || !gate_ || !data_ || !audible(divisor_)) return 0.0;
  return high_ ? wave_amplitude : -wave_amplitude;
}

// Odd counts stay high one clock longer than low, as the timer's do.
double square_wave_renderer::half(bool high) const {
  const unsigned count = divisor_ == 0 ? 65536u : divisor_;
  return (high ? (count + 1) / 2 : count / 2) * samples_per_clock_;
}

// The wave starts over, high, from a new count or a gate opened again.
void square_wave_renderer::restart(double at) {
  high_ = true;
  pending_ = 0;
  next_edge_ = running() ? at + half(true) : never;
}

void square_wave_renderer::apply(const wave_change& c, double at) {
  switch (c.what) {
    case wave_change::square_wave_mode:
      counting_ = false;
      pending_ = 0;
      next_edge_ = never;
      break;
    case wave_change::divisor:
      if (running()) {
        pending_ = c.value;  // taken up at the end of this half-cycle
      } else {
        const bool was_counting = counting_;
        counting_ = true;
        divisor_ = c.value;
        if (!was_counting || next_edge_ == never) restart(at);
      }
      break;
    case wave_change::gates: {
      const bool opened = !gate_ && (c.value & 1) != 0;
      gate_ = (c.value & 1) != 0;
      data_ = (c.value & 2) != 0;
      if (opened || !running()) restart(at);
      break;
    }
    case wave_change::square_wave_start:
      apply({wave_change::square_wave_mode, 0, c.at_ns}, at);
      apply({wave_change::gates, 3, c.at_ns}, at);
      break;
  }
}

void square_wave_renderer::edge(double at) {
  if (pending_ != 0) {
    divisor_ = pending_;
    pending_ = 0;
  }
  high_ = !high_;
  next_edge_ = running() ? at + half(high_) : never;
}

}  // namespace quintaravel::platform::host
