#pragma once
// The speaker side of the console as the draw reaches it.

#include <cstdint>

namespace quintaravel::frame {
class events;
}

namespace quintaravel::console {

class tone_driver {
 public:
  virtual ~tone_driver() = default;
  // duration in clock ticks; 0 is the silence request.
  virtual void sound_tone(std::int16_t frequency, float duration) = 0;
  virtual void stop_tones() = 0;
};

// Checks each request as the speaker driver does (the range errors, the poll
// made while a request waits) but sounds nothing: the program's voice until
// the queue and the timer-driven driver are in place.
class silent_tones final : public tone_driver {
 public:
  explicit silent_tones(frame::events& events) : events_(events) {}
  void sound_tone(std::int16_t frequency, float duration) override;
  void stop_tones() override {}

 private:
  frame::events& events_;
};

}  // namespace quintaravel::console
