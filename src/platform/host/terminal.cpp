/*
 * Shows a text display on a terminal and reads keys from it. presenter compares the display's
 * cells with a shadow of what was last sent and emits the differences as escape sequences;
 * terminal owns raw mode, size and frame timing, and writes those bytes. terminal_keyboard pumps
 * input through the decoder, offers the events to the hook and buffers the keystrokes it passes
 * on. File-scope state mirrors what a signal handler needs to restore the terminal, and belongs to
 * one terminal object at a time. The presented_display methods pair each change with a call to
 * frame_due.
 */
#include "platform/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/host/cp437.h"

namespace quintaravel::platform::host {

namespace {

using std::chrono::steady_clock;

struct rgb {
  std::uint8_t red, green, blue;
};

constexpr std::array<rgb, 16> vga_palette = {{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};

// The PC orders red and blue the other way round from ANSI.
constexpr std::array<int, 8> ansi_of_pc = {0, 4, 2, 6, 1, 5, 3, 7};

// A blank cell shows no foreground, so any pen will do for it.
constexpr std::uint8_t any_foreground = 0x10;
// shown gives foregrounds 0 to 15 or any_foreground, so a shadow cell with this value differs from
// every wanted cell and gets drawn.
constexpr std::uint8_t never_shown = 0xFF;

void append_number(std::string& out, int value) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Appends the parameters alone, so set_pen can join two colours in one sequence. With 16 colours,
// attribute 1Fh gives 97 for the foreground (15 & 7 is 7, base 90) and 44 for the background (1
// maps to 4, base 40).
void append_colour(std::string& out, colour_mode colours, bool foreground, int colour) {
  if (colours == colour_mode::truecolor) {
    const rgb& c = vga_palette[static_cast<std::size_t>(colour)];
    out += foreground ? "38;2;" : "48;2;";
    append_number(out, c.red);
    out += ';';
    append_number(out, c.green);
    out += ';';
    append_number(out, c.blue);
    return;
  }
  const int ansi = ansi_of_pc[static_cast<std::size_t>(colour & 7)];
  const int base = colour >= 8 ? (foreground ? 90 : 100) : (foreground ? 30 : 40);
  append_number(out, base + ansi);
}

bool cursor_visible(std::uint16_t shape) { return (shape & 0x2000) == 0; }

// ---- What a fatal signal needs, kept where a handler may reach it.

struct exit_text {
  char bytes[64];
  std::size_t length;
};

// The state below is process-wide. The terminal that finds this false claims it until its
// destructor runs; another one alive meanwhile works without handlers.
std::atomic<bool> signals_claimed{false};
std::atomic<int> screen_fd_for_signal{-1};
std::atomic<int> modes_fd_for_signal{-1};
// Not atomic, so it is filled before modes_fd_for_signal gets a descriptor; the handler reads it
// only when that descriptor is not negative.
termios modes_for_signal{};
// Two copies, so the handler always reads a whole one while the other is rewritten.
exit_text exit_texts[2] = {};
std::atomic<int> current_exit_text{0};
std::atomic<int> wake_fd_for_signal{-1};
std::atomic<bool> resized{false};

// A handler that had to take a lock could hang on one held by the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Runs inside a handler, so it calls write alone and neither allocates nor locks. A partial write
// goes on from where it stopped.
void write_for_signal(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

void restore_and_die(int signal_number) {
  const int saved_errno = errno;
  const int screen = screen_fd_for_signal.load();
  // A descriptor of -1 means there is nothing to restore, so that step is skipped.
  if (screen >= 0) {
    const exit_text& text = exit_texts[current_exit_text.load()];
    write_for_signal(screen, text.bytes, text.length);
  }
  const int modes = modes_fd_for_signal.load();
  if (modes >= 0) ::tcsetattr(modes, TCSANOW, &modes_for_signal);
  // SA_RESETHAND has put the default action back; it takes effect on return.
  ::raise(signal_number);
  errno = saved_errno;
}

// Only notes the change; the size itself is read later, outside the handler. The byte in the pipe
// ends the poll in wait even when the signal lands just before poll starts. A full pipe is already
// readable, so a failed write loses nothing.
void note_resize(int) {
  const int saved_errno = errno;
  resized.store(true);
  const int wake = wake_fd_for_signal.load();
  if (wake >= 0) {
    const char byte = 0;
    (void)!::write(wake, &byte, 1);
  }
  errno = saved_errno;
}

// SIGINT is among them only while nobody else has it: in raw mode it comes from
// kill alone, and whoever installs a handler for it later simply replaces ours.
constexpr std::array<int, 9> handled_signals = {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGSEGV,
                                                SIGABRT, SIGBUS, SIGFPE, SIGWINCH};
std::array<struct sigaction, handled_signals.size()> previous_actions{};
std::array<bool, handled_signals.size()> installed{};

void install_signal_handlers() {
  sigset_t fatal;
  sigemptyset(&fatal);
  // The fatal signals are all blocked while restore_and_die runs, so a SIGTERM arriving during a
  // SIGHUP cannot cut into the exit text.
  for (const int number : handled_signals) {
    if (number != SIGWINCH) sigaddset(&fatal, number);
  }
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    const int number = handled_signals[i];
    installed[i] = false;
    if (::sigaction(number, nullptr, &previous_actions[i]) != 0) continue;
    // Ignored or handled by someone else: theirs stays.
    if ((previous_actions[i].sa_flags & SA_SIGINFO) != 0 || previous_actions[i].sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_flags = SA_RESTART;
    if (number == SIGWINCH) {
      action.sa_handler = note_resize;
      sigemptyset(&action.sa_mask);
    } else {
      action.sa_handler = restore_and_die;
      action.sa_flags |= SA_RESETHAND;
      action.sa_mask = fatal;
    }
    installed[i] = ::sigaction(number, &action, nullptr) == 0;
  }
}

void remove_signal_handlers() {
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    if (!installed[i]) continue;
    installed[i] = false;
    struct sigaction current {};
    if (::sigaction(handled_signals[i], nullptr, &current) != 0) continue;
    // A handler that someone installed after ours stays; putting the previous action back would
    // remove theirs.
    const bool ours = (current.sa_flags & SA_SIGINFO) == 0 &&
                      (current.sa_handler == restore_and_die || current.sa_handler == note_resize);
    if (ours) ::sigaction(handled_signals[i], &previous_actions[i], nullptr);
  }
}

}  // namespace

colour_mode colour_mode_for(const char* colorterm) {
  if (colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)) {
    return colour_mode::truecolor;
  }
  return colour_mode::ansi16;
}

// ---- presenter

presenter::presenter(memory_display& display, colour_mode colours, sink out)
    : display_(display), colours_(colours), out_(std::move(out)) {}

void presenter::resize(int rows, int columns) {
  terminal_rows_ = std::max(rows, 1);
  terminal_columns_ = std::max(columns, 1);
  repaint_ = true;
}

void presenter::repaint() { repaint_ = true; }

// Reduces a cell to what can be seen, so cells that look alike compare equal and are not sent
// again. Attribute 9Eh is foreground 14 on background 1, blinking: in the hidden phase the glyph
// becomes a space and the foreground any_foreground.
presenter::shown_cell presenter::shown(cell value, bool blink_text) {
  shown_cell result{value.character, static_cast<std::uint8_t>(value.attribute & 0x0F),
                    static_cast<std::uint8_t>((value.attribute >> 4) & 0x07)};
  if ((value.attribute & 0x80) != 0 && !blink_text) result.glyph = ' ';
  if (result.glyph == 0) result.glyph = ' ';
  if (result.glyph == ' ') result.foreground = any_foreground;
  return result;
}

// Sends only the colours that differ from the pen's. A blank on blue after white text on blue
// sends nothing, and the pen stays white for the next letter.
void presenter::set_pen(const shown_cell& value) {
  const bool foreground = value.foreground != any_foreground && value.foreground != pen_foreground_;
  const bool background = value.background != pen_background_;
  if (!foreground && !background) return;
  frame_ += "\x1b[";
  if (foreground) {
    append_colour(frame_, colours_, true, value.foreground);
    pen_foreground_ = value.foreground;
  }
  if (background) {
    if (foreground) frame_ += ';';
    append_colour(frame_, colours_, false, value.background);
    pen_background_ = value.background;
  }
  frame_ += 'm';
}

void presenter::move_to(int row, int column) {
  frame_ += "\x1b[";
  append_number(frame_, row + 1);
  frame_ += ';';
  append_number(frame_, column + 1);
  frame_ += 'H';
}

// Collects the frame in frame_ and sends it in one emit. When blink_text flips, blinking cells
// stop matching the shadow and are redrawn like any other change.
void presenter::draw(bool blink_text) {
  if (broken_) return;
  frame_.clear();
  const int rows = display_.rows();
  const int columns = display_.columns();
  if (repaint_ || rows != shadow_rows_ || columns != shadow_columns_) {
    shadow_.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns),
                   shown_cell{0, never_shown, 0});
    shadow_rows_ = rows;
    shadow_columns_ = columns;
    repaint_ = false;
    // Plain colours for the blank first, so what lies beyond the display is blank too.
    frame_ += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
    cursor_shown_ = false;
    cursor_placed_ = false;
    // No colour equals -1, so after the reset the pen counts as unknown and the next colour needed
    // is sent.
    pen_foreground_ = -1;
    pen_background_ = -1;
  }
  // The qualified call: the display's own text_memory may ask for a frame.
  const std::span<cell> memory = display_.memory_display::text_memory();
  // A smaller terminal shows the top left part, but the index keeps the display's own width: with
  // 80 columns shown on 60, row 1 still starts at index 80.
  const int visible_rows = std::min(rows, terminal_rows_);
  const int visible_columns = std::min(columns, terminal_columns_);
  bool blinking = false;
  for (int row = 0; row < visible_rows; ++row) {
    int next_column = -1;  // where the terminal's cursor stands on this row, if known
    for (int column = 0; column < visible_columns; ++column) {
      const std::size_t index = static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                                static_cast<std::size_t>(column);
      const cell value = memory[index];
      // Noted before unchanged cells are skipped, so a blinking cell that needs no drawing now
      // still makes wait wake for the next phase.
      if ((value.attribute & 0x80) != 0) blinking = true;
      const shown_cell wanted = shown(value, blink_text);
      if (wanted == shadow_[index]) continue;
      // Hidden once, ahead of the first changed cell, so the cursor is not seen running over the
      // screen; it is shown again after the loop.
      if (cursor_shown_) {
        frame_ += "\x1b[?25l";
        cursor_shown_ = false;
      }
      cursor_placed_ = false;
      // Each character moves the terminal's cursor on by one, so changes in columns 5, 6 and 7
      // need a single move.
      if (next_column != column) move_to(row, column);
      set_pen(wanted);
      if (wanted.glyph >= 0x20 && wanted.glyph < 0x7F) {
        frame_ += static_cast<char>(wanted.glyph);
      } else {
        append_utf8(frame_, cp437_to_unicode(wanted.glyph));
      }
      shadow_[index] = wanted;
      // After the last column the terminal holds a pending wrap; position anew.
      next_column = column + 1 < terminal_columns_ ? column + 1 : -1;
    }
  }
  blinking_ = blinking;

  const cursor_position at = display_.cursor();
  if (cursor_visible(display_.cursor_shape())) {
    if (!cursor_placed_ || !(at == cursor_at_)) {
      move_to(at.row, at.column);
      cursor_at_ = at;
      cursor_placed_ = true;
    }
    if (!cursor_shown_) {
      frame_ += "\x1b[?25h";
      cursor_shown_ = true;
    }
  } else if (cursor_shown_) {
    frame_ += "\x1b[?25l";
    cursor_shown_ = false;
  }
  started_ = true;
  emit(frame_);
}

std::string presenter::exit_sequence() const {
  std::string text;
  const cursor_position at = display_.cursor();
  text += "\x1b[";
  append_number(text, at.row + 1);
  text += ';';
  append_number(text, at.column + 1);
  text += "H\x1b[0m\x1b[?25h";
  return text;
}

// Blinking text is drawn in its visible phase, so none is missing from the screen left behind. The
// exit sequence resets the colours and shows the cursor, and the fields are set to match.
void presenter::finish() {
  draw(true);
  if (broken_) return;
  emit(exit_sequence());
  pen_foreground_ = -1;
  pen_background_ = -1;
  cursor_shown_ = true;
  cursor_at_ = display_.cursor();
  cursor_placed_ = true;
}

void presenter::emit(std::string_view bytes) {
  if (bytes.empty() || broken_) return;
  // After a failed write, draw and emit return at once instead of trying a dead terminal again.
  if (!out_(bytes)) broken_ = true;
}

// ---- terminal

terminal_options user_terminal_options() {
  terminal_options options;
  options.colours = colour_mode_for(std::getenv("COLORTERM"));
  // Output and input share one descriptor when both are redirected, and owned_fd tells the
  // terminal's destructor to close it.
  const auto controlling_terminal = [&options] {
    if (options.owned_fd < 0) options.owned_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return options.owned_fd;
  };
  options.output_fd = ::isatty(1) == 1 ? 1 : controlling_terminal();
  options.input_fd = ::isatty(0) == 1 ? 0 : controlling_terminal();
  return options;
}

terminal::terminal(memory_display& display, terminal_options options)
    : display_(display), options_(options), output_fd_(options.output_fd), input_fd_(options.input_fd) {
  epoch_ = steady_clock::now();
  // One interval back, so the first draw_if_due need not wait.
  last_frame_ = epoch_ - frame_interval;
  if (output_fd_ >= 0) {
    presenter_.emplace(display_, options.colours, [this](std::string_view bytes) { return write_all(bytes); });
  }
  termios modes{};
  const bool input_is_terminal = input_fd_ >= 0 && ::tcgetattr(input_fd_, &modes) == 0;
  // The exchange tests and claims in one step, so two terminals cannot both take the signal state.
  if ((output_fd_ >= 0 || input_is_terminal) && !signals_claimed.exchange(true)) {
    owns_signals_ = true;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wake_read_ = pipe_fds[0];
      wake_fd_for_signal.store(pipe_fds[1]);
    }
    resized.store(false);
    // With no text yet, a signal before the first frame writes nothing to the screen. This and the
    // descriptors are set before the handlers go in, since the handlers read them.
    exit_texts[0].length = 0;
    current_exit_text.store(0);
    screen_fd_for_signal.store(output_fd_);
    install_signal_handlers();
  }
  // Read after the handlers are in place: a resize from here on sets resized and is picked up by
  // the next draw.
  if (output_fd_ >= 0) update_size();
  if (input_is_terminal) {
    saved_modes_ = modes;
    termios raw = modes;
    // No echo, no line editing, no signals or flow control from keys: every
    // key, Ctrl+C, Ctrl+S, Ctrl+Q and Ctrl+Z too, arrives as a byte. Output
    // processing stays as it was.
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // The old modes are published before raw mode starts, so a signal in between can already
    // restore them. If raw mode fails, the descriptor is withdrawn again.
    if (owns_signals_) {
      modes_for_signal = saved_modes_;
      modes_fd_for_signal.store(input_fd_);
    }
    raw_ = ::tcsetattr(input_fd_, TCSANOW, &raw) == 0;
    if (!raw_ && owns_signals_) modes_fd_for_signal.store(-1);
  }
}

terminal::~terminal() {
  if (has_screen()) {
    if (owns_signals_ && resized.exchange(false)) update_size();
    presenter_->finish();
    publish_exit_sequence();
  }
  // Uses the descriptor from the options, because read_available sets input_fd_ to -1 when input
  // ends. TCSADRAIN lets pending output go out before the modes change.
  if (raw_) ::tcsetattr(options_.input_fd, TCSADRAIN, &saved_modes_);
  if (owns_signals_) {
    // The handlers come off before the pipe is closed, so note_resize cannot write to a closed or
    // reused descriptor.
    remove_signal_handlers();
    modes_fd_for_signal.store(-1);
    screen_fd_for_signal.store(-1);
    const int wake_write = wake_fd_for_signal.exchange(-1);
    if (wake_write >= 0) ::close(wake_write);
    if (wake_read_ >= 0) ::close(wake_read_);
    signals_claimed.store(false);
  }
  if (options_.owned_fd >= 0) ::close(options_.owned_fd);
}

void terminal::update_size() {
  winsize size{};
  if (::ioctl(output_fd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    presenter_->resize(size.ws_row, size.ws_col);
  } else {
    // A terminal that does not tell is taken to fit the display.
    presenter_->resize(display_.rows(), display_.columns());
  }
}

// Fills the copy the handler is not using and only then switches the index, so a signal at any
// moment finds a complete text. Nothing is published before the first frame, as the screen has not
// been touched.
void terminal::publish_exit_sequence() {
  if (!owns_signals_ || !presenter_->started()) return;
  // CAN first: it ends any escape sequence a frame may have left half-written.
  std::string text = "\x18" + presenter_->exit_sequence();
  const int spare = 1 - current_exit_text.load();
  exit_text& target = exit_texts[spare];
  target.length = std::min(text.size(), sizeof target.bytes);
  std::memcpy(target.bytes, text.data(), target.length);
  current_exit_text.store(spare);
}

// drawing_ turns away a call made from within a draw, which would otherwise clear frame_ while it
// is being built. The guard lowers the flag on every way out, exceptions included.
void terminal::draw_now() {
  if (!has_screen() || drawing_) return;
  drawing_ = true;
  struct done_drawing {
    bool& flag;
    ~done_drawing() { flag = false; }
  } guard{drawing_};
  if (owns_signals_ && resized.exchange(false)) update_size();
  const steady_clock::time_point now = steady_clock::now();
  // Even phases since epoch_ show blinking text and odd ones hide it. wait counts from the same
  // epoch_, so it wakes as the phase turns.
  presenter_->draw(((now - epoch_) / blink_phase) % 2 == 0);
  last_frame_ = now;
  publish_exit_sequence();
}

// A call that comes too soon is dropped, not queued; take draws before it waits for a key, so the
// last change still reaches the screen.
void terminal::draw_if_due() {
  if (!has_screen() || drawing_) return;
  if (steady_clock::now() - last_frame_ >= frame_interval) draw_now();
}

bool terminal::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(output_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking: wait until it takes more.
      pollfd ready{output_fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Takes what is there without waiting. False means the input has ended, but bytes may still hold
// what was read before that, so use them either way. The cap is tested before each read of up to
// 4096 bytes, so one call can pass 65536 by at most 4095.
bool terminal::read_available(std::string& bytes) {
  constexpr std::size_t most_at_once = 1 << 16;
  std::size_t taken = 0;
  while (input_fd_ >= 0 && taken < most_at_once) {
    pollfd ready{input_fd_, POLLIN, 0};
    const int found = ::poll(&ready, 1, 0);
    if (found < 0) {
      if (errno == EINTR) continue;
      input_fd_ = -1;
      break;
    }
    if (found == 0) break;
    // POLLIN is looked at before any hang-up, so bytes still queued when the terminal goes away
    // are read first.
    if ((ready.revents & POLLIN) == 0) {
      input_fd_ = -1;  // hung up or gone, nothing left to read
      break;
    }
    char buffer[4096];
    const ssize_t n = ::read(input_fd_, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      input_fd_ = -1;  // end of file, or the terminal hung up
    }
  }
  return input_fd_ >= 0;
}

// Sleeps until input, a resize, the limit or the next blink phase, whichever is first. It does not
// say which, so the caller has to look again.
void terminal::wait(std::optional<steady_clock::duration> limit) {
  const steady_clock::time_point now = steady_clock::now();
  std::optional<steady_clock::duration> timeout = limit;
  if (has_screen() && presenter_->blinking()) {
    const auto phase = (now - epoch_) / blink_phase;
    const steady_clock::duration to_next = epoch_ + (phase + 1) * blink_phase - now;
    timeout = timeout ? std::min(*timeout, to_next) : to_next;
  }
  // poll takes -1 as no time limit. A limit already past becomes 0, which returns at once, and 0.2
  // ms becomes 1 ms.
  int milliseconds = -1;
  if (timeout) {
    // Rounded up, so the wait never ends just short of the moment and repeats.
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(std::max(*timeout, steady_clock::duration::zero()));
    milliseconds = static_cast<int>(std::min<std::chrono::milliseconds::rep>(rounded.count(), INT_MAX));
  }
  std::array<pollfd, 2> watched{};
  nfds_t count = 0;
  if (input_fd_ >= 0) watched[count++] = {input_fd_, POLLIN, 0};
  if (wake_read_ >= 0) watched[count++] = {wake_read_, POLLIN, 0};
  if (count == 0 && milliseconds < 0) return;  // nothing could end the wait
  // The pipe is emptied here, since a byte left in it would end every later poll at once. Its read
  // end is non-blocking, so the loop stops when nothing is left.
  if (::poll(watched.data(), count, milliseconds) > 0 && wake_read_ >= 0) {
    char drained[64];
    while (::read(wake_read_, drained, sizeof drained) > 0) {
    }
  }
}

// ---- terminal_keyboard

terminal_keyboard::terminal_keyboard(terminal& source, std::recursive_mutex& interrupt_lock)
    : source_(source), interrupt_lock_(interrupt_lock) {}

void terminal_keyboard::set_hook(key_hook* hook) {
  // Waits for an on_key running in another thread, so the old hook is not called after this
  // returns. The lock is recursive, so a hook may replace itself from within on_key.
  std::scoped_lock interrupts_off(interrupt_lock_);
  hook_ = hook;
}

void terminal_keyboard::deliver(const key_event& event) {
  hook_verdict verdict = hook_verdict::pass_on;
  {
    std::scoped_lock interrupts_off(interrupt_lock_);
    if (hook_ != nullptr) verdict = hook_->on_key(event);
  }
  // The lock is already released here: it covers the hook, not buffer_. Events without a keystroke
  // end at the hook, and keystrokes beyond the capacity are dropped.
  if (verdict == hook_verdict::pass_on && event.produces && buffer_.size() < type_ahead_capacity) {
    buffer_.push_back(*event.produces);
  }
}

// Reads, decodes and delivers whatever has arrived, without waiting. peek, take and flush all
// start here, so the hook sees keys only when one of them is called or pump is called directly.
void terminal_keyboard::pump() {
  bytes_.clear();
  events_.clear();
  const bool alive = source_.read_available(bytes_);
  const steady_clock::time_point now = steady_clock::now();
  // An ESC left waiting too long stands alone, whatever comes after it.
  if (decoder_.pending() && now - last_byte_ >= key_decoder::escape_timeout) decoder_.expire(events_);
  if (!bytes_.empty()) {
    decoder_.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()), bytes_.size()), events_);
    last_byte_ = now;
  }
  // No more bytes can come to complete a sequence, so a waiting ESC is settled now.
  if (!alive && decoder_.pending()) decoder_.expire(events_);
  for (const key_event& event : events_) deliver(event);
}

std::optional<keystroke> terminal_keyboard::peek() {
  pump();
  if (buffer_.empty()) return std::nullopt;
  return buffer_.front();
}

// Blocks until a keystroke is buffered. Each round draws before waiting, so the user sees the
// current screen while the program waits for a key.
keystroke terminal_keyboard::take() {
  for (;;) {
    pump();
    if (!buffer_.empty()) {
      const keystroke key = buffer_.front();
      buffer_.pop_front();
      return key;
    }
    // With the input gone no key can ever come, so the caller gets Esc instead of waiting forever.
    if (!source_.has_input()) return {0x1B, 0x01};
    source_.draw_now();
    std::optional<steady_clock::duration> limit;
    // Wakes when a lone ESC times out, so that the next pump can deliver it as a key.
    if (decoder_.pending()) limit = last_byte_ + key_decoder::escape_timeout - steady_clock::now();
    source_.wait(limit);
  }
}

void terminal_keyboard::flush() {
  // Pumping first brings in keys typed but not yet read, so they are thrown away too; the hook
  // still sees them.
  pump();
  buffer_.clear();
}

// ---- presented_display

void presented_display::set_mode(std::uint8_t mode) {
  // The change is made before frame_due, here and in the methods below except text_memory, so a
  // frame drawn by that call already includes it.
  memory_display::set_mode(mode);
  frame_due();
}

std::span<cell> presented_display::text_memory() {
  // The caller writes after this returns; the frame after that shows it.
  frame_due();
  return memory_display::text_memory();
}

void presented_display::set_cursor(cursor_position position) {
  memory_display::set_cursor(position);
  frame_due();
}

void presented_display::set_cursor_shape(std::uint16_t shape) {
  memory_display::set_cursor_shape(shape);
  frame_due();
}

void presented_display::scroll_up(window area, std::uint8_t lines, std::uint8_t fill) {
  memory_display::scroll_up(area, lines, fill);
  frame_due();
}

void presented_display::write_cells(std::uint8_t character, std::uint8_t attribute, std::uint16_t count) {
  memory_display::write_cells(character, attribute, count);
  frame_due();
}

void presented_display::teletype(std::uint8_t character) {
  memory_display::teletype(character);
  frame_due();
}

}  // namespace quintaravel::platform::host
