#pragma once
// The 24-bit linear congruential generator, its reseeding from the time of
// day, and the conversions of reals to whole numbers.

#include <cstdint>
#include <limits>
#include <optional>

#include "frame/interface/run_time_error.h"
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
  if (whole < -32768 || whole > 32767) [[unlikely]] frame::raise_error(frame::error_number::overflow);
  return static_cast<std::int16_t>(whole);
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
  float seconds_since_midnight();

  // floor_whole((r + before) × factor + after) for an r that next_random
  // returned, evaluated the way the arithmetic mode evaluates it.
  real floor_whole_scaled(float r, std::int32_t before, std::int32_t factor, std::int32_t after) const {
    if (mode_ == arithmetic::software) {
      if (const auto whole = floor_whole_software(r, before, factor, after)) return static_cast<real>(*whole);
    }
    return floor_whole(detail::scaled_extended(r, before, factor, after));
  }
  // round_to_int16 of the same, in one step: the floor is whole already, so
  // only its range is left to check.
  std::int16_t floor_whole_scaled_int16(float r, std::int32_t before, std::int32_t factor, std::int32_t after) const {
    if (mode_ == arithmetic::software) {
      if (const auto whole = floor_whole_software(r, before, factor, after)) return detail::to_int16(*whole);
    }
    const real x = detail::scaled_extended(r, before, factor, after);
    std::int32_t whole = 0;
    if (detail::floor_fast(x, whole)) [[likely]] return detail::to_int16(whole);
    return round_to_int16(detail::floor_whole_slow(x));
  }

  arithmetic mode() const { return mode_; }
  void set_mode(arithmetic mode) { mode_ = mode; }

  generator_state state;

 private:
  // Nothing for an r that is not a value of the generator: that one is evaluated as reals.
  std::optional<std::int64_t> floor_whole_software(float r, std::int32_t before, std::int32_t factor,
                                                   std::int32_t after) const;

  platform::clock& clock_;
  arithmetic mode_;
};

}  // namespace quintaravel::random
