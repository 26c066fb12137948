#pragma once
// The 24-bit linear congruential generator, its reseeding from the time of
// day, and the conversions of reals to whole numbers.

#include <cstdint>
#include <limits>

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
  real floor_whole_scaled(float r, std::int32_t before, std::int32_t factor, std::int32_t after) const;

  arithmetic mode() const { return mode_; }
  void set_mode(arithmetic mode) { mode_ = mode; }

  generator_state state;

 private:
  platform::clock& clock_;
  arithmetic mode_;
};

// The single nearest to the time of day in seconds.
float seconds_from_time(const platform::time_of_day& time);

// The largest whole number not above x.
real floor_whole(real x);
// The nearest whole number, halves to even; run-time error 6 outside the 16-bit range.
std::int16_t round_to_int16(real x);

}  // namespace quintaravel::random
