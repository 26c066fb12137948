#pragma once
// The user's terminal as descriptors: which ones, their size, and writes that
// never interleave (the screen and the keyboard's queries share the output).

#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/host/console_choice.h"
#include "platform/host/terminal/colour_depth.h"
#include "platform/host/terminal/terminal_charset.h"

namespace quintaravel::platform::host {

struct terminal_descriptors {
  int output_fd = -1;  // the screen; -1 for none
  int input_fd = -1;   // the keys; -1 for none
  colour_choice colours;
  int owned_fd = -1;   // opened for the terminal and closed with it
  // What it types and shows beyond ASCII: the locale's set, or UTF-8.
  bool charset_from_locale = false;
};

// The screen is standard output when it is a terminal, else /dev/tty when it
// opens; none on a dumb terminal. The keys come from standard input when it is
// a terminal, else from /dev/tty. Colours from COLORTERM and terminfo, the
// character set from the locale.
terminal_descriptors user_terminal();

// Whether the program writes its lines to the keys' terminal itself: standard
// output is that terminal, and a dumb one.
bool lines_on_terminal(int input_fd);

struct terminal_size {
  int rows = 0;
  int columns = 0;
};

class terminal_io {
 public:
  explicit terminal_io(terminal_descriptors descriptors) : descriptors_(descriptors) {}
  ~terminal_io();
  terminal_io(const terminal_io&) = delete;
  terminal_io& operator=(const terminal_io&) = delete;

  int output_fd() const { return descriptors_.output_fd; }
  int input_fd() const { return descriptors_.input_fd; }
  colour_mode colours() const { return descriptors_.colours.mode; }
  // Whether to ask the terminal at start if it takes 24-bit colour.
  bool ask_colours() const { return descriptors_.colours.ask; }
  // The terminal's set, looked up on first use.
  const terminal_charset& charset() const {
    return descriptors_.charset_from_locale ? locale_charset_.get() : utf8_;
  }
  bool has_output() const { return descriptors_.output_fd >= 0; }
  bool has_input() const { return descriptors_.input_fd >= 0; }

  // Every byte, or false (and nothing more is written) once the terminal takes
  // no more or a restore has begun (crash_restore).
  bool write_all(std::string_view bytes);
  bool broken() const;
  // The window size, when the terminal tells it.
  std::optional<terminal_size> size() const;

 private:
  terminal_descriptors descriptors_;
  terminal_charset utf8_;
  lazy_charset locale_charset_;
  mutable std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace quintaravel::platform::host
