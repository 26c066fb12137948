#pragma once
// The local time of day, as DOS's get-system-time gives it.

#include <cstdint>

namespace quintaravel::platform {

struct time_of_day {
  std::uint8_t hour = 0;       // 0..23
  std::uint8_t minute = 0;     // 0..59
  std::uint8_t second = 0;     // 0..59
  std::uint8_t hundredth = 0;  // 0..99
};

class clock {
 public:
  virtual ~clock() = default;
  virtual time_of_day now() = 0;
};

}  // namespace quintaravel::platform
