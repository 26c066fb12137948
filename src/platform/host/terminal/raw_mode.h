#pragma once
// The one place that takes the terminal's modes and gives them back exactly:
// at the end, on a crash (through the crash handler), and around a stop.

#include <termios.h>

#include <mutex>

namespace quintaravel::platform::host {

class raw_mode {
 public:
  // Raw input on the descriptor when it is a terminal; nothing otherwise.
  // exact_output: the program's own output goes to this terminal as lines
  // with their CR LF (a dumb terminal), and takes no output processing.
  explicit raw_mode(int fd, bool exact_output = false);
  ~raw_mode();
  raw_mode(const raw_mode&) = delete;
  raw_mode& operator=(const raw_mode&) = delete;

  bool active() const;
  // The modes found at start, for a stop (SIGTSTP).
  void suspend();
  // Raw again after the stop, from the modes the terminal has then.
  void resume();
  // The modes found at start, for good: a resume after it takes nothing.
  void finish();

 private:
  bool take();

  int fd_ = -1;
  bool exact_output_ = false;
  mutable std::mutex mutex_;  // a stop's thread and the end's may meet
  bool taken_ = false;  // the terminal's modes were read and are ours to give back
  bool active_ = false;
  bool finished_ = false;
  termios saved_{};
};

}  // namespace quintaravel::platform::host
