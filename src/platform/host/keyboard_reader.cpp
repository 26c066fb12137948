/*
 * Moves keys from the terminal to the program through a bounded ring buffer. A reader thread polls
 * the input, feeds its bytes to the decoder and delivers each resulting event first to the hook,
 * then to the buffer, from which the program peeks or takes. The buffer, the hook and the state
 * flags are guarded by the interrupt lock; the decoder and the event list belong to the reader
 * thread while it runs. A pipe wakes that thread out of its poll when it has to stop.
 */
#include "platform/host/keyboard_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/flow.h"

namespace quintaravel::platform::host {

using std::chrono::steady_clock;

terminal_keyboard::terminal_keyboard(terminal_io& io, interrupt_lock& interrupts)
    : io_(io), interrupts_(interrupts) {
  events_.reserve(256);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
  }
}

terminal_keyboard::~terminal_keyboard() {
  stop();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

// The flag is set before the byte is written, so the woken reader finds it. The lock is released
// before the join because run() takes it on its way out.
void terminal_keyboard::stop() {
  {
    std::scoped_lock interrupts_off(interrupts_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_write_, &byte, 1);
    thread_.join();
  }
}

// The callback is stored before the thread starts, since the reader calls it. With no input or no
// wake pipe there is no thread, and take() answers Esc instead of blocking.
void terminal_keyboard::start(std::function<void()> on_key) {
  on_key_ = std::move(on_key);
  if (!io_.has_input() || wake_read_ < 0) {
    std::scoped_lock interrupts_off(interrupts_);
    input_ended_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

void terminal_keyboard::set_hook(key_hook* hook) {
  std::scoped_lock interrupts_off(interrupts_);
  hook_ = hook;
}

void terminal_keyboard::deliver(const key_event& event) {
  // As the PC's interrupt: the hook and the buffer with interrupts off, as one unit.
  std::scoped_lock interrupts_off(interrupts_);
  const hook_verdict verdict = hook_ != nullptr ? hook_->on_key(event) : hook_verdict::pass_on;
  if (verdict != hook_verdict::pass_on || event.release || !event.produces) return;
  // When the buffer is full the new key is lost and counted; the keys already waiting stay.
  if (count_ == buffer_.size()) {
    ++dropped_;
    return;
  }
  buffer_[(head_ + count_) % buffer_.size()] = *event.produces;
  ++count_;
  arrived_.notify_all();
}

// The callback runs once for the whole list, after the last event's lock has been released.
void terminal_keyboard::deliver_all(const std::vector<key_event>& events) {
  if (events.empty()) return;
  for (const key_event& event : events) deliver(event);
  if (on_key_) on_key_();
}

void terminal_keyboard::inject_break() {
  // What a PC keyboard sends for Ctrl+Break: Ctrl down, the Break key made
  // and broken with Ctrl held, Ctrl up.
  constexpr std::uint8_t ctrl = 0x1D, scroll_lock = 0x46;
  const std::vector<key_event> events = {
      {.scan = ctrl, .release = false, .ctrl = true, .alt = false, .produces = std::nullopt},
      {.scan = scroll_lock, .release = false, .ctrl = true, .alt = false, .produces = keystroke{0, 0}},
      {.scan = scroll_lock, .release = true, .ctrl = true, .alt = false, .produces = std::nullopt},
      {.scan = ctrl, .release = true, .ctrl = false, .alt = false, .produces = std::nullopt},
  };
  deliver_all(events);
}

void terminal_keyboard::end() {
  {
    std::scoped_lock interrupts_off(interrupts_);
    ended_ = true;
  }
  arrived_.notify_all();
}

long terminal_keyboard::dropped() const {
  std::scoped_lock interrupts_off(interrupts_);
  return dropped_;
}

std::optional<keystroke> terminal_keyboard::peek() {
  std::scoped_lock interrupts_off(interrupts_);
  if (count_ == 0) return std::nullopt;
  return buffer_[head_];
}

keystroke terminal_keyboard::take() {
  std::unique_lock interrupts_off(interrupts_);
  arrived_.wait(interrupts_off, [this] { return count_ > 0 || ended_ || input_ended_; });
  // The end wins over keys still buffered, whereas after the end of input those are handed out
  // first and then every call gives Esc.
  if (ended_) throw end_requested{};
  if (count_ == 0) return {0x1B, 0x01};
  const keystroke key = buffer_[head_];
  head_ = (head_ + 1) % buffer_.size();
  --count_;
  return key;
}

void terminal_keyboard::flush() {
  std::scoped_lock interrupts_off(interrupts_);
  count_ = 0;
}

// Reads what has arrived; false once the input has ended.
bool terminal_keyboard::read_input() {
  const ssize_t n = ::read(io_.input_fd(), bytes_.data(), bytes_.size());
  if (n > 0) {
    events_.clear();
    decoder_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), static_cast<std::size_t>(n)),
                  events_);
    deliver_all(events_);
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

void terminal_keyboard::run() {
  steady_clock::time_point last_byte = steady_clock::now();
  for (;;) {
    int timeout = -1;
    if (decoder_.pending()) {
      const auto left = last_byte + key_decoder::escape_timeout - steady_clock::now();
      // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning at 0; a deadline already
      // past gives 0, as a negative timeout would make poll wait forever.
      timeout = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd watched[2] = {{io_.input_fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if ((watched[1].revents & POLLIN) != 0) {
      std::scoped_lock interrupts_off(interrupts_);
      if (stopping_) return;
    }
    bool alive = true;
    // Readable data is tested before a hang-up, so bytes sent just before the terminal closed are
    // still read.
    if ((watched[0].revents & POLLIN) != 0) {
      alive = read_input();
      last_byte = steady_clock::now();
    } else if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      alive = false;
    } else if (ready == 0 && decoder_.pending()) {
      // An ESC left waiting stands alone, whatever comes after it.
      events_.clear();
      decoder_.expire(events_);
      deliver_all(events_);
    }
    if (!alive) break;
  }
  // The last pending keys are delivered before the input is marked ended, so a waiting take() gets
  // them ahead of the Esc.
  events_.clear();
  if (decoder_.pending()) decoder_.expire(events_);
  deliver_all(events_);
  std::scoped_lock interrupts_off(interrupts_);
  input_ended_ = true;
  arrived_.notify_all();
}

}  // namespace quintaravel::platform::host
