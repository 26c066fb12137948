#include "platform/host/terminal/raw_mode.h"

#include "platform/host/signals.h"

namespace quintaravel::platform::host {

raw_mode::raw_mode(int fd, bool exact_output) : fd_(fd), exact_output_(exact_output) {
  if (fd_ >= 0 && ::tcgetattr(fd_, &saved_) == 0) {
    taken_ = true;
    // Armed before the modes change.
    crash_restore::set_modes(fd_, saved_);
    active_ = take();
  }
}

raw_mode::~raw_mode() { finish(); }

bool raw_mode::active() const {
  std::scoped_lock hold(mutex_);
  return active_;
}

bool raw_mode::take() {
  termios raw = saved_;
  // No echo, no line editing, no signals or flow control from keys: every
  // key, Ctrl+C, Ctrl+S, Ctrl+Q and Ctrl+Z too, arrives as a byte. Output
  // processing stays as it was, but where the program writes its lines
  // there: they end in CR LF already, and the terminal's own CR before LF
  // would make it CR CR LF.
  if (exact_output_) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return ::tcsetattr(fd_, TCSANOW, &raw) == 0;
}

void raw_mode::suspend() {
  std::scoped_lock hold(mutex_);
  if (!active_) return;
  ::tcsetattr(fd_, TCSADRAIN, &saved_);
  active_ = false;
}

void raw_mode::resume() {
  std::scoped_lock hold(mutex_);
  if (!taken_ || active_ || finished_ || crash_restore::restoring()) return;
  // The user may have changed the modes while we were stopped: those are the ones to give back.
  termios now{};
  if (::tcgetattr(fd_, &now) == 0) {
    saved_ = now;
    crash_restore::set_modes(fd_, saved_);
  }
  active_ = take();
}

void raw_mode::finish() {
  std::scoped_lock hold(mutex_);
  if (finished_) return;
  finished_ = true;
  if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  active_ = false;
  if (taken_) crash_restore::set_modes(-1, saved_);
}

}  // namespace quintaravel::platform::host
