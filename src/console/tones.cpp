#include "console/tones.h"

#include <cmath>

#include "frame/interface/events.h"
#include "frame/interface/run_time_error.h"

namespace quintaravel::console {

void silent_tones::sound_tone(std::int16_t frequency, float duration) {
  using frame::error_number;
  if (std::signbit(duration)) frame::raise_error(error_number::illegal_function_call);
  if (duration == 0.0f) {
    stop_tones();
    return;
  }
  // Nearest whole number, halves to even; beyond 2^31 the request is refused too.
  const double ticks = std::nearbyint(static_cast<double>(duration));
  if (!(ticks <= 65535.0)) frame::raise_error(error_number::illegal_function_call);
  if (std::nearbyint(22.0 * static_cast<double>(duration)) == 0.0) return;
  events_.poll_events();
  if (frequency < 0 || (frequency >= 1 && frequency <= 36)) frame::raise_error(error_number::illegal_function_call);
}

}  // namespace quintaravel::console
