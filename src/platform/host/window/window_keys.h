#pragma once
// The window's keys as a PC keyboard sends them: SDL's key events (scancodes,
// the key's place whatever the layout) become PC key presses and releases
// with their scan codes; the characters come from SDL's text input, so every
// layout, dead key and compose sequence types what it types, in code page
// 437. Keys that type no text give the BIOS's codes, as the terminal's keys
// do. Pure: SDL's events in, the PC's key events out.

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host/stand_in_keys.h"
#include "platform/keyboard.h"

namespace quintaravel::platform::host {

// One SDL key event, as much of it as the translation needs.
struct window_key {
  SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN;
  SDL_Keycode symbol = SDLK_UNKNOWN;  // the layout's meaning of the key
  bool pressed = true;
  bool repeat = false;
  std::uint16_t modifiers = KMOD_NONE;  // SDL's, for the lock states
};

class window_keys {
 public:
  // Whether a press of this key may type text, which SDL's text input then
  // gives in an event of its own right after it.
  static bool types_text(SDL_Scancode scancode);

  // A key pressed, repeated or released; `text` is what the text input typed
  // for it (UTF-8, empty for none).
  void key(const window_key& key, std::string_view text, std::vector<key_event>& out);
  // Text that came on its own (an input method's), with no key of its own.
  void text(std::string_view text, std::vector<key_event>& out);
  // The window lost the keyboard: every key held is released, so no Ctrl or Alt stays down.
  void focus_lost(std::vector<key_event>& out);

  // Whether this press is Alt+Enter, which the window keeps for itself (full
  // screen); its release is kept from the PC too.
  bool take_for_window(const window_key& key);

  bool held(SDL_Scancode scancode) const { return held_.test(static_cast<std::size_t>(scancode)); }

 private:
  struct shift_state {
    bool shift = false, ctrl = false, alt = false, alt_graph = false;
  };
  shift_state shifts() const;
  void translate(const window_key& key, std::string_view text, std::vector<key_event>& out);
  void emit(const key_event& event, std::vector<key_event>& out);

  std::bitset<SDL_NUM_SCANCODES> held_;
  std::bitset<SDL_NUM_SCANCODES> kept_;  // presses the window took, whose releases it takes too
  // A character code being entered with Alt and the keypad digits.
  std::optional<std::uint8_t> alt_number_;
  stand_in_keys stand_ins_;
  std::vector<key_event> raw_;
};

}  // namespace quintaravel::platform::host
