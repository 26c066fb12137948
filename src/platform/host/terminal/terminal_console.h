#pragma once
// The user's terminal as the console: its descriptors, modes, screen and keys.

#include "platform/host/host_console.h"
#include "platform/host/terminal/terminal_keyboard.h"
#include "platform/host/terminal/raw_mode.h"
#include "platform/host/terminal/terminal_io.h"
#include "platform/host/terminal/terminal_screen.h"
#include "platform/interrupts.h"

namespace quintaravel::platform::host {

class terminal_console final : public host_console {
 public:
  explicit terminal_console(interrupt_lock& interrupts);

  console_screen& screen() override { return screen_; }
  type_ahead_keyboard& keyboard() override { return keyboard_; }
  void start(std::function<void()> on_key, std::function<void()> on_gone) override;
  void suspend() override;
  void resume() override;
  void resized() override { screen_.resized(); }
  // Nothing lingers: the terminal goes on as the shell's.
  void finish(display& source, bool linger) override;

 private:
  terminal_io io_{user_terminal()};
  raw_mode modes_{io_.input_fd(), lines_on_terminal(io_.input_fd())};
  terminal_screen screen_{io_};
  terminal_keyboard keyboard_;
};

}  // namespace quintaravel::platform::host
