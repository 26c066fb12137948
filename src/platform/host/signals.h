#pragma once
// Signals on the host. Crashes restore the terminal in the handler itself
// (async-signal-safe: a write and a tcsetattr) and then take their default
// action. Every other signal the program reacts to is blocked in all threads
// and read from a signalfd by a thread of its own, which hands it to the
// program's threads as an ordinary call.

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace quintaravel::platform::host {

// What a crash handler needs to give the terminal back, kept where it may reach it.
// Whatever is sent to the terminal must be undoable from the moment it is sent,
// so each text is armed before what it undoes is written.
namespace crash_restore {
// The modes to put back, on this descriptor; fd -1 forgets them.
void set_modes(int fd, const termios& modes);
// The bytes that hand the screen back (cursor, colours), on the terminal's
// descriptor; at most 120. Empty: nothing of the screen to undo.
void set_exit_text(int fd, std::string_view bytes);
// What gives the keyboard back (its reporting protocol), written after the screen's text.
void set_keyboard_exit_text(std::string_view bytes);
// Restores the terminal now, for a process about to die; async-signal-safe.
// From here on no other thread writes to the terminal (begin_write refuses),
// and what a thread was writing as it began is waited for, briefly.
void restore_now();
bool restoring();

// Around each write of the program's threads to the terminal, one writer at a
// time: false (and no end_write) once a restore has begun.
bool begin_write();
void end_write();
}  // namespace crash_restore

// Ends the process at once with `status`, from any thread: no library's exit
// processing runs, so nothing that a stuck thread holds (a sound server's
// lock, a display's connection) can hold the end, and no thread is waited for.
[[noreturn]] void end_process_now(int status);

struct signal_handlers {
  std::function<void()> interrupt;  // SIGINT: the break request
  std::function<void()> end;        // termination signals: end without a key wait
  std::function<void()> suspend;    // SIGTSTP: give the terminal back; the process then stops
  std::function<void()> resume;     // SIGCONT: take it again and repaint
  std::function<void()> resize;     // SIGWINCH
};

class signal_router {
 public:
  // Must be made on the main thread before any other thread starts, so that
  // every thread inherits the mask. Installs the crash handlers too. Its
  // thread starts here, delivering nothing until start: without a thread or
  // the descriptors to read the signals no signal could end the program, so
  // it throws start_failure, before anything touches the terminal.
  signal_router();
  ~signal_router();
  signal_router(const signal_router&) = delete;
  signal_router& operator=(const signal_router&) = delete;

  // Starts delivering; the handlers run on the router's thread.
  void start(signal_handlers handlers);
  // Stops delivering. The signals stay blocked, so one that comes from here
  // on waits unread until the process has ended.
  void stop();

  // The console is handed back and the devices close: from here the process
  // ends with status 0 at once on any ending signal or SIGINT, and at the
  // latest `bound` from now, whatever a device's close is waiting for.
  void end_within(std::chrono::milliseconds bound);

 private:
  void run();
  void dispatch(int number);
  void wake();

  sigset_t routed_{};
  int signal_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  signal_handlers handlers_;
  int ends_seen_ = 0;
  // Whether start has been called; the thread waits for it.
  std::mutex starting_;
  std::condition_variable started_;
  bool delivering_ = false;
  bool stopping_ = false;
  // Steady-clock nanoseconds at which the process ends; 0 before end_within.
  std::atomic<std::int64_t> end_deadline_ns_{0};
  std::thread thread_;
};

}  // namespace quintaravel::platform::host
