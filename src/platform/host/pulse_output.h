#pragma once
// The user's sound server as the speaker's device, through its own client
// library (libpulse, which PulseAudio and PipeWire's PulseAudio service both
// serve), loaded when first needed. One thread of its own runs the library's
// main loop and wakes only when the server asks for samples, a period at a
// time; the server is told how far ahead to keep the stream, so nothing else
// wakes for it. Nothing here waits on the server without a bound: a server
// that stops answering is a device gone, and the stream's end only closes
// the connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace quintaravel::platform::host {

class pulse_output {
 public:
  using fill_function = void (*)(void* user, std::int16_t* out, int count);

  // Connects to the server the library finds (PULSE_SERVER, the runtime
  // folder's socket, ...), never starting one, and plays a mono 16-bit
  // stream at `rate` that takes about `period` samples a request, `fill`
  // called on the output's thread for each; `underruns` counts each time the
  // server ran out of samples (this process came too late), a stretch of
  // silence heard. Null, within `limit`, when the library or the server is
  // missing or does not answer.
  static std::unique_ptr<pulse_output> open(int rate, int period, fill_function fill, void* user,
                                            std::atomic<std::uint64_t>& underruns, std::chrono::milliseconds limit);
  // Closes the connection at once: the server keeps nothing of it to play.
  ~pulse_output();
  pulse_output(const pulse_output&) = delete;
  pulse_output& operator=(const pulse_output&) = delete;

  int rate() const { return rate_; }
  // Samples the server asks for at a time.
  int period() const { return period_; }
  // The server has gone (killed, the connection lost): nothing more is played.
  bool lost() const;
  // Plays out everything given and says once it has been heard: the stream
  // takes nothing more from `fill`, is given silence after sample
  // `sounding_until` (counted from the first one given to the server) at
  // least a request long, as a server that drops a short last piece then
  // drops only silence, and is drained. True once the server says so, or
  // when it has gone (nothing more is played); false without that answer
  // within `limit`. Only the close comes after it.
  bool play_out(std::uint64_t sounding_until, std::chrono::milliseconds limit);

 private:
  pulse_output(int rate, int period, fill_function fill, void* user, std::atomic<std::uint64_t>& underruns);
  void run();  // the output's thread
  bool set_up();
  void tear_down();
  void write(std::size_t bytes);
  // Hands `bytes` to the server: the fill's samples, or silence.
  void give(std::size_t bytes, bool silence);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  void begin_draining();
  static void on_drained(pa_stream* stream, int success, void* self);

  const int rate_;
  int period_;
  const fill_function fill_;
  void* const user_;

  // The output thread's own.
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::uint64_t requests_ = 0;
  bool draining_ = false;  // the server is given nothing more
  // Also read by play_out: samples given, and the largest request after the
  // first (which fills the whole stream).
  std::atomic<std::uint64_t> written_{0};
  std::atomic<int> largest_request_{0};
  std::atomic<std::uint64_t>& underruns_;

  mutable std::mutex lock_;
  std::condition_variable answered_;
  enum class phase { connecting, playing, failed, lost } phase_ = phase::connecting;
  bool stopping_ = false;
  // A drain: asked for by play_out, begun on the output's thread, answered by the server.
  bool drain_wanted_ = false;
  bool drain_asked_ = false;
  bool drained_ = false;
  std::uint64_t sounding_until_ = 0;
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
