/*
 * Turns a prefix key and the letter after it into the scan codes of a Ctrl combination. filter
 * works from two pieces of state: prefixed_, set by the prefix and cleared by the next press that
 * is not a bare modifier, and held_back_, the scan codes whose releases are to be dropped. The
 * append functions for break, pause and echo build the same events with no prefix typed.
 */
#include "platform/host/stand_in_keys.h"

#include <algorithm>
#include <optional>

namespace quintaravel::platform::host {

namespace {

constexpr std::uint8_t scan_ctrl = 0x1D, scan_left_shift = 0x2A, scan_right_shift = 0x36, scan_alt = 0x38,
                       scan_caps_lock = 0x3A, scan_print_screen = 0x37, scan_num_lock = 0x45,
                       scan_scroll_lock = 0x46;
constexpr std::uint8_t prefix_character = 0x1E;  // Ctrl+^

bool is_modifier(std::uint8_t scan) {
  return scan == scan_ctrl || scan == scan_left_shift || scan == scan_right_shift || scan == scan_alt ||
         scan == scan_caps_lock;
}

// A key taken with Ctrl (wrapped in Ctrl's own press and release unless Ctrl is held already).
void append_with_ctrl(std::uint8_t scan, std::optional<keystroke> produces, bool ctrl_held,
                      std::vector<key_event>& out) {
  // With Ctrl up, four events go out: Ctrl down, key down, key up, Ctrl up. With Ctrl held, only
  // the middle two do, so the user's own Ctrl is not released early.
  if (!ctrl_held) out.push_back({.scan = scan_ctrl, .release = false, .ctrl = false, .alt = false, .produces = {}});
  out.push_back({.scan = scan, .release = false, .ctrl = true, .alt = false, .produces = produces});
  out.push_back({.scan = scan, .release = true, .ctrl = true, .alt = false, .produces = {}});
  if (!ctrl_held) out.push_back({.scan = scan_ctrl, .release = true, .ctrl = true, .alt = false, .produces = {}});
}

enum class control_key { none, break_key, pause_key, echo_key };

// b, B and 02h all choose break, so Ctrl may stay down after the prefix.
control_key stand_in_for(const key_event& event) {
  if (!event.produces || event.alt) return control_key::none;
  switch (event.produces->character) {
    case 'b': case 'B': case 0x02: return control_key::break_key;
    case 'p': case 'P': case 0x10: return control_key::pause_key;
    case 'e': case 'E': case 0x05: return control_key::echo_key;
    default: return control_key::none;
  }
}

}  // namespace

void append_break_keys(std::vector<key_event>& out) { append_with_ctrl(scan_scroll_lock, std::nullopt, false, out); }
void append_pause_keys(std::vector<key_event>& out) { append_with_ctrl(scan_num_lock, std::nullopt, false, out); }
void append_echo_keys(std::vector<key_event>& out) {
  append_with_ctrl(scan_print_screen, keystroke{0x00, 0x72}, false, out);
}

bool stand_in_keys::swallow_release(const key_event& event) {
  const auto found = std::find(held_back_.begin(), held_back_.end(), event.scan);
  // Zero marks an empty slot, so find may match it; a zero scan code must not count as held back.
  if (event.scan == 0 || found == held_back_.end()) return false;
  *found = 0;
  return true;
}

void stand_in_keys::hold_back_release(std::uint8_t scan) {
  if (scan == 0) return;
  // Room for the prefix key and the key after it; a third replaces the older.
  if (std::find(held_back_.begin(), held_back_.end(), scan) != held_back_.end()) return;
  held_back_[1] = held_back_[0];
  held_back_[0] = scan;
}

void stand_in_keys::filter(const key_event& event, std::vector<key_event>& out) {
  // Releases never touch prefixed_, so letting go of the prefix key leaves it waiting.
  if (event.release) {
    if (!swallow_release(event)) out.push_back(event);
    return;
  }
  const bool prefix = event.produces && event.produces->character == prefix_character;
  if (!prefixed_) {
    if (prefix) {
      prefixed_ = true;
      hold_back_release(event.scan);
      return;
    }
    out.push_back(event);
    return;
  }
  if (is_modifier(event.scan) && !event.produces) {
    out.push_back(event);
    return;
  }
  prefixed_ = false;
  switch (stand_in_for(event)) {
    case control_key::break_key: append_with_ctrl(scan_scroll_lock, std::nullopt, event.ctrl, out); break;
    case control_key::pause_key: append_with_ctrl(scan_num_lock, std::nullopt, event.ctrl, out); break;
    case control_key::echo_key:
      append_with_ctrl(scan_print_screen, keystroke{0x00, 0x72}, event.ctrl, out);
      break;
    case control_key::none:
      // Ctrl+^ twice is one Ctrl+^; after any other key the prefix is forgotten.
      out.push_back(event);
      return;
  }
  hold_back_release(event.scan);
}

}  // namespace quintaravel::platform::host
