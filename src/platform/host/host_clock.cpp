#include "platform/host/host_clock.h"

#include <time.h>

#include <cstdint>

namespace quintaravel::platform::host {

time_of_day host_clock::now() {
  timespec instant{};
  ::clock_gettime(CLOCK_REALTIME, &instant);
  return at(instant);
}

time_of_day host_clock::at(const timespec& instant) {
  if (!converted_ || instant.tv_sec != converted_second_) {
    std::tm local{};
    // A time the system cannot convert reads as midnight.
    if (::localtime_r(&instant.tv_sec, &local) == nullptr) local = {};
    start_of_second_ = {.hour = static_cast<std::uint8_t>(local.tm_hour),
                        .minute = static_cast<std::uint8_t>(local.tm_min),
                        // A leap second reads as the last ordinary one.
                        .second = static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec),
                        .hundredth = 0};
    converted_second_ = instant.tv_sec;
    converted_ = true;
  }
  time_of_day time = start_of_second_;
  time.hundredth = static_cast<std::uint8_t>(instant.tv_nsec / 10'000'000);  // cut, not rounded
  return time;
}

}  // namespace quintaravel::platform::host
