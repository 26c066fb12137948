#pragma once
// Which console a start gets: the user's terminal, or a window of our own.

namespace quintaravel::platform::host {

enum class console_request {
  automatic,  // a window where there is no terminal, a display and no input of its own
  window,     // --window
  terminal,   // --terminal: never a window
};

// Whether this start opens the window: asked for, or a start with no
// terminal (neither standard output nor /dev/tty is one), a display
// (WAYLAND_DISPLAY or DISPLAY) and no input of its own (standard input is
// neither a regular file nor a pipe, as a desktop's /dev/null is not).
bool window_wanted(console_request request);

// Whether TERM names a terminal that cannot place its cursor: unset, empty or "dumb".
bool dumb_terminal(const char* term);
// A terminal the screen can be drawn on: a terminal, and TERM not a dumb one.
bool screen_terminal(int fd);

// Whether a standard stream is redirected to a regular file or a pipe, which
// keeps its redirection even where the window is the console.
bool redirected_to_file_or_pipe(int fd);

}  // namespace quintaravel::platform::host
