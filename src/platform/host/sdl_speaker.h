#pragma once
// The speaker on the host: channel 2's square wave played through the sound
// card. Every change is stamped with the time it was made and rendered at
// that sample, a fixed latency later, so lengths and gaps come out exact in
// samples whatever the audio buffer's size. Without a sound device it plays
// silently and says nothing.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/speaker.h"

namespace quintaravel::platform::host {

class sdl_speaker final : public speaker {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  enum class device { opening, open, unavailable };

  // `event_clock` stamps each change; the tick timer's event_time keeps the
  // changes made by a late tick at the moment the tick was due.
  explicit sdl_speaker(std::function<time_point()> event_clock = [] { return std::chrono::steady_clock::now(); });
  ~sdl_speaker() override;
  sdl_speaker(const sdl_speaker&) = delete;
  sdl_speaker& operator=(const sdl_speaker&) = delete;

  void set_square_wave_mode() override;
  void set_divisor(std::uint16_t divisor) override;
  void set_gates(bool gate, bool data) override;

  // Whether the wave sounds now (both gates set and a count loaded). One atomic load.
  bool sounding() const { return sounding_.load(std::memory_order_relaxed); }
  // Waits, at most `timeout`, for the device to open or to fail; true when open.
  bool wait_until_ready(std::chrono::milliseconds timeout);
  device state() const { return device_.load(std::memory_order_acquire); }
  int sample_rate() const { return rate_.load(std::memory_order_relaxed); }
  // Samples handed to the device so far.
  std::uint64_t samples_rendered() const { return rendered_.load(std::memory_order_relaxed); }

  struct change {
    enum kind : std::uint8_t { square_wave_mode, divisor, gates } what;
    std::uint16_t value;
    std::int64_t at_ns;  // steady clock
  };
  class renderer;

 private:
  void open_device();
  void push(change::kind what, std::uint16_t value);
  static void fill(void* self, std::uint8_t* stream, int bytes);

  // Changes from the program to the audio callback: one writer (the
  // program's calls, which the interrupt lock already keeps in turn, and a
  // mutex of its own), one reader, no lock between them.
  static constexpr std::size_t ring_size = 4096;
  std::array<change, ring_size> ring_{};
  std::atomic<std::size_t> ring_head_{0};  // next to write
  std::atomic<std::size_t> ring_tail_{0};  // next to read

  std::function<time_point()> event_clock_;
  std::mutex writer_;
  // What the program last set, for a device that opens late.
  bool counting_ = false;
  bool gate_ = false;
  bool data_ = false;
  std::uint16_t divisor_ = 0;
  std::atomic<bool> sounding_{false};

  std::unique_ptr<renderer> renderer_;
  std::atomic<device> device_{device::opening};
  std::atomic<int> rate_{0};
  std::atomic<std::uint64_t> rendered_{0};
  std::uint32_t device_id_ = 0;
  bool audio_started_ = false;  // the opener's, read once it has been joined
  std::mutex ready_mutex_;
  std::condition_variable ready_;
  std::thread opener_;
};

}  // namespace quintaravel::platform::host
