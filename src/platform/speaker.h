#pragma once
// Timer channel 2 and the speaker gate bits of port 61h.

#include <cstdint>

namespace quintaravel::platform {

inline constexpr unsigned timer_input_hz = 1193182;

class speaker {
 public:
  virtual ~speaker() = default;
  // The control byte B6h: channel 2 in square-wave mode, waiting for a count,
  // so it stays silent until the next set_divisor.
  virtual void set_square_wave_mode() = 0;
  // The count of channel 2: a square wave of timer_input_hz / divisor. While
  // a wave runs, the new count takes over at the end of its half-cycle.
  virtual void set_divisor(std::uint16_t divisor) = 0;
  // Bit 0 (channel 2 gate) and bit 1 (speaker data); sound while both are set.
  virtual void set_gates(bool gate, bool data) = 0;
  // The control byte B6h and both gate bits set, as a tone starts: silent
  // until the next set_divisor. One call, where a device can make it one.
  virtual void start_square_wave() {
    set_square_wave_mode();
    set_gates(true, true);
  }
};

}  // namespace quintaravel::platform
