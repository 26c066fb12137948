#include "random/random_generator.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "runtime/run_time_error.h"

namespace quintaravel::random {

void random_generator::reseed(double value) {
  const auto pattern = std::bit_cast<std::uint64_t>(value);
  const auto high = static_cast<std::uint32_t>(pattern >> 48) & 0xFFFFu;
  const auto middle = static_cast<std::uint32_t>(pattern >> 32) & 0xFFFFu;
  const std::uint32_t mix = high ^ middle;
  state.random_seed = (state.random_seed & 0xFFu) | (mix << 8);
}

float seconds_from_time(const platform::time_of_day& time) {
  const std::int32_t hundredths =
      ((time.hour * 60 + time.minute) * 60 + time.second) * 100 + time.hundredth;
  // The double quotient is correctly rounded and close enough to every
  // hundredth count of a day that narrowing it again lands on the nearest single.
  return static_cast<float>(static_cast<double>(hundredths) / 100.0);
}

real detail::floor_whole_slow(real x) { return std::floor(x); }

std::int16_t detail::round_to_int16_slow(real x) {
  // Done by hand rather than with nearbyint so the result does not depend on
  // the current rounding mode. x - floor(x) is exact for every finite x.
  const real below = std::floor(x);
  // Beyond these bounds the nearest is out of range whatever the fraction;
  // written so that NaN fails too.
  if (!(below >= -32769 && below <= 32767)) runtime::raise_error(runtime::error_number::overflow);
  const real fraction = x - below;
  auto nearest = static_cast<std::int32_t>(below);
  if (fraction > 0.5L || (fraction == 0.5L && (nearest & 1) != 0)) ++nearest;
  if (nearest < -32768 || nearest > 32767) runtime::raise_error(runtime::error_number::overflow);
  return static_cast<std::int16_t>(nearest);
}

}  // namespace quintaravel::random
