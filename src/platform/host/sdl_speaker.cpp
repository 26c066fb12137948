#include "platform/host/sdl_speaker.h"

#include <SDL2/SDL_audio.h>
#include <SDL2/SDL_hints.h>
#include <SDL2/SDL_log.h>
#include <SDL2/SDL_thread.h>
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <limits>

#include "platform/host/sdl_start.h"

namespace quintaravel::platform::host {

namespace {

constexpr int wanted_rate = 48000;
// 10 ms at 48 kHz: a whole number of milliseconds, which SDL's file driver
// needs to keep to real time.
constexpr int wanted_samples = 480;
// About -14 dBFS: a square wave is loud for its peak.
constexpr double amplitude = 0.2;
// How far behind a change may reach the callback (a late tick, a late
// callback) and still be rendered at its own sample.
constexpr double latency_margin_s = 0.020;
// Above this the cone cannot follow: a rest, heard as nothing.
constexpr double highest_pitch = 20000.0;
constexpr double never = std::numeric_limits<double>::infinity();

// ALSA prints its errors on the standard error stream unless given somewhere else to put them.
void ignore_alsa(const char*, int, const char*, int, const char*, ...) {}
void ignore_sdl(void*, int, SDL_LogPriority, const char*) {}

}  // namespace

// Runs on the audio thread only. A band-limited square wave: every step of
// the output (an edge of the wave, a gate, a new pitch) is placed at its
// fractional sample with a two-sample polynomial correction (polyBLEP), so
// the high tones do not fold back as harsh alias tones.
class sdl_speaker::renderer {
 public:
  renderer(sdl_speaker& owner, int rate, int buffer_samples, bool counting, bool gate, bool data,
           std::uint16_t divisor)
      : owner_(owner),
        rate_(rate),
        samples_per_clock_(static_cast<double>(rate) / timer_input_hz),
        latency_(buffer_samples + static_cast<std::int64_t>(latency_margin_s * rate)),
        counting_(counting),
        gate_(gate),
        data_(data),
        divisor_(divisor) {
    if (running()) restart(0.0);
    level_ = target();
  }

  void render(float* out, int count, std::int64_t now_ns) {
    if (!anchored_ && peek() != nullptr) {
      // A change made now lands a latency from the start of this buffer.
      anchored_ = true;
      anchor_sample_ = sample_ + latency_;
      anchor_ns_ = now_ns;
    }
    for (int i = 0; i < count; ++i) {
      double value = level_ + carry_;
      carry_ = 0.0;
      double last = 0.0;
      for (;;) {
        const change* next = anchored_ ? peek() : nullptr;
        const double at_change = next != nullptr ? std::max(position(*next), last) : never;
        const double at = std::min(at_change, next_edge_);
        if (at > 1.0) break;
        last = at;
        if (at_change <= next_edge_) {
          apply(*next, at);
          pop();
        } else {
          edge(at);
        }
        const double step = target() - level_;
        if (step != 0.0) {
          // A unit step at t ∈ (0, 1] after this sample, smoothed over it and the next.
          const double t = std::max(at, 1e-9);
          value += step * (1.0 - t) * (1.0 - t) / 2.0;
          carry_ -= step * t * t / 2.0;
          level_ += step;
        }
      }
      out[i] = static_cast<float>(value);
      next_edge_ -= 1.0;
      ++sample_;
    }
    // Silent with nothing waiting: the next change anchors afresh, so a clock
    // that drifts from the sound card's never builds up.
    if (peek() == nullptr && level_ == 0.0 && carry_ == 0.0 && !(counting_ && gate_ && data_)) anchored_ = false;
  }

 private:
  const change* peek() const {
    const std::size_t tail = owner_.ring_tail_.load(std::memory_order_relaxed);
    if (tail == owner_.ring_head_.load(std::memory_order_acquire)) return nullptr;
    return &owner_.ring_[tail % ring_size];
  }
  void pop() { owner_.ring_tail_.fetch_add(1, std::memory_order_release); }

  // Where a change falls, in samples after the one being made now.
  double position(const change& c) const {
    return static_cast<double>(anchor_sample_ - sample_) +
           static_cast<double>(c.at_ns - anchor_ns_) * rate_ / 1e9;
  }

  bool audible(std::uint16_t divisor) const {
    const double pitch = static_cast<double>(timer_input_hz) / (divisor == 0 ? 65536 : divisor);
    return pitch < std::min(highest_pitch, 0.45 * rate_);
  }
  bool running() const { return counting_ && gate_ && audible(divisor_); }
  double target() const {
    if (!counting_ || !gate_ || !data_ || !audible(divisor_)) return 0.0;
    return high_ ? amplitude : -amplitude;
  }
  // Odd counts stay high one clock longer than low, as the timer's do.
  double half(bool high) const {
    const unsigned count = divisor_ == 0 ? 65536u : divisor_;
    return (high ? (count + 1) / 2 : count / 2) * samples_per_clock_;
  }
  // The wave starts over, high, from a new count or a gate opened again.
  void restart(double at) {
    high_ = true;
    pending_ = 0;
    next_edge_ = running() ? at + half(true) : never;
  }

  void apply(const change& c, double at) {
    switch (c.what) {
      case change::square_wave_mode:
        counting_ = false;
        pending_ = 0;
        next_edge_ = never;
        break;
      case change::divisor:
        if (running()) {
          pending_ = c.value;  // taken up at the end of this half-cycle
        } else {
          const bool was_counting = counting_;
          counting_ = true;
          divisor_ = c.value;
          if (!was_counting || next_edge_ == never) restart(at);
        }
        break;
      case change::gates: {
        const bool opened = !gate_ && (c.value & 1) != 0;
        gate_ = (c.value & 1) != 0;
        data_ = (c.value & 2) != 0;
        if (opened || !running()) restart(at);
        break;
      }
    }
  }

  void edge(double at) {
    if (pending_ != 0) {
      divisor_ = pending_;
      pending_ = 0;
    }
    high_ = !high_;
    next_edge_ = running() ? at + half(high_) : never;
  }

  sdl_speaker& owner_;
  const int rate_;
  const double samples_per_clock_;
  const std::int64_t latency_;
  std::int64_t sample_ = 0;
  bool anchored_ = false;
  std::int64_t anchor_sample_ = 0;
  std::int64_t anchor_ns_ = 0;

  bool counting_;
  bool gate_;
  bool data_;
  std::uint16_t divisor_;
  std::uint16_t pending_ = 0;
  bool high_ = true;
  double next_edge_ = never;  // samples after the one being made
  double level_ = 0.0;
  double carry_ = 0.0;
};

sdl_speaker::sdl_speaker(std::function<time_point()> event_clock) : event_clock_(std::move(event_clock)) {
  // In the background: finding a sound server can take a while, and the first screen must not wait.
  opener_ = std::thread([this] { open_device(); });
}

sdl_speaker::~sdl_speaker() {
  if (opener_.joinable()) opener_.join();
  if (device_id_ != 0) SDL_CloseAudioDevice(device_id_);
  // The window may still be open; SDL goes only with the last of its subsystems.
  if (audio_started_) stop_sdl_subsystem(sdl_audio_subsystem);
}

void sdl_speaker::open_device() {
  // The audio threads started from here inherit this mask: signals are for the program's own threads.
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  const auto quiet = [] {
    snd_lib_error_set_handler(&ignore_alsa);
    SDL_LogSetOutputFunction(&ignore_sdl, nullptr);
    // Otherwise SDL takes SIGINT and SIGTERM for itself.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  };

  device result = device::unavailable;
  // SDL's dummy driver sounds nothing, and hands its callback more bytes than
  // the buffer it made for them: it counts as no device.
  const auto audible = [] {
    const char* driver = SDL_GetCurrentAudioDriver();
    return driver != nullptr && std::strcmp(driver, "dummy") != 0;
  };
  std::string why_not;
  audio_started_ = start_sdl_subsystem(sdl_audio_subsystem, quiet, why_not);
  if (audio_started_ && audible()) {
    SDL_AudioSpec want{};
    want.freq = wanted_rate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = wanted_samples;
    want.callback = &sdl_speaker::fill;
    want.userdata = this;
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(
        nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
    if (id != 0) {
      {
        std::scoped_lock hold(writer_);
        renderer_ = std::make_unique<renderer>(*this, have.freq, have.samples, counting_, gate_, data_, divisor_);
        device_id_ = id;
        rate_.store(have.freq, std::memory_order_relaxed);
        device_.store(device::open, std::memory_order_release);
      }
      SDL_PauseAudioDevice(id, 0);
      result = device::open;
    }
  }
  {
    std::scoped_lock hold(ready_mutex_);
    if (result != device::open) device_.store(result, std::memory_order_release);
  }
  ready_.notify_all();
  // SDL keeps its error text per thread; this thread is not one of SDL's, so it clears its own.
  SDL_TLSCleanup();
}

bool sdl_speaker::wait_until_ready(std::chrono::milliseconds timeout) {
  std::unique_lock hold(ready_mutex_);
  ready_.wait_for(hold, timeout, [&] { return state() != device::opening; });
  return state() == device::open;
}

void sdl_speaker::fill(void* self, std::uint8_t* stream, int bytes) {
  auto& speaker = *static_cast<sdl_speaker*>(self);
  const int count = bytes / static_cast<int>(sizeof(float));
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  speaker.renderer_->render(reinterpret_cast<float*>(stream), count, now_ns);
  speaker.rendered_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
}

void sdl_speaker::push(change::kind what, std::uint16_t value) {
  sounding_.store(counting_ && gate_ && data_, std::memory_order_relaxed);
  if (device_.load(std::memory_order_acquire) != device::open) return;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(event_clock_().time_since_epoch()).count();
  const std::size_t head = ring_head_.load(std::memory_order_relaxed);
  // Full only if the sound card has stopped taking samples for seconds: the change is dropped.
  if (head - ring_tail_.load(std::memory_order_acquire) >= ring_size) return;
  ring_[head % ring_size] = {what, value, at};
  ring_head_.store(head + 1, std::memory_order_release);
}

void sdl_speaker::set_square_wave_mode() {
  std::scoped_lock hold(writer_);
  counting_ = false;
  push(change::square_wave_mode, 0);
}

void sdl_speaker::set_divisor(std::uint16_t divisor) {
  std::scoped_lock hold(writer_);
  counting_ = true;
  divisor_ = divisor;
  push(change::divisor, divisor);
}

void sdl_speaker::set_gates(bool gate, bool data) {
  std::scoped_lock hold(writer_);
  gate_ = gate;
  data_ = data;
  push(change::gates, static_cast<std::uint16_t>((gate ? 1 : 0) | (data ? 2 : 0)));
}

}  // namespace quintaravel::platform::host
