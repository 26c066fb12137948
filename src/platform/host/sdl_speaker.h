#pragma once
// The speaker on the host: channel 2's square wave (square_wave.h) played
// through the sound card. Every change is stamped with the time it was made
// and handed to the renderer on the card's thread. Without a sound device it
// plays silently and says nothing.
//
// The device is the user's sound server where there is one, reached through
// its own client library (pulse_output.h), and otherwise what SDL finds
// (ALSA, or the driver SDL_AUDIODRIVER names: its file driver in the tests).
// It is used only while it may be needed: the library is loaded, and the
// device opened, by an audio thread of the speaker's own when the first tone
// starts or the program says it goes on (wake); while the program waits and
// nothing sounds (rest), the device is closed once what was scheduled has
// been heard, so no thread of the sound library wakes for silence. At the
// end the speaker waits only for what is still to be heard.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/host/pulse_output.h"
#include "platform/host/square_wave.h"
#include "platform/speaker.h"

namespace quintaravel::platform::host {

class sdl_speaker final : public speaker {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // none: not needed yet; resting: closed while the program waits.
  enum class device { none, opening, open, resting, unavailable };

  // `event_clock` stamps each change; the tick timer's event_time keeps the
  // changes made by a late tick at the moment the tick was due.
  explicit sdl_speaker(std::function<time_point()> event_clock = [] { return std::chrono::steady_clock::now(); });
  // What is still to be heard is rendered and played out first (at most
  // about the latency and what the device holds); then the device goes
  // without waiting for the silence after it.
  ~sdl_speaker() override;
  sdl_speaker(const sdl_speaker&) = delete;
  sdl_speaker& operator=(const sdl_speaker&) = delete;

  void set_square_wave_mode() override;
  void set_divisor(std::uint16_t divisor) override;
  void set_gates(bool gate, bool data) override;
  void start_square_wave() override;

  // The end: what was scheduled is rendered and the device closes, on the
  // audio thread, while the caller goes on.
  void begin_close();
  // Waits until `deadline` for the close begun; false when the sound server
  // still holds it (the speaker can then only be left as it is).
  bool closed_by(time_point deadline);

  // The program goes on: a tone may come soon, so the device is opened in
  // the background if it is not open. Returns at once.
  void wake();
  // The program is about to wait: once nothing sounds and what was scheduled
  // has been rendered, the device closes, until the next wake or tone.
  void rest();

  // Whether the wave sounds now (both gates set and a count loaded). One atomic load.
  bool sounding() const { return sounding_.load(std::memory_order_relaxed); }
  // Wakes the speaker and waits, at most `timeout`, for the device to open or
  // to fail; true when open.
  bool wait_until_ready(std::chrono::milliseconds timeout);
  device state() const { return device_.load(std::memory_order_acquire); }
  int sample_rate() const { return rate_.load(std::memory_order_relaxed); }
  // Samples the device takes at each call of the callback.
  int buffer_samples() const { return buffer_samples_.load(std::memory_order_relaxed); }
  // How often the device ran out of samples since the speaker began (a
  // sound server says so; SDL does not): each a stretch of silence heard.
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // Changes that sounded late because they reached the renderer after their
  // sample had been made (a busy machine's late tick), since the speaker began.
  std::uint64_t late_changes() const { return late_changes_.load(std::memory_order_relaxed); }
  // How many samples late they sounded, in all (at the device's rate).
  std::uint64_t late_samples() const { return late_samples_.load(std::memory_order_relaxed); }
  // Samples handed to the device so far.
  std::uint64_t samples_rendered() const { return rendered_.load(std::memory_order_relaxed); }

 private:
  // Where the samples go.
  enum class output { none, server, sdl, sdl_file };

  void run();  // the audio thread
  bool open_device();
  bool open_server();
  bool open_sdl();
  void close_device();
  // The end: the device goes at once, its close left to finish by itself.
  void drop_device();
  void stop_audio();
  // With control_ held: whether anything audible is still to be rendered or played.
  bool sound_pending();
  // With control_ held, until `done`: false when the callback stopped taking samples first.
  bool wait_while_rendering(std::unique_lock<std::mutex>& hold, std::chrono::microseconds stretch,
                            const std::function<bool()>& done);
  // Until the last sample that sounds has been heard (bounded).
  void wait_until_heard();
  // On the device's thread: the next `count` samples.
  // `due`: when the device plays the first of them, where its clock is ours.
  void render(std::int16_t* out, int count, std::optional<time_point> due = std::nullopt);
  static void fill_server(void* self, std::int16_t* out, int count);
  // With control_ held: the audio thread started, and told the device is wanted.
  void want_device();
  // Everything pushed has been rendered.
  bool caught_up() const { return changes_.empty(); }
  void push(wave_change::kind what, std::uint16_t value);
  void after_change();
  static void fill(void* self, std::uint8_t* stream, int bytes);
  // SDL's file driver: the callback for `count` samples waits until the
  // clock reaches them (see fill), and says when they are due; nothing once
  // the device is going.
  std::optional<time_point> keep_file_clock(int count);

  // Changes from the program to the audio callback: one writer (the
  // program's calls, which the interrupt lock already keeps in turn, and a
  // mutex of its own), one reader.
  wave_changes changes_;

  std::function<time_point()> event_clock_;
  std::mutex writer_;
  // What the program last set, for a device that opens late.
  wave_settings set_;
  std::atomic<bool> sounding_{false};
  std::atomic<bool> armed_{false};  // both gates set: a tone is under way

  std::unique_ptr<square_wave_renderer> renderer_;
  std::atomic<device> device_{device::none};
  std::atomic<int> rate_{0};
  std::atomic<int> buffer_samples_{0};
  std::atomic<std::uint64_t> rendered_{0};
  std::uint32_t device_id_ = 0;  // the audio thread's
  std::unique_ptr<pulse_output> server_;  // the audio thread's
  output output_ = output::none;          // the audio thread's
  // What the device's thread last rendered, read by the audio thread at a close.
  std::mutex rendering_;
  std::uint64_t last_sound_ = 0;  // one past the last sample that sounds
  std::chrono::steady_clock::time_point rendered_at_{};
  std::atomic<bool> silent_{true};
  std::atomic<std::uint64_t> underruns_{0};  // the renderer's output is silence, and stays so
  std::atomic<std::uint64_t> late_changes_{0};
  std::atomic<std::uint64_t> late_samples_{0};
  // SDL's file driver's clock, set before the device opens and then its thread's.
  bool file_clock_ = false;
  std::uint64_t file_samples_ = 0;
  std::chrono::steady_clock::time_point file_started_{};
  // A close ends the callback's wait: SDL holds the device while the callback runs.
  std::mutex file_clock_mutex_;
  std::condition_variable file_clock_cut_;
  bool file_closing_ = false;
  // Before SDL is asked to pause or close the device.
  void cut_file_clock();

  // What the audio thread is asked to do, and the answers it gives.
  std::mutex control_;
  std::condition_variable changed_;
  bool wanted_ = false;    // the device should be open
  bool urgent_ = false;    // at once: a tone is under way
  bool resting_ = false;   // the program waits
  bool stopping_ = false;
  std::chrono::steady_clock::time_point failed_at_{};  // the last open that failed
  bool ended_ = false;  // the audio thread has nothing more to do
  // The audio thread waits for the callback to catch up before a close.
  std::atomic<bool> closing_{false};
  std::thread audio_thread_;
};

}  // namespace quintaravel::platform::host
