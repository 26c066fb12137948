#pragma once
// The local time of day from the system's real-time clock.

#include <ctime>

#include "platform/clock.h"

namespace quintaravel::platform::host {

// The program reads the clock on every reseed, thousands of times a second.
// The local hour, minute and second can only change when the clock's second
// does (a change of the offset from UTC, as at a daylight-saving change,
// falls on a second boundary), so they are converted once per second and only
// the hundredths are taken afresh.
class host_clock final : public clock {
 public:
  time_of_day now() override;
  // The local time of day at an instant of the real-time clock.
  time_of_day at(const timespec& instant);

 private:
  bool converted_ = false;
  std::time_t converted_second_ = 0;
  time_of_day start_of_second_;  // the local time at converted_second_, hundredths 0
};

}  // namespace quintaravel::platform::host
