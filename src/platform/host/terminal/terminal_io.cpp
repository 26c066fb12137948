/*
 * Picks the descriptors for the user's terminal, writes to it and asks its size. The screen and
 * the keys are chosen separately, each falling back to the controlling terminal, and terminal_io
 * closes what was opened for them. A lasting write failure sets broken_, after which write_all()
 * returns false without writing.
 */
#include "platform/host/terminal/terminal_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/host/signals.h"

namespace quintaravel::platform::host {

bool lines_on_terminal(int input_fd) {
  if (input_fd < 0 || ::isatty(1) != 1 || !dumb_terminal(std::getenv("TERM"))) return false;
  struct stat output {}, input {};
  return ::fstat(1, &output) == 0 && ::fstat(input_fd, &input) == 0 && output.st_rdev == input.st_rdev;
}

terminal_descriptors user_terminal() {
  terminal_descriptors descriptors;
  const auto controlling_terminal = [&descriptors] {
    // With both standard streams redirected, the second call finds owned_fd set, so screen and
    // keys share one descriptor.
    if (descriptors.owned_fd < 0) descriptors.owned_fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    return descriptors.owned_fd;
  };
  if (!dumb_terminal(std::getenv("TERM"))) {
    descriptors.output_fd = ::isatty(1) == 1 ? 1 : controlling_terminal();
    if (descriptors.output_fd >= 0) descriptors.colours = user_colours();
  }
  descriptors.input_fd = ::isatty(0) == 1 ? 0 : controlling_terminal();
  descriptors.charset_from_locale = true;
  return descriptors;
}

terminal_io::~terminal_io() {
  if (descriptors_.owned_fd >= 0) ::close(descriptors_.owned_fd);
}

bool terminal_io::broken() const {
  std::scoped_lock hold(mutex_);
  return broken_;
}

bool terminal_io::write_all(std::string_view bytes) {
  // Held for the whole loop, so a text that takes several writes is not split by another thread's.
  std::scoped_lock hold(mutex_);
  if (broken_ || descriptors_.output_fd < 0) return false;
  while (!bytes.empty()) {
    // The terminal is being restored for a process about to die: whatever
    // came now would land after the restore.
    if (!crash_restore::begin_write()) {
      broken_ = true;
      return false;
    }
    // The begin and end calls bracket one write at a time, so the wait for a full terminal below
    // stays outside them.
    const ssize_t n = ::write(descriptors_.output_fd, bytes.data(), bytes.size());
    crash_restore::end_write();
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking: wait until it takes more.
      pollfd ready{descriptors_.output_fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) broken_ = true;
      if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) broken_ = true;
      if (broken_) return false;
    } else {
      broken_ = true;
      return false;
    }
  }
  return true;
}

std::optional<terminal_size> terminal_io::size() const {
  winsize size{};
  // A terminal that reports 0 rows or columns counts as one that does not tell its size.
  if (descriptors_.output_fd >= 0 && ::ioctl(descriptors_.output_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 &&
      size.ws_col > 0) {
    return terminal_size{size.ws_row, size.ws_col};
  }
  return std::nullopt;
}

}  // namespace quintaravel::platform::host
