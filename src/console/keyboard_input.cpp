/*
 * Delivers one key as a one-byte string, from redirected standard input or from the keyboard.
 * start picks the source and how extended keys are told apart, so it belongs before the first
 * read_key.
 */
#include "console/keyboard_input.h"

#include "console/text_screen.h"
#include "runtime/events.h"

namespace quintaravel::console {

bool recognised_extended_key(std::uint8_t scan) {
  const auto in = [scan](unsigned low, unsigned high) { return scan >= low && scan <= high; };
  return scan == 0x03 || in(0x0F, 0x19) || in(0x1E, 0x26) || in(0x2C, 0x32) || in(0x3B, 0x44) ||
         in(0x47, 0x49) || scan == 0x4B || scan == 0x4D || in(0x4F, 0x8C);
}

keyboard_input::keyboard_input(platform::keyboard& keyboard, platform::dos& dos, runtime::events& events,
                               text_screen& screen)
    : keyboard_(keyboard), dos_(dos), events_(events), screen_(screen) {}

void keyboard_input::start(bool input_redirected) {
  input_redirected_ = input_redirected;
  enhanced_ = keyboard_.enhanced();
}

byte_string keyboard_input::read_key() {
  // Whatever is still held must be out before the program waits.
  screen_.flush();
  events_.flow().about_to_wait();
  if (input_redirected_) {
    const std::optional<std::uint8_t> byte = dos_.read_input();
    // The dereference below relies on end_program not returning.
    if (!byte) events_.end_program();
    return byte_string(1, static_cast<char>(*byte));
  }
  for (;;) {
    const platform::keystroke key = keyboard_.take();
    // Without the enhanced services, E0h and F0h are ordinary characters and are returned as such.
    const bool extended = key.character == 0 || (enhanced_ && (key.character == 0xE0 || key.character == 0xF0));
    if (!extended) {
      if (key.character == 0xFD) continue;
      return byte_string(1, static_cast<char>(key.character));
    }
    // An extended key outside the table, such as scan 4Ah, is swallowed and the wait goes on.
    if (recognised_extended_key(key.scan)) return byte_string(1, '\0');
  }
}

}  // namespace quintaravel::console
