#pragma once
// Which console a start gets: the user's terminal, or a window of our own.

namespace quintaravel::platform::host {

enum class console_request {
  automatic,  // a window where there is no terminal, a display and no input of its own
  window,     // --window
  terminal,   // --terminal: never a window
};

struct console_choice {
  bool window = false;
  // Started by the desktop (a menu, a launcher), not from the user's terminal:
  // whatever the session did with the standard streams (a log file, a pipe,
  // /dev/null, a socket), the window is the console for all of them, and a
  // window that cannot open says so in the desktop's message box.
  bool from_desktop = false;
  // --window from a terminal: a stream that is a regular file or a pipe keeps
  // its redirection (quintaravel --window > picks.txt).
  bool keep_redirection = false;
};

// A start with no terminal is one where neither standard output nor the
// controlling terminal (in whose foreground the program runs) is one; a window
// then opens where there is a display (WAYLAND_DISPLAY or DISPLAY) and no
// input of its own (standard input is neither a regular file nor a pipe, as a
// desktop's /dev/null is not).
console_choice choose_console(console_request request);

// Whether the user's terminal started the program: standard output or error
// is a terminal, or the program runs in the foreground of its controlling
// terminal. A session started from a text console (startx) leaves every
// program of the desktop that terminal as its controlling one, but never in
// its foreground.
bool started_from_terminal();

// Whether TERM names a terminal that cannot place its cursor: unset, empty or "dumb".
bool dumb_terminal(const char* term);
// A terminal the screen can be drawn on: a terminal, and TERM not a dumb one.
bool screen_terminal(int fd);

// Whether a standard stream is redirected to a regular file or a pipe.
bool redirected_to_file_or_pipe(int fd);

}  // namespace quintaravel::platform::host
