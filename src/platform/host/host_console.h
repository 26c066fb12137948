#pragma once
// The console as the host wires it: where the screen is shown and the keys
// come from, whichever it is (the user's terminal, a window of our own). The
// choice is made once, at start, by open_console (open_console.h); everything
// after it talks to this interface alone.

#include <functional>

#include "platform/display.h"
#include "platform/host/console_screen.h"
#include "platform/host/type_ahead.h"

namespace quintaravel::platform::host {

class host_console {
 public:
  virtual ~host_console() = default;

  virtual console_screen& screen() = 0;
  virtual type_ahead_keyboard& keyboard() = 0;
  // Once the host is wired: on_key runs after each batch of keys the hook
  // saw, on_gone when the console goes (the window closed, the terminal
  // hung up) and the program is to end.
  virtual void start(std::function<void()> on_key, std::function<void()> on_gone) = 0;
  // A stop (SIGTSTP): the console handed back until resume (SIGCONT).
  virtual void suspend() {}
  virtual void resume() {}
  // The terminal's size changed (SIGWINCH).
  virtual void resized() {}
  // The program is asked to end: nothing of the console's holds it.
  virtual void dismiss() {}
  // The program's thread, at the end: the last screen, then the console
  // handed back. linger: the program ended by itself, and a console that
  // can show the last screen until the user lets it go does.
  virtual void finish(display& source, bool linger) = 0;
  // After finish: a thread of the console's is still held by what is outside
  // (a display that stopped answering, or whose connection broke), so the
  // process has to end without it.
  virtual bool held() const { return false; }
};

}  // namespace quintaravel::platform::host
