#pragma once
// The 24-bit linear congruential generator, its reseeding from the time of
// day, and the conversions of reals to whole numbers.

#include <cstdint>
#include <limits>
#include <optional>

#include "runtime/run_time_error.h"
#include "platform/clock.h"

namespace quintaravel::random {

// The evaluation type of real expressions: a significand of at least 64 bits
// where the host has one (x86's extended format).
using real = long double;
static_assert(std::numeric_limits<real>::digits >= 53);

inline constexpr std::uint32_t start_seed = 327680;  // 0x050000
inline constexpr std::uint32_t multiplier = 16598013;
inline constexpr std::uint32_t increment = 12820163;
inline constexpr std::uint32_t seed_mask = 0xFFFFFF;

// The single nearest to the time of day in seconds.
float seconds_from_time(const platform::time_of_day& time);

// The largest whole number not above x.
inline real floor_whole(real x);
// The nearest whole number, halves to even; run-time error 6 outside the 16-bit range.
inline std::int16_t round_to_int16(real x);
inline std::int16_t round_to_int16(float x);

namespace detail {
real floor_whole_slow(real x);
std::int16_t round_to_int16_slow(real x);

// The floor of x when it lies well inside the 32-bit range. The x87
// instructions that round by the control word need it switched and switched
// back each time, tens of cycles on the draw's hot path; this goes through a
// truncating SSE conversion and one exact comparison instead.
inline bool floor_fast(real x, std::int32_t& whole) {
  // The double is within a hair of x, so its truncation is the floor or one above it.
  const auto near = static_cast<double>(x);
  if (!(near > -2147483647.0 && near < 2147483647.0)) [[unlikely]] return false;  // NaN too
  whole = static_cast<std::int32_t>(near);
  // Branch-free: draws round up half the time.
  whole -= static_cast<std::int32_t>(static_cast<real>(whole) > x);
  return true;
}

inline std::int16_t to_int16(std::int64_t whole) {
  if (whole < -32768 || whole > 32767) [[unlikely]] runtime::raise_error(runtime::error_number::overflow);
  return static_cast<std::int16_t>(whole);
}

// True when (r + before) × factor + after is exact in real arithmetic for
// every value of the generator: with r = n / 2^24 each intermediate is a whole
// multiple of 2^-24 whose numerator stays below 2^50, inside any real's
// significand. Then the whole-number form gives the same floor in both modes.
constexpr bool exact_for_generator_values(std::int32_t before, std::int32_t factor, std::int32_t after) {
  constexpr std::int32_t small = 1 << 12;
  constexpr std::int32_t offset = 1 << 24;
  return before > -small && before < small && factor > -small && factor < small && after > -offset &&
         after < offset;
}

// n with r = n / 2^24 and 0 <= n < 2^24, when r is such a value.
inline std::optional<std::int64_t> whole_state_of(float r) {
  if (!(r >= 0.0f && r < 1.0f)) [[unlikely]] return std::nullopt;  // also rejects NaN
  const float scaled = r * 0x1p24f;  // exact: a power-of-two scale
  const auto n = static_cast<std::int32_t>(scaled);
  if (static_cast<float>(n) != scaled) [[unlikely]] return std::nullopt;
  return n;
}

// floor_whole((n / 2^24 + before) × factor + after), in whole numbers:
// that is before × factor + after + n × factor / 2^24, and only the last term
// needs flooring. |n f| < 2^55 and |b f| <= 2^62, so nothing overflows; the
// arithmetic shift floors negative products too.
constexpr std::int64_t floor_whole_form(std::int64_t n, std::int32_t before, std::int32_t factor,
                                        std::int32_t after) {
  const std::int64_t whole_part = static_cast<std::int64_t>(before) * factor + after;
  return whole_part + ((n * factor) >> 24);
}

// (r + before) × factor + after, one rounding per operation in the 64-bit
// significand, as the coprocessor does it.
inline real scaled_extended(float r, std::int32_t before, std::int32_t factor, std::int32_t after) {
  real x = static_cast<real>(r) + static_cast<real>(before);
  x = x * static_cast<real>(factor);
  return x + static_cast<real>(after);
}
}  // namespace detail

inline real floor_whole(real x) {
  std::int32_t whole = 0;
  if (x != 0 && detail::floor_fast(x, whole)) [[likely]] return static_cast<real>(whole);
  return detail::floor_whole_slow(x);  // a zero keeps its sign
}

inline std::int16_t round_to_int16(float x) {
  // A single widens to a real exactly; a whole one converts without the coprocessor.
  if (x >= -32768.0f && x <= 32767.0f) {
    const auto i = static_cast<std::int32_t>(x);
    if (static_cast<float>(i) == x) return static_cast<std::int16_t>(i);
  }
  return detail::round_to_int16_slow(x);
}

inline std::int16_t round_to_int16(real x) {
  // Whole values, the only ones the program converts, need no rounding.
  const auto d = static_cast<double>(x);
  if (d >= -32768.0 && d <= 32767.0) {
    const auto i = static_cast<std::int32_t>(d);
    if (static_cast<real>(i) == x) return static_cast<std::int16_t>(i);
  }
  return detail::round_to_int16_slow(x);
}

enum class arithmetic {
  extended,  // the coprocessor's 64-bit significand
  software,  // whole-number forms, for a machine told not to use the coprocessor
};

struct generator_state {
  std::uint32_t random_seed = start_seed;
};

class random_generator {
 public:
  explicit random_generator(platform::clock& clock, arithmetic mode = arithmetic::extended)
      : clock_(clock), mode_(mode) {}

  float next_random() {
    state.random_seed = (state.random_seed * multiplier + increment) & seed_mask;
    return static_cast<float>(state.random_seed) * 0x1p-24f;
  }
  void reseed(double value);
  // The time of day's reading in seconds. The clock moves once a hundredth,
  // far more seldom than a revolution reads it, so the last conversion is kept.
  float seconds_since_midnight() {
    const platform::time_of_day now = clock_.now();
    if (now.hour != read_.hour || now.minute != read_.minute || now.second != read_.second ||
        now.hundredth != read_.hundredth) [[unlikely]] {
      read_ = now;
      read_seconds_ = seconds_from_time(now);
    }
    return read_seconds_;
  }

  // floor_whole((r + before) × factor + after) for an r that next_random
  // returned, evaluated the way the arithmetic mode evaluates it.
  real floor_whole_scaled(float r, std::int32_t before, std::int32_t factor, std::int32_t after) const {
    if (const auto whole = floor_by_whole_form(r, before, factor, after)) [[likely]] {
      return static_cast<real>(*whole);
    }
    return floor_whole(detail::scaled_extended(r, before, factor, after));
  }
  // round_to_int16 of the same, in one step: the floor is whole already, so
  // only its range is left to check.
  std::int16_t floor_whole_scaled_int16(float r, std::int32_t before, std::int32_t factor, std::int32_t after) const {
    if (const auto whole = floor_by_whole_form(r, before, factor, after)) [[likely]] {
      return detail::to_int16(*whole);
    }
    const real x = detail::scaled_extended(r, before, factor, after);
    std::int32_t whole = 0;
    if (detail::floor_fast(x, whole)) [[likely]] return detail::to_int16(whole);
    return round_to_int16(detail::floor_whole_slow(x));
  }

  // The same with a fresh value of the generator, in one step. That value is
  // n / 2^24 for the new state n, so the whole-number form starts from n
  // itself and skips the round trip through the single.
  real next_floor_whole_scaled(std::int32_t before, std::int32_t factor, std::int32_t after) {
    const float r = next_random();
    if (whole_form_allowed(before, factor, after)) [[likely]] {
      return static_cast<real>(detail::floor_whole_form(state.random_seed, before, factor, after));
    }
    return floor_whole_scaled(r, before, factor, after);
  }
  std::int16_t next_floor_whole_scaled_int16(std::int32_t before, std::int32_t factor, std::int32_t after) {
    const float r = next_random();
    if (whole_form_allowed(before, factor, after)) [[likely]] {
      return detail::to_int16(detail::floor_whole_form(state.random_seed, before, factor, after));
    }
    return floor_whole_scaled_int16(r, before, factor, after);
  }

  arithmetic mode() const { return mode_; }
  void set_mode(arithmetic mode) { mode_ = mode; }

  generator_state state;

 private:
  // Always in software arithmetic; in extended arithmetic where the reals are
  // exact anyway (decided at compile time for the program's constants).
  bool whole_form_allowed(std::int32_t before, std::int32_t factor, std::int32_t after) const {
    return mode_ == arithmetic::software || detail::exact_for_generator_values(before, factor, after);
  }
  // The floor by the whole-number form, where the mode allows it. Nothing for
  // an r that is not a value of the generator: that one is evaluated as reals.
  std::optional<std::int64_t> floor_by_whole_form(float r, std::int32_t before, std::int32_t factor,
                                                  std::int32_t after) const {
    if (!whole_form_allowed(before, factor, after)) return std::nullopt;
    const auto n = detail::whole_state_of(r);
    if (!n) [[unlikely]] return std::nullopt;
    return detail::floor_whole_form(*n, before, factor, after);
  }

  platform::clock& clock_;
  arithmetic mode_;
  // The last reading and its seconds; an hour no clock gives makes the first reading convert.
  platform::time_of_day read_{.hour = 0xFF};
  float read_seconds_ = 0;
};

}  // namespace quintaravel::random
