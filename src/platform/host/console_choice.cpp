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

bool controlling_terminal() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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

bool window_wanted(console_request request) {
  switch (request) {
    case console_request::window: return true;
    case console_request::terminal: return false;
    case console_request::automatic: break;
  }
  if (::isatty(1) == 1 || controlling_terminal()) return false;
  if (!set("WAYLAND_DISPLAY") && !set("DISPLAY")) return false;
  return !redirected_to_file_or_pipe(0);
}

}  // namespace quintaravel::platform::host
