#include "random/random_generator.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "frame/interface/run_time_error.h"

namespace quintaravel::random {

namespace {

constexpr float state_scale = 0x1p24f;  // next_random's values are whole multiples of 1/2^24

// n with r = n / 2^24 and 0 <= n < 2^24, when r is such a value.
bool whole_state_of(float r, std::int64_t& n) {
  if (!(r >= 0.0f && r < 1.0f)) return false;  // also rejects NaN
  const float scaled = r * state_scale;       // exact: a power-of-two scale
  n = static_cast<std::int64_t>(scaled);
  return static_cast<float>(n) == scaled;
}

}  // namespace

void random_generator::reseed(double value) {
  const auto pattern = std::bit_cast<std::uint64_t>(value);
  const auto high = static_cast<std::uint32_t>(pattern >> 48) & 0xFFFFu;
  const auto middle = static_cast<std::uint32_t>(pattern >> 32) & 0xFFFFu;
  const std::uint32_t mix = high ^ middle;
  state.random_seed = (state.random_seed & 0xFFu) | (mix << 8);
}

float random_generator::seconds_since_midnight() { return seconds_from_time(clock_.now()); }

float seconds_from_time(const platform::time_of_day& time) {
  const std::int32_t hundredths =
      ((time.hour * 60 + time.minute) * 60 + time.second) * 100 + time.hundredth;
  // The double quotient is correctly rounded and close enough to every
  // hundredth count of a day that narrowing it again lands on the nearest single.
  return static_cast<float>(static_cast<double>(hundredths) / 100.0);
}

std::optional<std::int64_t> random_generator::floor_whole_software(float r, std::int32_t before, std::int32_t factor,
                                                                   std::int32_t after) const {
  std::int64_t n = 0;
  if (!whole_state_of(r, n)) return std::nullopt;
  // (n / 2^24 + b) f + a = b f + a + n f / 2^24, and b f + a is whole, so only
  // the last term needs flooring. |n f| < 2^55 and |b f| <= 2^62, so nothing
  // overflows; the arithmetic shift floors negative products too.
  const std::int64_t whole_part =
      static_cast<std::int64_t>(before) * factor + static_cast<std::int64_t>(after);
  const std::int64_t scaled_part = (n * factor) >> 24;
  return whole_part + scaled_part;
}

real detail::floor_whole_slow(real x) { return std::floor(x); }

std::int16_t detail::round_to_int16_slow(real x) {
  // Done by hand rather than with nearbyint so the result does not depend on
  // the current rounding mode. x - floor(x) is exact for every finite x.
  const real below = std::floor(x);
  // Beyond these bounds the nearest is out of range whatever the fraction;
  // written so that NaN fails too.
  if (!(below >= -32769 && below <= 32767)) frame::raise_error(frame::error_number::overflow);
  const real fraction = x - below;
  auto nearest = static_cast<std::int32_t>(below);
  if (fraction > 0.5L || (fraction == 0.5L && (nearest & 1) != 0)) ++nearest;
  if (nearest < -32768 || nearest > 32767) frame::raise_error(frame::error_number::overflow);
  return static_cast<std::int16_t>(nearest);
}

}  // namespace quintaravel::random
