#include "platform/host/sdl_speaker.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <csignal>
#include <limits>

#include "platform/host/sdl_library.h"
#include "platform/host/thread_start.h"

namespace quintaravel::platform::host {

namespace {

constexpr int wanted_rate = 48000;
// 40 ms at 48 kHz. Each call of the callback costs the sound card's thread a
// wake-up, most of what a tone costs, so the buffer is large; a change sounds
// this and the margin below (60 ms) after it is made, short of the 100 ms or
// so at which sound is heard to lag the screen. A whole number of
// milliseconds, which SDL's file driver needs to keep to real time.
constexpr int wanted_samples = 1920;
// About -14 dBFS: a square wave is loud for its peak.
constexpr double amplitude = 0.2;
// How far behind a change may reach the callback (a late tick, a late
// callback) and still be rendered at its own sample.
constexpr double latency_margin_s = 0.020;
// Above this the cone cannot follow: a rest, heard as nothing.
constexpr double highest_pitch = 20000.0;
constexpr double never = std::numeric_limits<double>::infinity();

// How long a close may wait for the callback to render what was scheduled,
// beyond the latency and a buffer late: a device whose pace falls a little
// behind the clock over a long run of tones (SDL's file driver loses about
// 1 %).
constexpr auto close_margin = std::chrono::milliseconds(50);
// A wait shorter than this keeps the device: a program that reads its
// answers from a file goes on at once.
constexpr auto rest_before_close = std::chrono::milliseconds(150);
// After a wait the device opens this much later, unless a tone needs it
// first: a program that ends right after its last answer opens nothing.
constexpr auto going_on_before_open = std::chrono::milliseconds(50);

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

  void render(std::int16_t* out, int count, std::int64_t now_ns) {
    if (!anchored_ && peek() != nullptr) {
      // A change made now lands a latency from the start of this buffer.
      anchored_ = true;
      anchor_sample_ = sample_ + latency_;
      anchor_ns_ = now_ns;
    }
    for (int i = 0; i < count; ++i) {
      // Up to the sample that holds the next step the output is the level
      // itself: filled as one run, and only the samples at a step are worked
      // out one by one.
      if (const int run = quiet_samples(count - i); run > 0) {
        out[i] = to_sample(level_ + carry_);
        carry_ = 0.0;
        std::fill(out + i + 1, out + i + run, to_sample(level_));
        next_edge_ -= run;
        sample_ += run;
        i += run;
        if (i == count) break;
      }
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
      out[i] = to_sample(value);
      next_edge_ -= 1.0;
      ++sample_;
    }
    // Silent with nothing waiting: the next change anchors afresh, so a clock
    // that drifts from the sound card's never builds up.
    if (peek() == nullptr && level_ == 0.0 && carry_ == 0.0 && !(counting_ && gate_ && data_)) anchored_ = false;
  }

 private:
  static std::int16_t to_sample(double value) {
    return static_cast<std::int16_t>(std::lrint(std::clamp(value, -1.0, 1.0) * 32767.0));
  }

  const change* peek() const {
    const std::size_t tail = owner_.ring_tail_.load(std::memory_order_relaxed);
    if (tail == owner_.ring_head_.load(std::memory_order_acquire)) return nullptr;
    return &owner_.ring_[tail % ring_size];
  }
  void pop() { owner_.ring_tail_.fetch_add(1, std::memory_order_release); }

  // How many samples, from the one being made now and at most `limit`, come
  // surely before the sample the next step falls in (a step at `at` falls in
  // the one `at` - 1 after this). The sample just before is left to the
  // sample-by-sample work too, so its rounding alone decides a step's sample.
  int quiet_samples(int limit) const {
    const change* next = anchored_ ? peek() : nullptr;
    const double at = std::min(next != nullptr ? position(*next) : never, next_edge_);
    if (at >= limit + 1.0) return limit;
    return at < 1.0 ? 0 : static_cast<int>(at - 1.0);
  }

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
      case change::square_wave_start:
        apply({change::square_wave_mode, 0, c.at_ns}, at);
        apply({change::gates, 3, c.at_ns}, at);
        break;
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

sdl_speaker::sdl_speaker(std::function<time_point()> event_clock) : event_clock_(std::move(event_clock)) {}

sdl_speaker::~sdl_speaker() {
  begin_close();
  if (audio_thread_.joinable()) audio_thread_.join();
}

void sdl_speaker::begin_close() {
  {
    std::scoped_lock hold(control_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool sdl_speaker::closed_by(time_point deadline) {
  std::unique_lock hold(control_);
  if (!audio_thread_.joinable()) return true;
  return changed_.wait_until(hold, deadline, [this] { return ended_; });
}

void sdl_speaker::want_device() {
  wanted_ = true;
  // The thread is the speaker's own, started the first time sound may come;
  // SDL is loaded there, never on the way to the first screen. Without a
  // thread there is no sound.
  if (!audio_thread_.joinable() && device_.load(std::memory_order_relaxed) != device::unavailable &&
      !start_thread(audio_thread_, "qv-audio", [this] { run(); })) {
    device_.store(device::unavailable, std::memory_order_release);
  }
}

void sdl_speaker::wake() {
  bool tell = false;
  {
    std::scoped_lock hold(control_);
    // A close under way is called off.
    tell = resting_;
    resting_ = false;
    const device now = state();
    if (!audio_thread_.joinable() || now == device::none || now == device::resting) {
      want_device();
      tell = true;
    }
    wanted_ = true;
  }
  if (tell) changed_.notify_all();
}

void sdl_speaker::rest() {
  {
    std::scoped_lock hold(control_);
    if (resting_) return;
    resting_ = true;
    if (!audio_thread_.joinable()) return;
  }
  changed_.notify_all();
}

bool sdl_speaker::wait_until_ready(std::chrono::milliseconds timeout) {
  {
    std::scoped_lock hold(control_);
    resting_ = false;
    want_device();
    urgent_ = true;
  }
  changed_.notify_all();
  std::unique_lock hold(control_);
  changed_.wait_for(hold, timeout, [&] { return state() == device::open || state() == device::unavailable; });
  return state() == device::open;
}

void sdl_speaker::run() {
  // The audio threads started from here inherit this mask: signals are for the program's own threads.
  sigset_t all;
  sigfillset(&all);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  std::unique_lock hold(control_);
  for (;;) {
    const auto may_close = [&] { return state() == device::open && !armed_.load(std::memory_order_relaxed); };
    changed_.wait(hold, [&] {
      const device now = state();
      return stopping_ || (wanted_ && (now == device::none || now == device::resting)) ||
             (resting_ && may_close());
    });
    const device now = state();
    if (!stopping_ && wanted_ && (now == device::none || now == device::resting)) {
      if (!urgent_ && changed_.wait_for(hold, going_on_before_open, [&] { return stopping_ || urgent_ || resting_; }) &&
          !urgent_) {
        // Waiting again or ending: the device is not needed after all.
        if (resting_) wanted_ = false;
        continue;
      }
      urgent_ = false;
      device_.store(device::opening, std::memory_order_release);
      hold.unlock();
      const bool opened = open_device();
      hold.lock();
      device_.store(opened ? device::open : device::unavailable, std::memory_order_release);
      changed_.notify_all();
      continue;
    }
    if (!stopping_ && !(resting_ && may_close())) continue;

    // Closing: at the end, or while the program waits in silence. What was
    // scheduled is rendered first, up to the last change, a latency at most.
    if (state() == device::open) {
      if (!stopping_ && changed_.wait_for(hold, rest_before_close,
                                          [&] { return stopping_ || !(resting_ && may_close()); }) &&
          !stopping_) {
        continue;
      }
      const int rate = std::max(1, rate_.load(std::memory_order_relaxed));
      // The last change is rendered at most a latency after it was made, or
      // a buffer later when the callback comes late.
      const auto render_out = std::chrono::microseconds(
          1'000'000LL *
          (2 * buffer_samples_.load(std::memory_order_relaxed) + static_cast<int>(latency_margin_s * rate)) / rate);
      closing_.store(true, std::memory_order_release);
      changed_.wait_for(hold, render_out + close_margin, [&] {
        return caught_up() || (!stopping_ && !(resting_ && may_close()));
      });
      closing_.store(false, std::memory_order_release);
      // The program went on, or a tone began, before the close: the device stays.
      if (!stopping_ && !(resting_ && may_close())) continue;
      hold.unlock();
      close_device();
      hold.lock();
      {
        // Changes made from here on wait for the next device as the state they leave.
        std::scoped_lock writing(writer_);
        device_.store(device::resting, std::memory_order_release);
      }
      // A rest lasts until the program goes on (it may have, during the close).
      if (resting_) wanted_ = false;
      changed_.notify_all();
    }
    if (stopping_) break;
  }
  ended_ = true;
  changed_.notify_all();
}

bool sdl_speaker::open_device() {
  const sdl_functions* sdl = sdl_library();
  // No library is no device.
  if (sdl == nullptr) return false;
  if (!sdl_start_audio(*sdl)) {
    // SDL kept its reason in this thread's storage.
    sdl->SDL_TLSCleanup();
    return false;
  }
  // SDL's dummy driver sounds nothing, and hands its callback more bytes than
  // the buffer it made for them: it counts as no device.
  const char* driver = sdl->SDL_GetCurrentAudioDriver();
  SDL_AudioDeviceID id = 0;
  SDL_AudioSpec have{};
  if (driver != nullptr && std::strcmp(driver, "dummy") != 0) {
    SDL_AudioSpec want{};
    want.freq = wanted_rate;
    // The format nearly every card takes as it is, and half the bytes of floats.
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = wanted_samples;
    want.callback = &sdl_speaker::fill;
    want.userdata = this;
    id = sdl->SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  }
  if (id == 0) {
    // Without a device no thread of SDL's stays behind (its device watcher would).
    stop_audio(*sdl);
    return false;
  }
  {
    std::scoped_lock hold(writer_);
    // The device starts from the speaker as the program last set it; the
    // changes from here on go to it.
    ring_tail_.store(ring_head_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    renderer_ = std::make_unique<renderer>(*this, have.freq, have.samples, counting_, gate_, data_, divisor_);
    device_id_ = id;
    rate_.store(have.freq, std::memory_order_relaxed);
    buffer_samples_.store(have.samples, std::memory_order_relaxed);
    device_.store(device::open, std::memory_order_release);
  }
  sdl->SDL_PauseAudioDevice(id, 0);
  return true;
}

void sdl_speaker::stop_audio(const sdl_functions& sdl) {
  // SDL keeps its error text per thread; this thread is not one of SDL's, so
  // it clears its own before SDL may end with its last subsystem.
  sdl.SDL_TLSCleanup();
  sdl_stop_audio();
}

void sdl_speaker::close_device() {
  const sdl_functions* sdl = sdl_library();
  // Returns once the callback has ended for good; what it rendered is played out first.
  sdl->SDL_CloseAudioDevice(device_id_);
  device_id_ = 0;
  renderer_.reset();
  // No thread of SDL's stays while the program waits; SDL itself goes with its last subsystem.
  stop_audio(*sdl);
}

void sdl_speaker::fill(void* self, std::uint8_t* stream, int bytes) {
  auto& speaker = *static_cast<sdl_speaker*>(self);
  const int count = bytes / static_cast<int>(sizeof(std::int16_t));
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  speaker.renderer_->render(reinterpret_cast<std::int16_t*>(stream), count, now_ns);
  speaker.rendered_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
  // A close waits for this: everything scheduled is now in the stream.
  if (speaker.closing_.load(std::memory_order_acquire) && speaker.caught_up()) {
    { std::scoped_lock hold(speaker.control_); }
    speaker.changed_.notify_all();
  }
}

void sdl_speaker::push(change::kind what, std::uint16_t value) {
  sounding_.store(counting_ && gate_ && data_, std::memory_order_relaxed);
  armed_.store(gate_ && data_, std::memory_order_relaxed);
  if (device_.load(std::memory_order_acquire) != device::open) return;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(event_clock_().time_since_epoch()).count();
  const std::size_t head = ring_head_.load(std::memory_order_relaxed);
  // Full only if the sound card has stopped taking samples for seconds: the change is dropped.
  if (head - ring_tail_.load(std::memory_order_acquire) >= ring_size) return;
  ring_[head % ring_size] = {what, value, at};
  ring_head_.store(head + 1, std::memory_order_release);
}

// After the writer's lock is let go. A tone needs the device; a tone that
// ends while the program waits lets it close.
void sdl_speaker::after_change() {
  const device now = state();
  const bool armed = armed_.load(std::memory_order_relaxed);
  if (now == device::open && !armed) {
    {
      std::scoped_lock hold(control_);
      if (!resting_) return;
    }
    changed_.notify_all();
    return;
  }
  if (!armed || now == device::open || now == device::opening || now == device::unavailable) return;
  {
    std::scoped_lock hold(control_);
    want_device();
    urgent_ = true;
  }
  changed_.notify_all();
}

void sdl_speaker::set_square_wave_mode() {
  {
    std::scoped_lock hold(writer_);
    counting_ = false;
    push(change::square_wave_mode, 0);
  }
  after_change();
}

void sdl_speaker::set_divisor(std::uint16_t divisor) {
  {
    std::scoped_lock hold(writer_);
    counting_ = true;
    divisor_ = divisor;
    push(change::divisor, divisor);
  }
  after_change();
}

void sdl_speaker::set_gates(bool gate, bool data) {
  {
    std::scoped_lock hold(writer_);
    gate_ = gate;
    data_ = data;
    push(change::gates, static_cast<std::uint16_t>((gate ? 1 : 0) | (data ? 2 : 0)));
  }
  after_change();
}

void sdl_speaker::start_square_wave() {
  {
    std::scoped_lock hold(writer_);
    counting_ = false;
    gate_ = true;
    data_ = true;
    push(change::square_wave_start, 3);
  }
  after_change();
}

}  // namespace quintaravel::platform::host
