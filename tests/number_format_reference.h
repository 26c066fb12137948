#pragma once
// A second formulation of the printed form of a single, to check the
// program's against: printf's 16 digits, integer rounding of the first eight,
// and the layout assembled by string surgery.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quintaravel::testing {

inline std::string reference_form(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::string sign = (bits & 0x80000000U) != 0 ? "-" : " ";
  if (std::isnan(value)) return sign + (bits == 0xFFC00000U ? "1.#IND " : "1.#NAN ");
  if (std::isinf(value)) return sign + "1.#INF ";
  if (value == 0.0f) return " 0 ";

  char printed[48];
  std::snprintf(printed, sizeof printed, "%.15e", std::fabs(static_cast<double>(value)));
  const std::string sixteen = std::string(1, printed[0]) + std::string(printed + 2, 15);
  int power = std::atoi(std::strchr(printed, 'e') + 1);  // of the first digit

  long long seven = (std::stoll(sixteen.substr(0, 8)) + 5) / 10;
  if (seven == 10000000) {
    seven = 1000000;
    ++power;
  }
  std::string kept = std::to_string(seven);
  kept.erase(kept.find_last_not_of('0') + 1);

  const int n = static_cast<int>(kept.size());
  const int point = power + 1;  // digits before the point
  const int e = point - n;
  std::string magnitude;
  if (e > 7 || e < -7 || point > 7) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "E%+03d", power);
    magnitude = (n == 1 ? kept : kept.substr(0, 1) + "." + kept.substr(1)) + tail;
  } else if (point <= 0) {
    magnitude.assign(1, '.').append(static_cast<std::size_t>(-point), '0').append(kept);
  } else if (point < n) {
    magnitude = kept;
    magnitude.insert(static_cast<std::size_t>(point), ".");
  } else {
    magnitude = kept + std::string(static_cast<std::size_t>(point - n), '0');
  }
  return sign + magnitude + " ";
}

// The printed form of a 16-bit integer, by the library's decimal conversion.
inline std::string reference_form(std::int16_t value) {
  const int v = value;
  std::string form(1, v < 0 ? '-' : ' ');
  return form.append(std::to_string(v < 0 ? -v : v)).append(" ");
}

}  // namespace quintaravel::testing
