#pragma once
// The speaker driver: a queue of tones played by the timer interrupt, which
// runs 32 times faster than normal while anything sounds.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/interrupts.h"
#include "platform/speaker.h"
#include "platform/timer.h"

namespace quintaravel::runtime {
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

// Five bytes in the queue: kind, then length and divisor low byte first.
struct tone_record {
  std::uint8_t kind = 1;        // 1 for a tone of sound_tone; other kinds are not counted as pending
  std::uint16_t length = 0;     // fast ticks it sounds
  std::uint16_t divisor = 0;    // the count for channel 2
  friend bool operator==(const tone_record&, const tone_record&) = default;
};

// A ring of records in the first 192 bytes of a 256-byte block.
class tone_queue {
 public:
  static constexpr std::size_t record_bytes = 5;
  static constexpr std::size_t ring_bytes = 192;
  // A record goes in only while at most this many bytes are in use: 38 records at most.
  static constexpr std::size_t last_room = ring_bytes - record_bytes;

  bool has_room() const { return used_ <= last_room; }
  bool empty() const { return used_ == 0; }
  std::size_t bytes_used() const { return used_; }
  // Appends when there is room.
  bool push(const tone_record& record);
  std::optional<tone_record> pop();
  void clear() { read_ = write_ = used_ = 0; }

 private:
  void put(std::uint8_t byte);
  std::uint8_t get();

  std::array<std::uint8_t, 256> block_{};
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t used_ = 0;
};

// The tone driver's state record. The counters are read without a lock by a
// waiting request, so they are atomics; everything else changes only with
// the interrupt lock held.
struct tone_state {
  tone_queue queue;
  std::atomic<std::uint16_t> pending_tones{0};  // queued records of a kind other than 0 not yet started
  std::atomic<std::uint16_t> ticks_left{0};     // of the record sounding now
  bool tones_playing = false;                   // the fast tick handler is installed
  std::uint8_t tick_divider = 8;                // every 32nd fast tick goes on to the normal clock
  bool timer_masked = false;
  // Speaker off, the normal handler back and the timer normal, as a stop left
  // them (on either thread), with no start since.
  std::atomic<bool> devices_at_rest{false};
  // Set by a tick after which the next record could be queued in time (at
  // most one queued, the sounding one in its last tick), cleared as a request
  // starts to wait: a request whose thread ran late still sees that moment.
  std::atomic<bool> room_was_seen{false};
};

// After a fast tick that leaves `ticks_left` and `tick_divider`: how many of
// the next ticks change nothing the program can observe.
std::uint32_t quiet_ticks_ahead(std::uint16_t ticks_left, std::uint8_t tick_divider);

class speaker_tones final : public tone_driver {
 public:
  speaker_tones(platform::timer& timer, platform::speaker& speaker, platform::interrupt_lock& interrupts,
                runtime::events& events);
  // The handler must not outlive the driver.
  ~speaker_tones() override;
  speaker_tones(const speaker_tones&) = delete;
  speaker_tones& operator=(const speaker_tones&) = delete;

  void sound_tone(std::int16_t frequency, float duration) override;
  void stop_tones() override;

  tone_state state;

 private:
  [[gnu::noinline]] void queue_tone(std::int16_t frequency, float duration);
  [[gnu::noinline]] void stop_devices();
  void start_driver();
  void fast_tick_handler();
  void mask_timer(bool masked);

  platform::timer& timer_;
  platform::speaker& speaker_;
  platform::interrupt_lock& interrupts_;
  runtime::events& events_;
  // Made once, so that installing it allocates nothing while tones play.
  std::function<void()> handler_;
};

}  // namespace quintaravel::console
