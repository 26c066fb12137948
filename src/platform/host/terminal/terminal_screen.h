#pragma once
// The text memory shown in the user's terminal by a thread of its own, on the
// consoles' shared schedule: at most 60 frames a second, at once before the
// program waits, blinking while it waits; a resize repaints. Other threads
// only ask, with one exception: a frame the program hands over while the
// drawing thread has nothing else to do is drawn by the program's thread
// itself, if it is due and the terminal takes the bytes without waiting, so
// that a running program costs one wake-up a frame and not two.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/display.h"
#include "platform/host/console_screen.h"
#include "platform/host/screen_timing.h"
#include "platform/host/terminal/presenter.h"
#include "platform/host/terminal/terminal_io.h"

namespace quintaravel::platform::host {

class terminal_screen final : public console_screen {
 public:
  static constexpr std::chrono::microseconds frame_interval{16'667};

  // Draws nothing, and starts no thread, without a terminal to draw on.
  explicit terminal_screen(terminal_io& io);
  ~terminal_screen() override;
  terminal_screen(const terminal_screen&) = delete;
  terminal_screen& operator=(const terminal_screen&) = delete;

  bool shown() const override { return running_; }

  // The program's thread.
  void publish(display& source, bool at_once) override;
  // The last frame, with blinking text shown, then the cursor shown at the
  // display's cursor and colours reset. Nothing is drawn after it.
  void finish(display& source);

  // Other host threads.
  void resized();
  // The terminal said it takes another colour depth: what is shown is repainted in it.
  void set_colours(colour_mode colours);
  // Hands the terminal back for a stop (cursor, colours) and draws nothing until resume.
  void suspend();
  void resume();

  // Frames drawn so far (for tests and figures).
  long frames() const;

 private:
  enum class request { none, suspend, finish };

  void run();
  // The program's thread, with the lock held, as it hands over a frame:
  // draws it here when nothing else needs the drawing thread; false otherwise.
  bool draw_here(std::unique_lock<std::mutex>& hold);
  // text_shown: blinking text shows whatever the phase.
  void draw_locked(std::unique_lock<std::mutex>& hold, bool text_shown = false);
  // What gives the terminal back from what the frames did to it, for the end,
  // a stop and a crash alike: nothing before a frame was drawn.
  std::string hand_back_text() const;
  void hand_back();
  // Without a drawing thread: the caller draws what is fresh (none), or the
  // last frame and the hand-back for a stop or the end.
  void draw_by_caller(request what);

  terminal_io& io_;
  bool running_ = false;
  bool threadless_ = false;  // no drawing thread could start
  presenter presenter_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable acknowledged_;
  screen_mailbox incoming_;
  bool resized_ = false;
  std::optional<colour_mode> new_colours_;
  bool suspended_ = false;
  bool stopping_ = false;
  bool finished_ = false;  // handed back for good
  request request_ = request::none;
  long frames_ = 0;
  // A frame is being drawn, outside the lock: what follows is the drawing
  // thread's, or the program's thread's while it draws one.
  bool drawing_ = false;
  std::condition_variable frame_done_;

  // Whoever draws owns these.
  screen_image current_;
  bool drawn_ = false;  // a frame was sent since the terminal was last handed back
  screen_schedule schedule_;
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
