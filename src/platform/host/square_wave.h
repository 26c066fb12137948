#pragma once
// The sound model of timer channel 2 and the speaker: the changes the program
// makes, stamped with when, rendered as a band-limited square wave at the
// sample each change was made. Plain arithmetic over a buffer of samples,
// with no sound card in it: the speaker hands it the card's buffers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quintaravel::platform::host {

// About -14 dBFS: a square wave is loud for its peak.
inline constexpr double wave_amplitude = 0.2;
// How far behind a change may reach the renderer (a late tick, a late
// callback) and still be rendered at its own sample.
inline constexpr double wave_latency_margin_s = 0.020;

struct wave_change {
  enum kind : std::uint8_t { square_wave_mode, divisor, gates, square_wave_start } what;
  std::uint16_t value;  // the count, or the gates: bit 0 the gate, bit 1 the data
  std::int64_t at_ns;   // steady clock
};

// What the program last set, for a renderer that starts late.
struct wave_settings {
  bool counting = false;
  bool gate = false;
  bool data = false;
  std::uint16_t divisor = 0;
};

// Whether the wave sounds, at a rate of `rate` samples a second, as the settings leave it.
bool wave_sounds(const wave_settings& settings, int rate);

// Changes from the program to the renderer: one writer, one reader, no lock
// between them.
class wave_changes {
 public:
  static constexpr std::size_t size = 4096;

  // The writer's. False when full (the reader has stopped taking them for
  // seconds): the change is dropped.
  bool push(const wave_change& change) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) >= size) return false;
    ring_[head % size] = change;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // The writer's, while no reader runs: what waits is dropped.
  void clear() { tail_.store(head_.load(std::memory_order_relaxed), std::memory_order_relaxed); }

  // The reader's: the oldest change, or null.
  const wave_change* peek() const {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return nullptr;
    return &ring_[tail % size];
  }
  void pop() { tail_.fetch_add(1, std::memory_order_release); }

  // The writer's, while the reader is held: each change not yet taken, oldest first.
  template <class Visit>
  void for_each_waiting(Visit&& visit) const {
    const std::size_t head = head_.load(std::memory_order_acquire);
    for (std::size_t at = tail_.load(std::memory_order_acquire); at != head; ++at) visit(ring_[at % size]);
  }

  // Everything pushed has been taken. Either side.
  bool empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_acquire); }

 private:
  std::array<wave_change, size> ring_{};
  std::atomic<std::size_t> head_{0};  // next to write
  std::atomic<std::size_t> tail_{0};  // next to read
};

// A band-limited square wave: every step of the output (an edge of the wave,
// a gate, a new pitch) is placed at its fractional sample with a two-sample
// polynomial correction (polyBLEP), so the high tones do not fold back as
// harsh alias tones. A change lands a fixed latency (a buffer and the margin)
// after the start of the buffer being rendered when it came, so lengths and
// gaps come out exact in samples whatever the buffer's size.
class square_wave_renderer {
 public:
  square_wave_renderer(wave_changes& changes, int rate, int buffer_samples, const wave_settings& from);

  // The next `count` samples; `now_ns` (steady clock) is when they are asked for.
  void render(std::int16_t* out, int count, std::int64_t now_ns);

  // The wave as the changes rendered so far left it.
  wave_settings settings() const { return {counting_, gate_, data_, divisor_}; }
  // The output is silence, and stays so until the next change.
  bool silent() const { return level_ == 0.0 && carry_ == 0.0 && target() == 0.0; }
  // Changes that came after their sample had been made (a tick later than
  // the margin on a busy machine), each sounding late since the last call.
  std::uint32_t take_late_changes() { return std::exchange(late_changes_, 0u); }
  // How many samples late they sounded, in all, since the last call.
  double take_late_samples() { return std::exchange(late_samples_, 0.0); }

 private:
  int quiet_samples(int limit) const;
  double position(const wave_change& c) const;
  bool audible(std::uint16_t divisor) const;
  bool running() const;
  double target() const;
  double half(bool high) const;
  void restart(double at);
  void apply(const wave_change& c, double at);
  void edge(double at);
  const wave_change* next_change() const { return anchored_ ? changes_.peek() : nullptr; }

  wave_changes& changes_;
  const int rate_;
  const double samples_per_clock_;
  const std::int64_t latency_;
  std::int64_t sample_ = 0;
  bool anchored_ = false;
  std::int64_t anchor_sample_ = 0;
  std::int64_t anchor_ns_ = 0;
  std::uint32_t late_changes_ = 0;
  double late_samples_ = 0.0;

  bool counting_;
  bool gate_;
  bool data_;
  std::uint16_t divisor_;
  std::uint16_t pending_ = 0;
  bool high_ = true;
  double next_edge_;  // samples after the one being made
  double level_ = 0.0;
  double carry_ = 0.0;
};

}  // namespace quintaravel::platform::host
