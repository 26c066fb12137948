#pragma once
// Timer channel 2 and the speaker gate bits of port 61h.

#include <cstdint>

namespace quintaravel::platform {

inline constexpr unsigned timer_input_hz = 1193182;

class speaker {
 public:
  virtual ~speaker() = default;
  // The count of channel 2: a square wave of timer_input_hz / divisor.
  virtual void set_divisor(std::uint16_t divisor) = 0;
  // Bit 0 (channel 2 gate) and bit 1 (speaker data); sound while both are set.
  virtual void set_gates(bool gate, bool data) = 0;
};

}  // namespace quintaravel::platform
