/*
 * Wires screen, keyboard and terminal modes into one console; a stop or the end gives the modes
 * back last, and a resume takes them first.
 */
#include "platform/host/terminal/terminal_console.h"

namespace quintaravel::platform::host {

terminal_console::terminal_console(interrupt_lock& interrupts) : keyboard_{io_, interrupts} {
  // Called on the keyboard's reader thread, when a reply shows the terminal kept a 24-bit colour.
  keyboard_.on_direct_colour([this] { screen_.set_colours(colour_mode::truecolor); });
}

void terminal_console::start(std::function<void()> on_key, std::function<void()> on_gone) {
  keyboard_.start(std::move(on_key), std::move(on_gone));
}

void terminal_console::suspend() {
  screen_.suspend();
  keyboard_.suspend();
  modes_.suspend();
}

void terminal_console::resume() {
  modes_.resume();
  keyboard_.resume();
  screen_.resume();
}

void terminal_console::finish(display& source, bool) {
  keyboard_.stop();
  screen_.finish(source);
  modes_.finish();
}

}  // namespace quintaravel::platform::host
