#include "platform/host/pulse_output.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/host/library_names.h"
#include "platform/host/shared_library.h"
#include "platform/host/thread_name.h"

#define QUINTARAVEL_PULSE_FUNCTIONS(X) \
  X(pa_mainloop_new)                   \
  X(pa_mainloop_free)                  \
  X(pa_mainloop_get_api)               \
  X(pa_mainloop_iterate)               \
  X(pa_mainloop_wakeup)                \
  X(pa_context_new)                    \
  X(pa_context_unref)                  \
  X(pa_context_connect)                \
  X(pa_context_disconnect)             \
  X(pa_context_get_state)              \
  X(pa_stream_new)                     \
  X(pa_stream_unref)                   \
  X(pa_stream_connect_playback)        \
  X(pa_stream_disconnect)              \
  X(pa_stream_get_state)               \
  X(pa_stream_set_write_callback)      \
  X(pa_stream_set_underflow_callback)  \
  X(pa_stream_begin_write)             \
  X(pa_stream_write)                   \
  X(pa_stream_get_buffer_attr)         \
  X(pa_stream_drain)                   \
  X(pa_operation_unref)

namespace quintaravel::platform::host {

namespace {

QUINTARAVEL_LIBRARY_TABLE(pulse_functions, QUINTARAVEL_PULSE_FUNCTIONS);

const pulse_functions* pulse_library() { return library_table<pulse_functions>(pulse_soname); }

// How far ahead of what is heard the server keeps the stream beyond the
// period it asks for, so that a thread woken late on a busy machine still
// comes in time.
constexpr double in_hand_s = 0.050;

}  // namespace

pulse_output::pulse_output(int rate, int period, fill_function fill, void* user,
                           std::atomic<std::uint64_t>& underruns)
    : rate_(rate), period_(period), fill_(fill), user_(user), underruns_(underruns) {}

std::unique_ptr<pulse_output> pulse_output::open(int rate, int period, fill_function fill, void* user,
                                                 std::atomic<std::uint64_t>& underruns,
                                                 std::chrono::milliseconds limit) {
  const pulse_functions* pa = pulse_library();
  if (pa == nullptr) return nullptr;
  std::unique_ptr<pulse_output> out(new pulse_output(rate, period, fill, user, underruns));
  out->loop_ = pa->pa_mainloop_new();
  if (out->loop_ == nullptr) return nullptr;
  try {
    out->thread_ = std::thread([p = out.get()] { p->run(); });
  } catch (const std::system_error&) {
    return nullptr;  // a thread that cannot start is a device that cannot open
  }
  std::unique_lock hold(out->lock_);
  out->answered_.wait_for(hold, limit, [&] { return out->phase_ != phase::connecting; });
  if (out->phase_ != phase::playing) {
    hold.unlock();
    return nullptr;
  }
  return out;
}

pulse_output::~pulse_output() {
  const pulse_functions* pa = pulse_library();
  {
    std::scoped_lock hold(lock_);
    stopping_ = true;
  }
  answered_.notify_all();
  if (loop_ != nullptr) pa->pa_mainloop_wakeup(loop_);
  if (thread_.joinable()) thread_.join();
  if (loop_ != nullptr) pa->pa_mainloop_free(loop_);
}

bool pulse_output::lost() const {
  std::scoped_lock hold(lock_);
  return phase_ == phase::lost;
}

bool pulse_output::play_out(std::uint64_t sounding_until, std::chrono::milliseconds limit) {
  std::unique_lock hold(lock_);
  if (phase_ == phase::lost) return true;  // nothing more is played
  if (phase_ != phase::playing) return false;
  // Given after it, more than the server keeps ahead and the cycles it may
  // still hold besides: it has been heard.
  const std::uint64_t held_at_most = static_cast<std::uint64_t>(period_ + in_hand_s * rate_) +
                                     2u * static_cast<std::uint64_t>(std::max(largest_request_.load(), period_));
  const std::uint64_t given = written_.load();
  if (given > sounding_until && given - sounding_until > held_at_most) return true;
  sounding_until_ = sounding_until;
  drain_wanted_ = true;
  pulse_library()->pa_mainloop_wakeup(loop_);
  answered_.wait_for(hold, limit, [&] { return drained_ || phase_ != phase::playing; });
  return drained_ || phase_ == phase::lost;
}

void pulse_output::run() {
  // The server's client threads, where its library starts any, carry the name too.
  name_this_thread("qv-pulse");
  const pulse_functions& pa = *pulse_library();
  const bool ready = set_up();
  for (;;) {
    {
      std::scoped_lock hold(lock_);
      if (stopping_ || !ready || phase_ == phase::lost || phase_ == phase::failed) break;
      if (drain_wanted_ && !drain_asked_ && phase_ == phase::playing) {
        begin_draining();
        drain_asked_ = true;
      }
    }
    // Blocks until the server speaks or another thread wakes the loop.
    const bool iterated = pa.pa_mainloop_iterate(loop_, 1, nullptr) >= 0;
    const pa_context_state_t context = pa.pa_context_get_state(context_);
    const pa_stream_state_t stream = stream_ != nullptr ? pa.pa_stream_get_state(stream_) : PA_STREAM_UNCONNECTED;
    std::scoped_lock hold(lock_);
    const bool gone = !iterated || !PA_CONTEXT_IS_GOOD(context) || stream == PA_STREAM_FAILED ||
                      stream == PA_STREAM_TERMINATED;
    if (phase_ == phase::connecting) {
      if (gone) {
        phase_ = phase::failed;
      } else if (context == PA_CONTEXT_READY && stream_ == nullptr) {
        pa_sample_spec format{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate_), 1};
        stream_ = pa.pa_stream_new(context_, "Speaker", &format, nullptr);
        const auto bytes = [](double samples) { return static_cast<std::uint32_t>(samples) * 2u; };
        pa_buffer_attr wanted{};
        wanted.maxlength = static_cast<std::uint32_t>(-1);
        wanted.tlength = bytes(period_ + in_hand_s * rate_);
        wanted.prebuf = static_cast<std::uint32_t>(-1);
        wanted.minreq = bytes(period_);
        wanted.fragsize = static_cast<std::uint32_t>(-1);
        if (stream_ == nullptr) {
          phase_ = phase::failed;
        } else {
          pa.pa_stream_set_write_callback(stream_, &pulse_output::on_write, this);
          pa.pa_stream_set_underflow_callback(
              stream_,
              [](pa_stream*, void* self) {
                static_cast<pulse_output*>(self)->underruns_.fetch_add(1, std::memory_order_relaxed);
              },
              this);
          // The latency asked for is the whole way to the speaker, so the server sets its own to fit.
          if (pa.pa_stream_connect_playback(stream_, nullptr, &wanted, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) <
              0) {
            phase_ = phase::failed;
          }
        }
      } else if (stream == PA_STREAM_READY) {
        if (const pa_buffer_attr* got = pa.pa_stream_get_buffer_attr(stream_)) {
          period_ = std::max(1, static_cast<int>(got->minreq / 2));
        }
        phase_ = phase::playing;
      }
      if (phase_ != phase::connecting) answered_.notify_all();
    } else if (gone) {
      phase_ = phase::lost;
      answered_.notify_all();
    }
  }
  // Gone or failed: the loop stays until the owner ends it, answering nothing.
  {
    std::unique_lock hold(lock_);
    answered_.wait(hold, [&] { return stopping_; });
  }
  tear_down();
}

bool pulse_output::set_up() {
  const pulse_functions& pa = *pulse_library();
  context_ = pa.pa_context_new(pa.pa_mainloop_get_api(loop_), "Quintaravel");
  // Never start a server: a user without one hears nothing, as without a card.
  if (context_ == nullptr || pa.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::scoped_lock hold(lock_);
    phase_ = phase::failed;
    answered_.notify_all();
    return false;
  }
  return true;
}

void pulse_output::tear_down() {
  const pulse_functions& pa = *pulse_library();
  // Closing the connection is all: nothing here waits for the server.
  if (stream_ != nullptr) {
    pa.pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa.pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa.pa_stream_get_state(stream_))) pa.pa_stream_disconnect(stream_);
    pa.pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  if (context_ != nullptr) {
    pa.pa_context_disconnect(context_);
    pa.pa_context_unref(context_);
    context_ = nullptr;
  }
}

void pulse_output::write(std::size_t bytes) {
  if (draining_) return;
  if (requests_++ > 0 && static_cast<int>(bytes / 2) > largest_request_.load()) {
    largest_request_.store(static_cast<int>(bytes / 2));
  }
  give(bytes, false);
}

void pulse_output::give(std::size_t bytes, bool silence) {
  const pulse_functions& pa = *pulse_library();
  while (bytes >= 2) {
    void* data = nullptr;
    std::size_t size = bytes;
    if (pa.pa_stream_begin_write(stream_, &data, &size) < 0 || data == nullptr) return;
    size = std::min(size, bytes) & ~static_cast<std::size_t>(1);
    if (size == 0) return;
    const int count = static_cast<int>(size / 2);
    if (silence) {
      std::memset(data, 0, size);
    } else {
      fill_(user_, static_cast<std::int16_t*>(data), count);
    }
    if (pa.pa_stream_write(stream_, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    written_ += static_cast<std::uint64_t>(count);
    bytes -= size;
  }
}

void pulse_output::on_write(pa_stream*, std::size_t bytes, void* self) { static_cast<pulse_output*>(self)->write(bytes); }

void pulse_output::begin_draining() {
  const pulse_functions& pa = *pulse_library();
  draining_ = true;
  // PipeWire's PulseAudio service plays what it holds a cycle at a time and
  // drops a last piece shorter than its cycle, which is at most a request.
  const std::uint64_t given = written_.load();
  const std::uint64_t tail = given > sounding_until_ ? given - sounding_until_ : 0;
  const auto wanted = static_cast<std::uint64_t>(std::max(largest_request_.load(), period_));
  give(tail < wanted ? static_cast<std::size_t>(wanted - tail) * 2 : 0, true);
  if (pa_operation* asked = pa.pa_stream_drain(stream_, &pulse_output::on_drained, this)) {
    pa.pa_operation_unref(asked);
  }
}

void pulse_output::on_drained(pa_stream*, int success, void* self) {
  auto& out = *static_cast<pulse_output*>(self);
  std::scoped_lock hold(out.lock_);
  // A drain that failed says nothing of what was heard: the caller's bound stands.
  if (success == 0) return;
  out.drained_ = true;
  out.answered_.notify_all();
}

}  // namespace quintaravel::platform::host
