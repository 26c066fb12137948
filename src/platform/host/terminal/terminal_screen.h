#pragma once
// The text memory shown in the user's terminal by a thread of its own. The
// program's thread hands it copies of the display (once a frame while the
// program runs, at once before it waits); the thread draws each at most 60
// times a second, blinks while the program waits and repaints on a resize.
// All drawing happens on this thread, so other threads only ask.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/display.h"
#include "platform/host/terminal/presenter.h"
#include "platform/host/terminal/terminal_io.h"

namespace quintaravel::platform::host {

class terminal_screen {
 public:
  static constexpr std::chrono::milliseconds blink_phase{250};
  static constexpr std::chrono::microseconds frame_interval{16'667};

  // Draws nothing, and starts no thread, without a terminal to draw on.
  explicit terminal_screen(terminal_io& io);
  ~terminal_screen();
  terminal_screen(const terminal_screen&) = delete;
  terminal_screen& operator=(const terminal_screen&) = delete;

  bool shown() const { return running_; }

  // The program's thread: a copy of the display to show. at_once: the program
  // is about to wait, so it is drawn now rather than on the frame schedule.
  void publish(display& source, bool at_once);
  // The last frame, with blinking text shown, then the cursor shown at the
  // display's cursor and colours reset. Nothing is drawn after it.
  void finish(display& source);

  // Other host threads.
  void resized();
  // Hands the terminal back for a stop (cursor, colours) and draws nothing until resume.
  void suspend();
  void resume();

  // Frames drawn so far (for tests and figures).
  long frames() const;

 private:
  enum class request { none, suspend, finish };

  void run();
  void draw_locked(std::unique_lock<std::mutex>& hold, bool blink_text);
  // What gives the terminal back from what the frames did to it, for the end,
  // a stop and a crash alike: nothing before a frame was drawn.
  std::string hand_back_text() const;
  void hand_back();
  bool blink_text_now() const;

  terminal_io& io_;
  bool running_ = false;
  presenter presenter_;
  std::chrono::steady_clock::time_point epoch_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable acknowledged_;
  screen_image incoming_;       // the latest copy from the program, under mutex_
  bool incoming_fresh_ = false;
  bool at_once_ = false;
  bool resized_ = false;
  bool suspended_ = false;
  bool stopping_ = false;
  bool finished_ = false;  // handed back for good
  request request_ = request::none;
  long frames_ = 0;

  // The drawing thread's own.
  screen_image current_;
  bool drawn_ = false;  // a frame was sent since the terminal was last handed back
  std::chrono::steady_clock::time_point last_frame_;
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
