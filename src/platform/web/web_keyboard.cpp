/*
 * Feeds the page's key events through the translation into the type-ahead buffer, and wakes the
 * program if it is waiting. Events collect in events_, which deliver empties after handing them
 * over.
 */
#include "platform/web/web_keyboard.h"

#include <limits>

namespace quintaravel::platform::web {

keystroke web_keyboard::take() {
  // Peeking leaves the key in the buffer for the take below; with no deadline, only a buffered key
  // ends the wait.
  flow_.wait_until(std::numeric_limits<double>::infinity(), [this] { return buffer_.peek().has_value(); });
  return buffer_.take();
}

bool web_keyboard::key(int usage, bool pressed, bool repeat, bool num_lock, bool caps_lock, int symbol,
                       std::string_view text) {
  if (usage <= SDL_SCANCODE_UNKNOWN || usage >= SDL_NUM_SCANCODES) return false;
  std::uint16_t modifiers = KMOD_NONE;
  if (num_lock) modifiers |= KMOD_NUM;
  if (caps_lock) modifiers |= KMOD_CAPS;
  const host::window_key key{.scancode = static_cast<SDL_Scancode>(usage),
                             .symbol = static_cast<SDL_Keycode>(symbol),
                             .pressed = pressed,
                             .repeat = repeat,
                             .modifiers = modifiers};
  if (translate_.take_for_window(key)) return true;
  translate_.key(key, host::window_keys::types_text(key.scancode) ? text : std::string_view(), events_);
  deliver();
  return false;
}

void web_keyboard::focus_lost() {
  translate_.focus_lost(events_);
  deliver();
}

void web_keyboard::deliver() {
  // Input that translates to no event wakes nobody.
  if (events_.empty()) return;
  buffer_.deliver_all(events_);
  events_.clear();
  // Last, so the woken program finds the keys already delivered.
  flow_.interrupt();
}

}  // namespace quintaravel::platform::web
