#pragma once
// Stand-ins for the control keys on terminals that cannot report them: Ctrl+^
// then b is break (Ctrl+Break), p is pause (the Pause key) and e is printer
// echo (Ctrl+PrtSc). Ctrl+^ twice is one ordinary Ctrl+^; Ctrl+^ then any
// other key is that key alone.
//
// A pure filter between the decoder and the keyboard hook: each decoded event
// goes in, and out come the events a PC keyboard would have delivered, so the
// hook cannot tell a stand-in from the real key. The prefix does not time out:
// it waits for the next key however long that takes, as a terminal
// multiplexer's prefix does. Modifier keys and releases that come between
// (from terminals that report them) leave it waiting.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/keyboard.h"

namespace quintaravel::platform::host {

class stand_in_keys {
 public:
  void filter(const key_event& event, std::vector<key_event>& out);
  // Whether a Ctrl+^ waits for the key that says what it stands for.
  bool prefixed() const { return prefixed_; }

 private:
  bool swallow_release(const key_event& event);
  void hold_back_release(std::uint8_t scan);

  bool prefixed_ = false;
  // Keys taken into a stand-in whose releases are still to come; their
  // releases are kept from the hook, since a release resumes a paused program.
  std::array<std::uint8_t, 2> held_back_{};
};

// Ctrl+Break as the keyboard delivers it: Ctrl down, Break down and up with Ctrl
// held, Ctrl up. What SIGINT injects.
void append_break_keys(std::vector<key_event>& out);
// The Pause key: Ctrl with Num Lock.
void append_pause_keys(std::vector<key_event>& out);
// Ctrl+PrtSc, which also buffers the keystroke 00h/72h.
void append_echo_keys(std::vector<key_event>& out);

}  // namespace quintaravel::platform::host
