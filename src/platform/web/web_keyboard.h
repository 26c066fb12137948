#pragma once
// The page's keyboard: KeyboardEvent.code as the USB usage that the window's
// key table reads (SDL's scancodes are those usages), the key's text in code
// page 437, through the same translation, stand-ins and 15-key type-ahead as
// the window. Key waits give the browser the thread back until a key comes.

#include <string_view>
#include <vector>

#include "platform/host/type_ahead.h"
#include "platform/host/window/window_keys.h"
#include "platform/keyboard.h"
#include "platform/web/web_flow.h"

namespace quintaravel::platform::web {

class web_keyboard final : public keyboard {
 public:
  web_keyboard(interrupt_lock& interrupts, web_flow& flow) : buffer_(interrupts), flow_(flow) {}

  bool enhanced() const override { return true; }
  std::optional<keystroke> peek() override { return buffer_.peek(); }
  keystroke take() override;
  void flush() override { buffer_.flush(); }
  void set_hook(key_hook* hook) override { buffer_.set_hook(hook); }

  // An event handler's key, pressed or released. `usage`: the key's place;
  // `symbol`: the layout's letter for it (0 for none); `text`: what it types.
  // True when the page keeps it for itself (Alt+Enter, full screen).
  bool key(int usage, bool pressed, bool repeat, bool num_lock, bool caps_lock, int symbol, std::string_view text);
  // The page lost the keyboard: every key held is let go.
  void focus_lost();

 private:
  void deliver();

  host::type_ahead_keyboard buffer_;
  web_flow& flow_;
  host::window_keys translate_;
  std::vector<key_event> events_;
};

}  // namespace quintaravel::platform::web
