#include "platform/host/terminal/terminal_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host/signals.h"
#include "platform/host/thread_start.h"

namespace quintaravel::platform::host {

using std::chrono::steady_clock;

namespace {
// Ask whether the terminal speaks the kitty keyboard protocol (and, where the
// colours are still to be learnt, whether it takes 24-bit colour); the device
// attributes that follow are answered by every terminal, so a plain one is
// known as soon as they come.
constexpr std::string_view protocol_query = "\x1b[?u";
constexpr std::string_view attributes_query = "\x1b[c";
// Every key as an escape code, with event types, alternate keys and the text
// typed: presses, repeats and releases of every key, the lock and modifier keys too.
constexpr std::string_view protocol_push = "\x1b[>31u";
constexpr std::string_view protocol_pop = "\x1b[<u";
// xterm sends Alt+letter as the letter with its high bit set unless told to
// send ESC and the letter (metaSendsEscape), as the others do: set at start,
// its own setting saved before and put back on every way out. A terminal
// without the mode ignores both.
constexpr std::string_view meta_escape_on = "\x1b[?1036s\x1b[?1036h";
constexpr std::string_view meta_escape_back = "\x1b[?1036r";
// How long the start's queries are given for their answers: a slow link's
// round trip. Every terminal ends the wait sooner with its device
// attributes; only one that answers nothing waits it out.
constexpr auto query_time = std::chrono::milliseconds(500);
// How long after the queries the end still waits for their answers: a slow
// link's round trip, and nothing for a run that lasted longer.
constexpr auto answers_time = std::chrono::milliseconds(500);
}  // namespace

terminal_keyboard::terminal_keyboard(terminal_io& io, interrupt_lock& interrupts)
    : type_ahead_keyboard(interrupts), io_(io) {
  events_.reserve(256);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
  } else if (io_.has_input()) {
    // Keys that could not be waited for would leave the terminal to the
    // program with nobody reading it.
    throw start_failure(std::string("cannot start: no file descriptor to be had for the keyboard (") +
                        std::strerror(errno) + ")");
  }
}

terminal_keyboard::~terminal_keyboard() {
  stop();
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

void terminal_keyboard::stop() {
  {
    // Answers that came after the end would be typed into the shell: they
    // are read here and dropped, while the terminal is still raw.
    std::unique_lock hold(protocol_mutex_);
    answers_settled_.wait_until(hold, answers_asked_ + answers_time, [this] { return !answers_outstanding_; });
  }
  {
    std::scoped_lock interrupts_off(interrupts());
    stopping_ = true;
  }
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_write_, &byte, 1);
    thread_.join();
  }
  pop_protocol();
  std::scoped_lock hold(protocol_mutex_);
  protocol_closed_ = true;
  give_meta_back();
}

// What the crash path writes to give the keyboard back: from the moment
// each thing may have been sent until it is undone.
void terminal_keyboard::arm_exit_text() {
  std::string text;
  if (protocol_armed_) text += protocol_pop;
  if (meta_set_) text += meta_escape_back;
  crash_restore::set_keyboard_exit_text(text);
}

void terminal_keyboard::take_meta() {
  if (meta_set_ || !meta_wanted_ || protocol_closed_) return;
  meta_set_ = true;
  arm_exit_text();
  io_.write_all(meta_escape_on);
}

void terminal_keyboard::give_meta_back() {
  if (!meta_set_) return;
  io_.write_all(meta_escape_back);
  meta_set_ = false;
  arm_exit_text();
}

void terminal_keyboard::start(std::function<void()> on_key, std::function<void()> on_gone) {
  set_on_key(std::move(on_key));
  on_gone_ = std::move(on_gone);
  if (!io_.has_input() || wake_read_ < 0) {
    input_ended();
    return;
  }
  input_is_terminal_ = ::isatty(io_.input_fd()) == 1;
  // The reader starts before the queries go out, so that no answer comes
  // back to a terminal that nobody reads. Without it the program cannot run.
  std::scoped_lock hold(protocol_mutex_);
  std::string why;
  if (!start_thread(thread_, "qv-keys", [this] { run(); }, &why)) {
    throw start_failure(no_thread_text("the keyboard's thread", why));
  }
  if (io_.has_output() && input_is_terminal_) {
    meta_wanted_ = true;
    take_meta();
    querying_ = true;
    query_deadline_ = steady_clock::now() + query_time;
    colours_asked_ = io_.ask_colours();
    std::string query(protocol_query);
    if (colours_asked_) query += direct_colour_query;
    query += attributes_query;
    answers_asked_ = steady_clock::now();
    answers_outstanding_ = io_.write_all(query);
  }
}

void terminal_keyboard::push_protocol() {
  std::scoped_lock hold(protocol_mutex_);
  if (!speaks_protocol_ || protocol_pushed_ || protocol_suspended_ || protocol_closed_) return;
  // The crash path pops it too, from the moment it may have been pushed.
  protocol_armed_ = true;
  arm_exit_text();
  protocol_pushed_ = io_.write_all(protocol_push);
}

void terminal_keyboard::pop_protocol() {
  std::scoped_lock hold(protocol_mutex_);
  if (!protocol_pushed_) return;
  io_.write_all(protocol_pop);
  protocol_pushed_ = false;
  protocol_armed_ = false;
  arm_exit_text();
}

// A stop may come while the terminal still answers the query: the answer
// that would push the protocol then waits for the resume.
void terminal_keyboard::suspend() {
  {
    std::scoped_lock hold(protocol_mutex_);
    protocol_suspended_ = true;
    give_meta_back();
  }
  pop_protocol();
}

void terminal_keyboard::resume() {
  {
    std::scoped_lock hold(protocol_mutex_);
    protocol_suspended_ = false;
    // Taken again from the setting the terminal has now.
    take_meta();
    // The stop's time is not the terminal's.
    if (querying_) query_deadline_ = steady_clock::now() + query_time;
    if (answers_outstanding_) answers_asked_ = steady_clock::now();
  }
  if (wake_write_ >= 0) {
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
  }
  push_protocol();
}

void terminal_keyboard::take_replies(const std::vector<terminal_reply>& replies) {
  for (const terminal_reply& reply : replies) {
    if (reply.what == terminal_reply::kind::pen) {
      // Taken whenever it comes: a late switch costs one repaint.
      if (colours_asked_ && direct_colour_kept(reply.value)) {
        colours_asked_ = false;
        if (on_direct_colour_) on_direct_colour_();
      }
      continue;
    }
    bool push = false;
    {
      std::scoped_lock hold(protocol_mutex_);
      if (reply.what == terminal_reply::kind::device_attributes && answers_outstanding_) {
        answers_outstanding_ = false;
        answers_settled_.notify_all();
      }
      // Answers that come after the query's time are a plain terminal's late news.
      if (!querying_) continue;
      if (reply.what == terminal_reply::kind::keyboard_flags) {
        speaks_protocol_ = true;
      } else if (reply.what == terminal_reply::kind::device_attributes) {
        querying_ = false;
        push = speaks_protocol_;
      }
    }
    if (push) push_protocol();
  }
}

void terminal_keyboard::handle(const decoded_input& input) {
  events_.clear();
  for (const key_event& event : input.keys) stand_ins_.filter(event, events_);
  deliver_all(events_);
  take_replies(input.replies);
}

// Reads what has arrived; false once the input has ended.
bool terminal_keyboard::read_input() {
  const ssize_t n = ::read(io_.input_fd(), bytes_.data(), bytes_.size());
  if (n > 0) {
    const std::span<const char> read(bytes_.data(), static_cast<std::size_t>(n));
    if (!charset_known_ && std::any_of(read.begin(), read.end(), [](char c) { return (c & 0x80) != 0; })) {
      // The first byte beyond ASCII: now the terminal's set is needed.
      charset_known_ = true;
      if (const terminal_charset& set = io_.charset(); !set.utf8()) {
        std::array<std::uint8_t, 128> codes{};
        for (int byte = 0x80; byte < 0x100; ++byte) {
          codes[static_cast<std::size_t>(byte - 0x80)] = set.typed(static_cast<std::uint8_t>(byte)).value_or(0);
        }
        decoder_.use_single_byte_set(codes);
      }
    }
    decoded_.clear();
    decoder_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), static_cast<std::size_t>(n)),
                  decoded_);
    handle(decoded_);
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

void terminal_keyboard::run() {
  steady_clock::time_point last_byte = steady_clock::now();
  for (;;) {
    int timeout = -1;
    const auto wait_until = [&timeout](steady_clock::time_point deadline) {
      const int left = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count()));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    };
    if (decoder_.pending()) wait_until(last_byte + key_decoder::escape_timeout);
    {
      std::scoped_lock hold(protocol_mutex_);
      // Stopped, the query waits: its time starts again with the resume.
      // Past its time, what is already waiting to be read is read first: a
      // thread that a busy machine held back still takes an answer that came in time.
      if (querying_ && !protocol_suspended_) wait_until(query_deadline_);
    }
    pollfd watched[2] = {{io_.input_fd(), POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) break;
    if ((watched[1].revents & POLLIN) != 0) {
      // Woken to stop, or to look at the time again (a resume); emptied
      // before stopping_ is read, so a stop's byte is never lost unseen.
      char drained[16];
      while (::read(wake_read_, drained, sizeof drained) > 0) {
      }
      std::scoped_lock interrupts_off(interrupts());
      if (stopping_) return;
    }
    bool alive = true;
    if ((watched[0].revents & POLLIN) != 0) {
      alive = read_input();
      last_byte = steady_clock::now();
    } else if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      alive = false;
    } else if (ready == 0 && decoder_.pending() &&
               steady_clock::now() >= last_byte + key_decoder::escape_timeout) {
      // An ESC left waiting stands alone, whatever comes after it.
      decoded_.clear();
      decoder_.expire(decoded_);
      handle(decoded_);
    }
    if (!alive) break;
    if (ready == 0) {
      std::scoped_lock hold(protocol_mutex_);
      // Nothing within the time: a plain terminal.
      if (querying_ && !protocol_suspended_ && steady_clock::now() >= query_deadline_) querying_ = false;
    }
  }
  decoded_.clear();
  if (decoder_.pending()) decoder_.expire(decoded_);
  handle(decoded_);
  {
    // Nothing more will be read: the end waits for no answer.
    std::scoped_lock hold(protocol_mutex_);
    answers_outstanding_ = false;
    answers_settled_.notify_all();
  }
  // The terminal has gone: the program is asked to end before any wait for a
  // key learns that none will come.
  if (input_is_terminal_ && on_gone_) on_gone_();
  input_ended();
}

}  // namespace quintaravel::platform::host
