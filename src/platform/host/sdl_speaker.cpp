#include "platform/host/sdl_speaker.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <system_error>

#include "platform/host/sdl_audio.h"
#include "platform/host/sdl_start.h"
#include "platform/host/thread_start.h"

namespace quintaravel::platform::host {

namespace {

constexpr int wanted_rate = 48000;
// 75 ms at 48 kHz. Each call of the callback costs the sound card's thread a
// wake-up, most of what a tone costs and a fifth of a paced spin's, so the
// buffer is large; a change sounds this and the renderer's margin (95 ms in
// all) after it is made. The screen shows a frame as its steps' time ends,
// about a frame after they ran, so the sound lags what is shown by about
// 75 ms, short of the 100 ms or so at which it is heard to. A whole number of
// milliseconds, which SDL's file driver needs to keep to real time.
constexpr int wanted_samples = 3600;
// How long a close may wait for the callback to render what was scheduled,
// beyond the latency and a buffer late: a device whose pace falls a little
// behind the clock over a long run of tones (SDL's file driver loses about
// 1 %).
constexpr auto close_margin = std::chrono::milliseconds(50);
// The most a close waits for a callback that keeps rendering but runs late.
constexpr auto longest_render_out = std::chrono::seconds(1);
// A wait shorter than this keeps the device: a program that reads its
// answers from a file goes on at once.
constexpr auto rest_before_close = std::chrono::milliseconds(150);
// After a wait the device opens this much later, unless a tone needs it
// first: a program that ends right after its last answer opens nothing.
constexpr auto going_on_before_open = std::chrono::milliseconds(50);
// A device that did not open is tried again no sooner than this.
constexpr auto retry_after = std::chrono::seconds(2);
// How long the sound server has to answer at an open.
constexpr auto server_answer = std::chrono::milliseconds(2000);
// The most an end waits, after the last sample that sounds was handed over,
// for it to be heard: the server's whole buffer and its sink's.
constexpr auto longest_play_out = std::chrono::milliseconds(300);
// SDL's file driver writes what the callback gave it right after the callback.
constexpr auto file_written = std::chrono::milliseconds(5);

// SDL closes a device only after letting two more buffers play (about
// 0.15 s): at the end that close is left to finish by itself while the
// program exits. A device opened after it (the tests open many) waits for it.
struct left_closes {
  std::mutex lock;
  std::condition_variable done;
  int running = 0;
};
left_closes& sdl_closes() {
  // Never destroyed: a close may still run as the process exits.
  static left_closes* const closes = new left_closes;
  return *closes;
}

// SDL_AUDIODRIVER names SDL's own driver, except SDL's for the sound server, whose library is used directly.
bool sdl_driver_chosen() {
  const char* driver = std::getenv("SDL_AUDIODRIVER");
  return driver != nullptr && *driver != '\0' && std::strcmp(driver, "pulseaudio") != 0 &&
         std::strcmp(driver, "pulse") != 0;
}

}  // namespace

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
    // A server that was not there may have come since: one more try when the
    // program goes on, a while after the last (a machine without any device
    // is not probed at every answer of a fast redirected run).
    if (now == device::unavailable && std::chrono::steady_clock::now() - failed_at_ >= retry_after) {
      device_.store(device::none, std::memory_order_release);
    }
    if (!audio_thread_.joinable() || now == device::none || now == device::resting || now == device::unavailable) {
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
      if (!opened) failed_at_ = std::chrono::steady_clock::now();
      device_.store(opened ? device::open : device::unavailable, std::memory_order_release);
      changed_.notify_all();
      continue;
    }
    if (!stopping_ && !(resting_ && may_close())) continue;

    if (stopping_) {
      // The end: only what is still to be heard is waited for.
      if (state() == device::open) {
        const int rate = std::max(1, rate_.load(std::memory_order_relaxed));
        const auto render_out = std::chrono::microseconds(
            1'000'000LL *
            (2 * buffer_samples_.load(std::memory_order_relaxed) + static_cast<int>(wave_latency_margin_s * rate)) /
            rate);
        if (sound_pending()) {
          closing_.store(true, std::memory_order_release);
          wait_while_rendering(hold, render_out + close_margin,
                               [&] { return caught_up() && silent_.load(std::memory_order_acquire); });
          closing_.store(false, std::memory_order_release);
        }
        hold.unlock();
        wait_until_heard();
        drop_device();
        hold.lock();
        device_.store(device::resting, std::memory_order_release);
        changed_.notify_all();
      }
      break;
    }

    // Closing while the program waits in silence. What was scheduled is
    // rendered first, up to the last change, a latency at most, and heard.
    if (state() == device::open) {
      if (changed_.wait_for(hold, rest_before_close, [&] { return stopping_ || !(resting_ && may_close()); })) {
        continue;
      }
      const int rate = std::max(1, rate_.load(std::memory_order_relaxed));
      // The last change is rendered at most a latency after it was made, or
      // a buffer later when the callback comes late.
      const auto render_out = std::chrono::microseconds(
          1'000'000LL *
          (2 * buffer_samples_.load(std::memory_order_relaxed) + static_cast<int>(wave_latency_margin_s * rate)) / rate);
      closing_.store(true, std::memory_order_release);
      wait_while_rendering(hold, render_out + close_margin,
                           [&] { return caught_up() || stopping_ || !(resting_ && may_close()); });
      closing_.store(false, std::memory_order_release);
      // The program went on, or a tone began, before the close: the device stays.
      if (stopping_ || !(resting_ && may_close())) continue;
      hold.unlock();
      wait_until_heard();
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
  }
  ended_ = true;
  changed_.notify_all();
}

// A callback that runs late on a busy machine is waited for as long as it
// keeps taking samples, a stretch at a time (at most a second in all); one
// that has stopped (a stalled server) is given up on after one stretch.
// SDL's file driver never stalls by itself, its pace being this speaker's
// clock: a stretch without samples there is a machine too busy to run its
// thread, which is waited for up to the whole bound.
bool sdl_speaker::wait_while_rendering(std::unique_lock<std::mutex>& hold, std::chrono::microseconds stretch,
                                       const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + longest_render_out;
  for (;;) {
    const std::uint64_t before = rendered_.load(std::memory_order_relaxed);
    if (changed_.wait_for(hold, stretch, done)) return true;
    const bool stalled = rendered_.load(std::memory_order_relaxed) == before && output_ != output::sdl_file;
    if (stalled || std::chrono::steady_clock::now() >= until) return false;
  }
}

bool sdl_speaker::sound_pending() {
  std::scoped_lock held(writer_, rendering_);
  if (renderer_ == nullptr) return false;
  if (!renderer_->silent()) return true;
  const int rate = rate_.load(std::memory_order_relaxed);
  // The changes not yet rendered, played over from where the renderer is:
  // any stretch of them that sounds is still to be heard.
  wave_settings wave = renderer_->settings();
  bool sounds = false;
  std::int64_t since = 0;
  bool pending = false;
  changes_.for_each_waiting([&](const wave_change& c) {
    if (sounds && c.at_ns > since) pending = true;
    switch (c.what) {
      case wave_change::square_wave_mode:
        wave.counting = false;
        break;
      case wave_change::divisor:
        wave.counting = true;
        wave.divisor = c.value;
        break;
      case wave_change::gates:
        wave.gate = (c.value & 1) != 0;
        wave.data = (c.value & 2) != 0;
        break;
      case wave_change::square_wave_start:
        wave.counting = false;
        wave.gate = wave.data = true;
        break;
    }
    const bool now_sounds = wave_sounds(wave, rate);
    if (now_sounds && !sounds) since = c.at_ns;
    sounds = now_sounds;
  });
  return pending || sounds;
}

void sdl_speaker::wait_until_heard() {
  std::uint64_t last = 0;
  std::uint64_t rendered = 0;
  std::chrono::steady_clock::time_point at;
  {
    std::scoped_lock held(rendering_);
    last = last_sound_;
    rendered = rendered_.load(std::memory_order_relaxed);
    at = rendered_at_;
  }
  const int rate = std::max(1, rate_.load(std::memory_order_relaxed));
  // Nothing sounded, or long enough ago to have been heard on any device.
  if (last == 0 || rendered - last > static_cast<std::uint64_t>(rate) * 3 / 10 + buffer_samples_.load()) return;
  switch (output_) {
    case output::none:
      return;
    case output::server: {
      // The server plays out what it holds and says when it has. One that
      // does not answer in time (stalled, or on a busy machine) is given
      // the whole play-out from the last handover of a sounding sample,
      // which for a stalled server, that took nothing since, is over.
      const auto until = std::chrono::steady_clock::now() + longest_play_out;
      const auto handed_over =
          at - std::chrono::microseconds(static_cast<std::int64_t>(rendered - last) * 1'000'000 / rate);
      if (!server_->play_out(last, longest_play_out)) {
        std::this_thread::sleep_until(std::min(until, handed_over + longest_play_out));
      }
      return;
    }
    case output::sdl_file:
      // Written by the time the callback after it comes.
      if (rendered - last < static_cast<std::uint64_t>(buffer_samples_.load(std::memory_order_relaxed))) {
        std::this_thread::sleep_until(at + file_written);
      }
      return;
    case output::sdl: {
      // The card holds about two buffers past the one SDL took last.
      const auto held_after = static_cast<std::int64_t>(2 * buffer_samples_.load(std::memory_order_relaxed)) -
                              static_cast<std::int64_t>(rendered - last);
      if (held_after > 0) std::this_thread::sleep_until(at + std::chrono::microseconds(held_after * 1'000'000 / rate));
      return;
    }
  }
}

bool sdl_speaker::open_device() {
  {
    std::scoped_lock held(rendering_);
    last_sound_ = 0;
    rendered_.store(0, std::memory_order_relaxed);
  }
  silent_.store(true, std::memory_order_relaxed);
  if (!sdl_driver_chosen() && open_server()) return true;
  return open_sdl();
}

bool sdl_speaker::open_server() {
  server_ = pulse_output::open(wanted_rate, wanted_samples, &sdl_speaker::fill_server, this, underruns_, server_answer);
  if (server_ == nullptr) return false;
  std::scoped_lock hold(writer_, rendering_);
  changes_.clear();
  renderer_ = std::make_unique<square_wave_renderer>(changes_, server_->rate(), server_->period(), set_);
  output_ = output::server;
  rate_.store(server_->rate(), std::memory_order_relaxed);
  buffer_samples_.store(server_->period(), std::memory_order_relaxed);
  device_.store(device::open, std::memory_order_release);
  return true;
}

bool sdl_speaker::open_sdl() {
  const sdl_audio_functions* sdl = sdl_audio_library();
  // No library is no device.
  if (sdl == nullptr) return false;
  {
    // A close left to finish by itself at an earlier end goes first (boundedly: it may hang in a server).
    left_closes& closes = sdl_closes();
    std::unique_lock hold(closes.lock);
    closes.done.wait_for(hold, std::chrono::seconds(2), [&] { return closes.running == 0; });
  }
  // The threads the sound library starts from here on carry its name, not the speaker's.
  name_this_thread("sound-library");
  struct own_name_again {
    ~own_name_again() { name_this_thread("qv-audio"); }
  } own_name;
  if (!sdl_start_audio()) {
    // SDL kept its reason in this thread's storage.
    sdl_forget_this_threads_error();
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
    // Before SDL's thread starts, which alone reads them from here on.
    file_clock_ = std::strcmp(driver, "disk") == 0;
    file_samples_ = 0;
    {
      std::scoped_lock hold(file_clock_mutex_);
      file_closing_ = false;
    }
    id = sdl->SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                  SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_SAMPLES_CHANGE);
  }
  if (id == 0) {
    // Without a device no thread of SDL's stays behind (its device watcher would).
    stop_audio();
    return false;
  }
  {
    std::scoped_lock hold(writer_, rendering_);
    // The device starts from the speaker as the program last set it; the
    // changes from here on go to it.
    changes_.clear();
    renderer_ = std::make_unique<square_wave_renderer>(changes_, have.freq, have.samples, set_);
    device_id_ = id;
    output_ = std::strcmp(driver, "disk") == 0 ? output::sdl_file : output::sdl;
    rate_.store(have.freq, std::memory_order_relaxed);
    buffer_samples_.store(have.samples, std::memory_order_relaxed);
    device_.store(device::open, std::memory_order_release);
  }
  sdl->SDL_PauseAudioDevice(id, 0);
  return true;
}

void sdl_speaker::stop_audio() {
  // This thread is not one of SDL's: its error text goes before SDL may end with its last subsystem.
  sdl_forget_this_threads_error();
  sdl_stop_audio();
}

void sdl_speaker::close_device() {
  if (output_ == output::server) {
    // The connection closes at once; what was to be heard has been.
    server_.reset();
  } else {
    const sdl_audio_functions* sdl = sdl_audio_library();
    cut_file_clock();
    // Returns once the callback has ended for good; what it rendered is played out first.
    sdl->SDL_CloseAudioDevice(device_id_);
    device_id_ = 0;
    // No thread of SDL's stays while the program waits; SDL itself goes with its last subsystem.
    stop_audio();
  }
  output_ = output::none;
  std::scoped_lock held(rendering_);
  renderer_.reset();
}

void sdl_speaker::drop_device() {
  if (output_ == output::sdl || output_ == output::sdl_file) {
    const sdl_audio_functions* sdl = sdl_audio_library();
    cut_file_clock();
    // No callback comes after this returns; SDL's own wait for its last
    // buffers is the closing thread's, which touches nothing of the speaker.
    sdl->SDL_PauseAudioDevice(device_id_, 1);
    // This thread's error text is its own to free: SDL may end with the closing thread.
    sdl_forget_this_threads_error();
    const std::uint32_t id = device_id_;
    device_id_ = 0;
    left_closes& closes = sdl_closes();
    {
      std::scoped_lock hold(closes.lock);
      ++closes.running;
    }
    const auto close = [id, sdl, &closes] {
      name_this_thread("sound-library");
      sdl->SDL_CloseAudioDevice(id);
      sdl_forget_this_threads_error();
      sdl_stop_audio();
      {
        std::scoped_lock hold(closes.lock);
        --closes.running;
      }
      closes.done.notify_all();
    };
    try {
      std::thread(close).detach();
    } catch (const std::system_error&) {
      close();  // no thread to leave it to: closed here
    }
    output_ = output::none;
    std::scoped_lock held(rendering_);
    renderer_.reset();
    return;
  }
  close_device();
}

void sdl_speaker::render(std::int16_t* out, int count, std::optional<time_point> due) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(due.value_or(std::chrono::steady_clock::now()).time_since_epoch())
          .count();
  {
    std::scoped_lock held(rendering_);
    // The server asks for its first samples before the open has returned.
    if (renderer_ == nullptr) {
      std::fill(out, out + count, std::int16_t{0});
      rendered_.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
      return;
    }
    renderer_->render(out, count, now_ns);
    if (const std::uint32_t late = renderer_->take_late_changes(); late != 0) {
      late_changes_.fetch_add(late, std::memory_order_relaxed);
      late_samples_.fetch_add(static_cast<std::uint64_t>(std::lround(renderer_->take_late_samples())),
                              std::memory_order_relaxed);
    }
    const std::uint64_t first = rendered_.load(std::memory_order_relaxed);
    // From the end: when the wave sounds, its last sample does.
    for (int i = count; i-- > 0;) {
      if (out[i] != 0) {
        last_sound_ = first + static_cast<std::uint64_t>(i) + 1;
        break;
      }
    }
    rendered_.store(first + static_cast<std::uint64_t>(count), std::memory_order_relaxed);
    rendered_at_ = std::chrono::steady_clock::now();
    silent_.store(renderer_->silent(), std::memory_order_release);
  }
  // A close waits for this: everything scheduled is now in the stream.
  if (closing_.load(std::memory_order_acquire) && caught_up()) {
    { std::scoped_lock hold(control_); }
    changed_.notify_all();
  }
}

void sdl_speaker::fill(void* self, std::uint8_t* stream, int bytes) {
  auto* speaker = static_cast<sdl_speaker*>(self);
  const int count = bytes / static_cast<int>(sizeof(std::int16_t));
  if (!speaker->file_clock_) {
    speaker->render(reinterpret_cast<std::int16_t*>(stream), count);
    return;
  }
  const std::optional<time_point> due = speaker->keep_file_clock(count);
  if (!due) {
    // The device is going: what was not rendered by now is not heard, as on a card.
    std::memset(stream, 0, static_cast<std::size_t>(bytes));
    return;
  }
  // Placed by the buffer's own time, so a callback that runs late puts a
  // tone's start where it belongs rather than where the margin runs out.
  speaker->render(reinterpret_cast<std::int16_t*>(stream), count, *due);
}

// SDL's file driver sleeps a buffer's time between buffers, whatever the
// machine did meanwhile: once late (a busy machine), it stays late, and the
// lag grows until the end cuts what is still to come. Kept to the clock
// here instead, a late buffer is caught up at once, as a sound card takes
// samples at its own rate; the driver then sleeps only where SDL_DISKAUDIODELAY
// asks it to (0: not at all).
std::optional<sdl_speaker::time_point> sdl_speaker::keep_file_clock(int count) {
  const auto now = std::chrono::steady_clock::now();
  if (file_samples_ == 0) file_started_ = now;
  const int rate = std::max(1, rate_.load(std::memory_order_relaxed));
  const auto due =
      file_started_ + std::chrono::microseconds(static_cast<std::int64_t>(file_samples_ * 1'000'000 / static_cast<std::uint64_t>(rate)));
  std::unique_lock hold(file_clock_mutex_);
  if (due > now) file_clock_cut_.wait_until(hold, due, [this] { return file_closing_; });
  file_samples_ += static_cast<std::uint64_t>(count);
  if (file_closing_) return std::nullopt;
  return due;
}

void sdl_speaker::cut_file_clock() {
  {
    std::scoped_lock hold(file_clock_mutex_);
    file_closing_ = true;
  }
  file_clock_cut_.notify_all();
}

void sdl_speaker::fill_server(void* self, std::int16_t* out, int count) {
  static_cast<sdl_speaker*>(self)->render(out, count);
}

void sdl_speaker::push(wave_change::kind what, std::uint16_t value) {
  sounding_.store(set_.counting && set_.gate && set_.data, std::memory_order_relaxed);
  armed_.store(set_.gate && set_.data, std::memory_order_relaxed);
  if (device_.load(std::memory_order_acquire) != device::open) return;
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(event_clock_().time_since_epoch()).count();
  // Full only if the sound card has stopped taking samples for seconds: the change is dropped.
  changes_.push({what, value, at});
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
    set_.counting = false;
    push(wave_change::square_wave_mode, 0);
  }
  after_change();
}

void sdl_speaker::set_divisor(std::uint16_t divisor) {
  {
    std::scoped_lock hold(writer_);
    set_.counting = true;
    set_.divisor = divisor;
    push(wave_change::divisor, divisor);
  }
  after_change();
}

void sdl_speaker::set_gates(bool gate, bool data) {
  {
    std::scoped_lock hold(writer_);
    set_.gate = gate;
    set_.data = data;
    push(wave_change::gates, static_cast<std::uint16_t>((gate ? 1 : 0) | (data ? 2 : 0)));
  }
  after_change();
}

void sdl_speaker::start_square_wave() {
  {
    std::scoped_lock hold(writer_);
    set_.counting = false;
    set_.gate = true;
    set_.data = true;
    push(wave_change::square_wave_start, 3);
  }
  after_change();
}

}  // namespace quintaravel::platform::host
