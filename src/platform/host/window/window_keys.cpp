#include "platform/host/window/window_keys.h"

#include <array>

#include "platform/host/cp437.h"
#include "platform/host/pc_keys.h"

namespace quintaravel::platform::host {

using namespace pc_keys;

namespace {

// The PC's make codes by SDL's scancode (USB usage) for the main block, the
// lock keys and the modifiers; the cursor block, the keypad and the function
// keys are translated by kind.
constexpr std::array<std::uint8_t, SDL_NUM_SCANCODES> scan_table = [] {
  std::array<std::uint8_t, SDL_NUM_SCANCODES> table{};
  constexpr std::array<std::uint8_t, 26> letters = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                     0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                     0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  for (std::size_t i = 0; i < letters.size(); ++i) table[SDL_SCANCODE_A + i] = letters[i];
  for (std::size_t i = 0; i < 10; ++i) table[SDL_SCANCODE_1 + i] = static_cast<std::uint8_t>(0x02 + i);
  table[SDL_SCANCODE_RETURN] = 0x1C;
  table[SDL_SCANCODE_ESCAPE] = 0x01;
  table[SDL_SCANCODE_BACKSPACE] = 0x0E;
  table[SDL_SCANCODE_TAB] = 0x0F;
  table[SDL_SCANCODE_SPACE] = 0x39;
  table[SDL_SCANCODE_MINUS] = 0x0C;
  table[SDL_SCANCODE_EQUALS] = 0x0D;
  table[SDL_SCANCODE_LEFTBRACKET] = 0x1A;
  table[SDL_SCANCODE_RIGHTBRACKET] = 0x1B;
  table[SDL_SCANCODE_BACKSLASH] = 0x2B;
  table[SDL_SCANCODE_NONUSHASH] = 0x2B;
  table[SDL_SCANCODE_SEMICOLON] = 0x27;
  table[SDL_SCANCODE_APOSTROPHE] = 0x28;
  table[SDL_SCANCODE_GRAVE] = 0x29;
  table[SDL_SCANCODE_COMMA] = 0x33;
  table[SDL_SCANCODE_PERIOD] = 0x34;
  table[SDL_SCANCODE_SLASH] = 0x35;
  table[SDL_SCANCODE_NONUSBACKSLASH] = 0x56;
  table[SDL_SCANCODE_CAPSLOCK] = scan_caps_lock;
  table[SDL_SCANCODE_SCROLLLOCK] = scan_scroll_lock;
  table[SDL_SCANCODE_NUMLOCKCLEAR] = scan_num_lock;
  table[SDL_SCANCODE_PRINTSCREEN] = scan_print_screen;
  table[SDL_SCANCODE_LCTRL] = scan_ctrl;
  table[SDL_SCANCODE_RCTRL] = scan_ctrl;
  table[SDL_SCANCODE_LSHIFT] = scan_left_shift;
  table[SDL_SCANCODE_RSHIFT] = scan_right_shift;
  table[SDL_SCANCODE_LALT] = scan_alt;
  table[SDL_SCANCODE_RALT] = scan_alt;
  return table;
}();

bool is_modifier(SDL_Scancode scancode) {
  return scancode == SDL_SCANCODE_LCTRL || scancode == SDL_SCANCODE_RCTRL || scancode == SDL_SCANCODE_LSHIFT ||
         scancode == SDL_SCANCODE_RSHIFT || scancode == SDL_SCANCODE_LALT || scancode == SDL_SCANCODE_RALT;
}

const block_key* cursor_block(SDL_Scancode scancode) {
  switch (scancode) {
    case SDL_SCANCODE_INSERT: return &key_insert;
    case SDL_SCANCODE_HOME: return &key_home;
    case SDL_SCANCODE_PAGEUP: return &key_page_up;
    case SDL_SCANCODE_DELETE: return &key_delete;
    case SDL_SCANCODE_END: return &key_end;
    case SDL_SCANCODE_PAGEDOWN: return &key_page_down;
    case SDL_SCANCODE_RIGHT: return &key_right;
    case SDL_SCANCODE_LEFT: return &key_left;
    case SDL_SCANCODE_DOWN: return &key_down;
    case SDL_SCANCODE_UP: return &key_up;
    default: return nullptr;
  }
}

// The keypad key's entry in the shared keypad table: its digit with Num Lock
// on, its cursor key with Num Lock off; -1 for keys not on the keypad.
int keypad_index(SDL_Scancode scancode, bool num_lock) {
  // The cursor-key entries of KP_0 to KP_9 and the decimal point.
  constexpr std::array<int, 11> as_cursor_key = {26, 25, 21, 23, 18, 28, 19, 24, 20, 22, 27};
  int digit = -1;
  switch (scancode) {
    case SDL_SCANCODE_KP_0: digit = 0; break;
    case SDL_SCANCODE_KP_PERIOD: digit = 10; break;
    case SDL_SCANCODE_KP_DIVIDE: return 11;
    case SDL_SCANCODE_KP_MULTIPLY: return 12;
    case SDL_SCANCODE_KP_MINUS: return 13;
    case SDL_SCANCODE_KP_PLUS: return 14;
    case SDL_SCANCODE_KP_ENTER: return 15;
    default:
      if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
        digit = scancode - SDL_SCANCODE_KP_1 + 1;
        break;
      }
      return -1;
  }
  return num_lock ? digit : as_cursor_key[static_cast<std::size_t>(digit)];
}

// Each character of UTF-8 text, as the code page has it; the rest are left out.
template <typename Each>
void each_character(std::string_view text, Each each) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                             : (lead & 0xF8) == 0xF0 ? 4 : 1;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) {
      value = value << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    at += length;
    if (const std::optional<std::uint8_t> code = unicode_to_cp437(value); code && *code != 0) each(*code);
  }
}

}  // namespace

bool window_keys::types_text(SDL_Scancode scancode) {
  const std::uint8_t scan = scancode >= 0 && scancode < SDL_NUM_SCANCODES ? scan_table[scancode] : 0;
  return (scan >= 0x02 && scan <= 0x0D) || (scan >= 0x10 && scan <= 0x1B) || (scan >= 0x1E && scan <= 0x29) ||
         (scan >= 0x2B && scan <= 0x35) || scan == 0x39 || scan == 0x56;
}

window_keys::shift_state window_keys::shifts() const {
  return {.shift = held(SDL_SCANCODE_LSHIFT) || held(SDL_SCANCODE_RSHIFT),
          .ctrl = held(SDL_SCANCODE_LCTRL) || held(SDL_SCANCODE_RCTRL),
          .alt = held(SDL_SCANCODE_LALT) || held(SDL_SCANCODE_RALT),
          .alt_graph = held(SDL_SCANCODE_RALT)};
}

bool window_keys::take_for_window(const window_key& key) {
  const auto index = static_cast<std::size_t>(key.scancode);
  if (key.scancode < 0 || key.scancode >= SDL_NUM_SCANCODES) return false;
  if (!key.pressed) {
    if (!kept_.test(index)) return false;
    kept_.reset(index);
    held_.reset(index);
    return true;
  }
  const shift_state now = shifts();
  const bool enter = key.scancode == SDL_SCANCODE_RETURN || key.scancode == SDL_SCANCODE_KP_ENTER;
  if (!enter || !now.alt || now.ctrl) return false;
  kept_.set(index);
  return true;
}

void window_keys::emit(const key_event& event, std::vector<key_event>& out) { stand_ins_.filter(event, out); }

void window_keys::key(const window_key& key, std::string_view text, std::vector<key_event>& out) {
  if (key.scancode <= SDL_SCANCODE_UNKNOWN || key.scancode >= SDL_NUM_SCANCODES) return;
  raw_.clear();
  translate(key, text, raw_);
  const auto index = static_cast<std::size_t>(key.scancode);
  if (key.pressed) {
    held_.set(index);
  } else {
    held_.reset(index);
    // Alt let go after keypad digits: the BIOS buffers the character of that
    // number (modulo 256), with no scan code; 0 enters nothing.
    if (!shifts().alt && alt_number_) {
      if (*alt_number_ != 0) raw_.push_back(press(0, keystroke{*alt_number_, 0}));
      alt_number_.reset();
    }
  }
  for (const key_event& event : raw_) emit(event, out);
}

void window_keys::translate(const window_key& key, std::string_view text, std::vector<key_event>& out) {
  // Modifiers as they stand when the PC's keyboard interrupt sees the key:
  // a modifier's own event does not count it yet (or still counts it).
  const shift_state now = shifts();
  const modifiers held{.shift = now.shift, .alt = now.alt, .ctrl = now.ctrl};
  const bool release = !key.pressed;
  const auto send = [&](const key_event& event) { out.push_back(release ? released(event) : event); };
  const auto bare = [&](std::uint8_t scan, std::optional<keystroke> produces = std::nullopt) {
    key_event event{.scan = scan, .release = release, .ctrl = held.ctrl, .alt = held.alt, .produces = std::nullopt};
    if (!release) event.produces = produces;
    out.push_back(event);
  };
  const SDL_Scancode scancode = key.scancode;

  if (is_modifier(scancode)) {
    if (!release && (scancode == SDL_SCANCODE_LALT || scancode == SDL_SCANCODE_RALT) && !now.alt) alt_number_.reset();
    bare(scan_table[scancode]);
    return;
  }
  if (!release && !key.repeat) {
    // Any key but the keypad's digits ends a number being entered.
    const int entry = keypad_index(scancode, (key.modifiers & KMOD_NUM) != 0);
    const int digit = entry >= 0 ? keypad_digit[static_cast<std::size_t>(entry)] : -1;
    if (held.alt && !held.ctrl && digit >= 0) {
      alt_number_ = static_cast<std::uint8_t>(alt_number_.value_or(0) * 10 + digit);
    } else {
      alt_number_.reset();
    }
  }
  switch (scancode) {
    case SDL_SCANCODE_PAUSE:
      // Make and break at once, never repeated, nothing on release.
      if (!release && !key.repeat) append_pause_key(held, out);
      return;
    case SDL_SCANCODE_PRINTSCREEN: bare(scan_print_screen, print_screen_keystroke(held)); return;
    case SDL_SCANCODE_SCROLLLOCK:
    case SDL_SCANCODE_NUMLOCKCLEAR:
    case SDL_SCANCODE_CAPSLOCK: bare(scan_table[scancode]); return;
    default: break;
  }
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
    const int index = scancode <= SDL_SCANCODE_F10 ? scancode - SDL_SCANCODE_F1 : 10 + (scancode - SDL_SCANCODE_F11);
    send(function_key(index, held));
    return;
  }
  if (const block_key* block_of = cursor_block(scancode)) {
    send(block(*block_of, held));
    return;
  }
  if (const int entry = keypad_index(scancode, (key.modifiers & KMOD_NUM) != 0); entry >= 0) {
    const std::optional<key_event> pressed = keypad_press(keypad[static_cast<std::size_t>(entry)], held);
    if (pressed) send(*pressed);
    return;
  }
  const std::uint8_t scan = scan_table[scancode];
  if (scan == 0) return;  // Windows keys, media keys, Menu: none on the PC's keyboard
  if (release) {
    bare(scan);
    return;
  }
  // AltGr types the layout's third characters; only where it types none is it Alt.
  const bool typed_with_alt_graph = now.alt_graph && !text.empty();
  if ((held.alt || held.ctrl) && !typed_with_alt_graph) {
    const SDL_Keycode letter = key.symbol;
    if (!held.alt && letter >= 'a' && letter <= 'z') {
      // Ctrl goes by the letter typed, wherever the layout puts it.
      bare(scan, keystroke{static_cast<std::uint8_t>(letter & 0x1F), scan});
      return;
    }
    bare(scan, held.alt ? alt_keystroke(scan) : ctrl_keystroke(scan));
    return;
  }
  // The text the key typed: the layout, Shift, the lock keys and dead keys already applied.
  std::vector<std::uint8_t> codes;
  each_character(text, [&codes](std::uint8_t code) { codes.push_back(code); });
  std::optional<keystroke> first;
  if (!types_text(scancode)) {
    first = plain_keystroke(scan, 0, held.shift);  // Esc, Backspace, Tab, Enter
  } else if (!codes.empty()) {
    first = keystroke{codes.front(), scan};
  }
  bare(scan, first);
  for (std::size_t i = 1; i < codes.size(); ++i) out.push_back(press(0, keystroke{codes[i], 0}));
}

void window_keys::text(std::string_view text, std::vector<key_event>& out) {
  each_character(text, [&](std::uint8_t code) { emit(press(0, keystroke{code, 0}), out); });
}

void window_keys::focus_lost(std::vector<key_event>& out) {
  // A number half entered is dropped, not typed by Alt's release.
  alt_number_.reset();
  // Ordinary keys first, the modifiers last, as fingers leave a keyboard.
  for (const bool modifiers_now : {false, true}) {
    for (std::size_t i = 0; i < held_.size(); ++i) {
      const auto scancode = static_cast<SDL_Scancode>(i);
      if (!held_.test(i) || is_modifier(scancode) != modifiers_now) continue;
      if (kept_.test(i)) {
        kept_.reset(i);
        held_.reset(i);
        continue;
      }
      key(window_key{.scancode = scancode, .symbol = SDLK_UNKNOWN, .pressed = false, .repeat = false,
                     .modifiers = KMOD_NONE},
          {}, out);
    }
  }
}

}  // namespace quintaravel::platform::host
