/*
 * Decides between the user's terminal and a window by weighing the request, the standard streams,
 * the controlling terminal and the display variables. In choose_console each early return hands
 * back the default choice, the terminal, so only a window choice goes on to have its origin and
 * redirection worked out. Nothing is cached: every call asks the system and the environment again.
 */
#include "platform/host/console_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace quintaravel::platform::host {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The controlling terminal, where the program is in its foreground.
bool foreground_terminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // On failure tcgetpgrp gives -1, which no process group has, so the answer is then false.
  const bool foreground = ::tcgetpgrp(fd) == ::getpgrp();
  ::close(fd);
  return foreground;
}

}  // namespace

bool dumb_terminal(const char* term) {
  return term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
}

bool screen_terminal(int fd) { return ::isatty(fd) == 1 && !dumb_terminal(std::getenv("TERM")); }

bool redirected_to_file_or_pipe(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode));
}

bool started_from_terminal() { return ::isatty(1) == 1 || ::isatty(2) == 1 || foreground_terminal(); }

console_choice choose_console(console_request request) {
  console_choice choice;
  switch (request) {
    case console_request::terminal: return choice;
    case console_request::window: choice.window = true; break;
    case console_request::automatic:
      if (::isatty(1) == 1 || foreground_terminal()) return choice;
      if (!set("WAYLAND_DISPLAY") && !set("DISPLAY")) return choice;
      if (redirected_to_file_or_pipe(0)) return choice;
      choice.window = true;
      break;
  }
  choice.from_desktop = !started_from_terminal();
  // Needs from_desktop settled first; an automatic window never keeps a redirection.
  choice.keep_redirection = request == console_request::window && !choice.from_desktop;
  return choice;
}

}  // namespace quintaravel::platform::host
