#pragma once
// One keystroke at a time, without echo: from the keyboard, or a byte of
// standard input when that is redirected.

#include <cstdint>

#include "console/strings.h"
#include "platform/dos.h"
#include "platform/keyboard.h"

namespace quintaravel::runtime {
class events;
}

namespace quintaravel::console {

class text_screen;

// Scan codes of the extended keys that read_key delivers as code 0.
bool recognised_extended_key(std::uint8_t scan);

class keyboard_input {
 public:
  keyboard_input(platform::keyboard& keyboard, platform::dos& dos, runtime::events& events, text_screen& screen);

  // Blocks until a deliverable keystroke; at the end of redirected input the program ends.
  byte_string read_key();

  // Fixed at start-up: which keyboard services, and whether standard input is redirected.
  void start(bool input_redirected);

 private:
  platform::keyboard& keyboard_;
  platform::dos& dos_;
  runtime::events& events_;
  text_screen& screen_;
  bool enhanced_ = false;
  bool input_redirected_ = false;
};

}  // namespace quintaravel::console
