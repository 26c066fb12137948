#pragma once
// The PC keyboard's keys as the BIOS translates them (US layout, enhanced
// keyboard): the scan code of each key and the keystroke it buffers with
// Shift, Ctrl or Alt held. Every console's reader builds its key events from
// these, so a key means the same whichever console it was typed on.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/host/cp437.h"
#include "platform/keyboard.h"

namespace quintaravel::platform::host::pc_keys {

// Make codes of the US layout for printable ASCII, from space to tilde.
inline constexpr std::array<std::uint8_t, 95> ascii_scan = [] {
  std::array<std::uint8_t, 95> scan{};
  const auto set = [&scan](std::string_view characters, std::uint8_t first) {
    for (const char c : characters) scan[static_cast<std::size_t>(c - ' ')] = first++;
  };
  set("1234567890-=", 0x02);
  set("!@#$%^&*()_+", 0x02);
  set("qwertyuiop[]", 0x10);
  set("QWERTYUIOP{}", 0x10);
  set("asdfghjkl;'`", 0x1E);
  set("ASDFGHJKL:\"~", 0x1E);
  set("\\zxcvbnm,./", 0x2B);
  set("|ZXCVBNM<>?", 0x2B);
  scan[0] = 0x39;
  return scan;
}();

inline constexpr std::uint8_t scan_of(std::uint8_t printable) { return ascii_scan[printable - ' ']; }

inline constexpr std::uint8_t scan_escape = 0x01, scan_backspace = 0x0E, scan_tab = 0x0F, scan_enter = 0x1C;

inline key_event press(std::uint8_t scan, keystroke produces, bool ctrl = false, bool alt = false) {
  key_event event{.scan = scan, .release = false, .ctrl = ctrl, .alt = alt, .produces = std::nullopt};
  event.produces.emplace(produces);
  return event;
}

inline key_event extended(std::uint8_t scan, std::uint8_t code, bool ctrl = false, bool alt = false) {
  return press(scan, keystroke{0, code}, ctrl, alt);
}

struct modifiers {
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
};

// The cursor block and the keypad keys it shares codes with. Codes of 0 mean
// the BIOS has none for that combination; the hook still sees the press.
struct block_key {
  std::uint8_t scan, ctrl, alt;
};
inline constexpr block_key key_home{0x47, 0x77, 0x97}, key_up{0x48, 0x8D, 0x98}, key_page_up{0x49, 0x84, 0x99},
    key_left{0x4B, 0x73, 0x9B}, key_centre{0x4C, 0x8F, 0x00}, key_right{0x4D, 0x74, 0x9D},
    key_end{0x4F, 0x75, 0x9F}, key_down{0x50, 0x91, 0xA0}, key_page_down{0x51, 0x76, 0xA1},
    key_insert{0x52, 0x92, 0xA2}, key_delete{0x53, 0x93, 0xA3};

// As the BIOS decides: Alt before Ctrl before Shift; Shift leaves the grey keys alone.
inline key_event block(const block_key& key, modifiers held) {
  const std::uint8_t code = held.alt ? key.alt : held.ctrl ? key.ctrl : key.scan;
  key_event event = extended(key.scan, code, held.ctrl, held.alt);
  if (code == 0) event.produces.reset();
  return event;
}

// F1 is 0; F1 to F10 and F11, F12 have separate code ranges.
inline key_event function_key(int index, modifiers held) {
  const bool low = index < 10;
  const int offset = low ? index : index - 10;
  const auto code = [&](int low_base, int high_base) {
    return static_cast<std::uint8_t>((low ? low_base : high_base) + offset);
  };
  const std::uint8_t scan = code(0x3B, 0x57);
  std::uint8_t produced = code(0x3B, 0x85);
  if (held.alt) {
    produced = code(0x68, 0x8B);
  } else if (held.ctrl) {
    produced = code(0x5E, 0x89);
  } else if (held.shift) {
    produced = code(0x54, 0x87);
  }
  return extended(scan, produced, held.ctrl, held.alt);
}



inline key_event released(key_event event) {
  event.release = true;
  event.produces.reset();
  return event;
}

// ---- The main block of the US layout, as the BIOS translates it.

inline constexpr std::uint8_t scan_space = 0x39;

// The unshifted and shifted character of each main-block key, by scan code.
struct layout_row {
  std::array<char, 0x3A> plain{}, shifted{};
};
inline constexpr layout_row us_layout = [] {
  layout_row row;
  for (int c = ' '; c <= '~'; ++c) {
    const std::uint8_t scan = ascii_scan[static_cast<std::size_t>(c - ' ')];
    const bool upper = (c >= 'A' && c <= 'Z') || std::string_view("!@#$%^&*()_+{}:\"~|<>?").find(static_cast<char>(c)) !=
                                                      std::string_view::npos;
    (upper ? row.shifted : row.plain)[scan] = static_cast<char>(c);
  }
  row.shifted[scan_space] = ' ';
  return row;
}();

inline constexpr bool is_letter_scan(std::uint8_t scan) {
  return (scan >= 0x10 && scan <= 0x19) || (scan >= 0x1E && scan <= 0x26) || (scan >= 0x2C && scan <= 0x32);
}

// The character a key gives with Shift, on the US layout; other characters stand as they are.
inline char32_t us_shifted(char32_t character) {
  if (character < ' ' || character > '~') return character;
  const std::uint8_t scan = scan_of(static_cast<std::uint8_t>(character));
  if (us_layout.plain[scan] == static_cast<char>(character) && us_layout.shifted[scan] != 0) {
    return static_cast<unsigned char>(us_layout.shifted[scan]);
  }
  return character;
}

inline std::optional<keystroke> ctrl_keystroke(std::uint8_t scan) {
  if (is_letter_scan(scan)) return keystroke{static_cast<std::uint8_t>(us_layout.plain[scan] & 0x1F), scan};
  switch (scan) {
    case scan_escape: return keystroke{0x1B, scan};
    case 0x03: return keystroke{0x00, scan};  // the NUL key
    case 0x07: return keystroke{0x1E, scan};
    case 0x0C: return keystroke{0x1F, scan};
    case scan_backspace: return keystroke{0x7F, scan};
    case scan_tab: return keystroke{0x00, 0x94};
    case 0x1A: return keystroke{0x1B, scan};
    case 0x1B: return keystroke{0x1D, scan};
    case scan_enter: return keystroke{0x0A, scan};
    case 0x2B: return keystroke{0x1C, scan};
    case scan_space: return keystroke{' ', scan};
    default: return std::nullopt;
  }
}

inline std::optional<keystroke> alt_keystroke(std::uint8_t scan) {
  switch (scan) {
    case scan_tab: return keystroke{0x00, 0xA5};
    case scan_space: return keystroke{' ', scan};
    default: break;
  }
  if (scan >= 0x02 && scan <= 0x0D) return keystroke{0x00, static_cast<std::uint8_t>(scan + 0x76)};
  if (scan >= 0x01 && scan <= 0x35 && scan != 0x1D && scan != 0x2A) return keystroke{0x00, scan};
  return std::nullopt;
}

// What the BIOS buffers for a main-block key giving `typed` with neither Ctrl nor Alt.
inline std::optional<keystroke> plain_keystroke(std::uint8_t scan, char32_t typed, bool shift) {
  switch (scan) {
    case scan_escape: return keystroke{0x1B, scan};
    case scan_backspace: return keystroke{0x08, scan};
    case scan_tab: return shift ? keystroke{0x00, scan} : keystroke{0x09, scan};
    case scan_enter: return keystroke{0x0D, scan};
    default: break;
  }
  if (const std::optional<std::uint8_t> code = unicode_to_cp437(typed); code && *code != 0) {
    return keystroke{*code, scan};
  }
  return std::nullopt;
}

// ---- The modifier and lock keys, and the keypad.

inline constexpr std::uint8_t scan_ctrl = 0x1D, scan_left_shift = 0x2A, scan_right_shift = 0x36, scan_alt = 0x38,
                       scan_print_screen = 0x37, scan_caps_lock = 0x3A, scan_num_lock = 0x45,
                       scan_scroll_lock = 0x46;

// The keypad, in the order the kitty keyboard protocol numbers its keys, from
// KP_0 to KP_BEGIN: the digits, the operators and Enter, then the cursor keys.
struct keypad_key {
  std::uint8_t scan;
  char digit;              // what it types with Num Lock on, if it is a digit key
  const block_key* block;  // what it is as a cursor key
  keystroke plain, ctrl, alt;  // for the operator keys
};
inline constexpr keystroke none{};
inline constexpr std::array<keypad_key, 29> keypad = {{
    {0x52, '0', &key_insert, none, none, none},
    {0x4F, '1', &key_end, none, none, none},
    {0x50, '2', &key_down, none, none, none},
    {0x51, '3', &key_page_down, none, none, none},
    {0x4B, '4', &key_left, none, none, none},
    {0x4C, '5', &key_centre, none, none, none},
    {0x4D, '6', &key_right, none, none, none},
    {0x47, '7', &key_home, none, none, none},
    {0x48, '8', &key_up, none, none, none},
    {0x49, '9', &key_page_up, none, none, none},
    {0x53, '.', &key_delete, none, none, none},
    {0x35, 0, nullptr, {'/', 0xE0}, {0, 0x95}, {0, 0xA4}},   // divide
    {0x37, 0, nullptr, {'*', 0x37}, {0, 0x96}, {0, 0x37}},   // multiply
    {0x4A, 0, nullptr, {'-', 0x4A}, {0, 0x8E}, {0, 0x4A}},   // subtract
    {0x4E, 0, nullptr, {'+', 0x4E}, {0, 0x90}, {0, 0x4E}},   // add
    {0x1C, 0, nullptr, {0x0D, 0xE0}, {0x0A, 0xE0}, {0, 0xA6}},  // enter
    {0, 0, nullptr, none, none, none},                       // equals: no such key on the PC
    {0, 0, nullptr, none, none, none},                       // separator: nor this
    {0x4B, 0, &key_left, none, none, none},
    {0x4D, 0, &key_right, none, none, none},
    {0x48, 0, &key_up, none, none, none},
    {0x50, 0, &key_down, none, none, none},
    {0x49, 0, &key_page_up, none, none, none},
    {0x51, 0, &key_page_down, none, none, none},
    {0x47, 0, &key_home, none, none, none},
    {0x4F, 0, &key_end, none, none, none},
    {0x52, 0, &key_insert, none, none, none},
    {0x53, 0, &key_delete, none, none, none},
    {0x4C, 0, &key_centre, none, none, none},
}};

// The digit a keypad key stands for when Alt enters a character code by
// number, whether Num Lock is on or not; -1 for the other keys.
inline constexpr std::array<std::int8_t, 29> keypad_digit = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1, -1, -1, -1,
                                                      -1, -1, -1, 4, 6, 8, 2, 9, 3, 7, 1, 0, -1, 5};

inline std::optional<key_event> keypad_press(const keypad_key& key, modifiers held) {
  if (key.scan == 0) return std::nullopt;
  key_event event{.scan = key.scan, .release = false, .ctrl = held.ctrl, .alt = held.alt, .produces = std::nullopt};
  if (key.block != nullptr) {
    if (held.alt) return event;  // Alt with the keypad enters a character code by number
    if (held.ctrl || key.digit == 0) {
      event = block(*key.block, held);
      event.scan = key.scan;
      return event;
    }
    event.produces = keystroke{static_cast<std::uint8_t>(key.digit), key.scan};
    return event;
  }
  event.produces = held.alt ? key.alt : held.ctrl ? key.ctrl : key.plain;
  return event;
}

// The Pause key, pressed with the modifiers held: the PC's keyboard sends its
// make and break codes at once and never repeats it. On its own it is Ctrl
// with Num Lock; with Ctrl held it is Break, on Scroll Lock's code.
inline void append_pause_key(modifiers held, std::vector<key_event>& out) {
  if (held.ctrl) {
    out.push_back({.scan = scan_scroll_lock, .release = false, .ctrl = true, .alt = held.alt, .produces = std::nullopt});
    out.push_back({.scan = scan_scroll_lock, .release = true, .ctrl = true, .alt = held.alt, .produces = std::nullopt});
    return;
  }
  out.push_back({.scan = scan_ctrl, .release = false, .ctrl = false, .alt = held.alt, .produces = std::nullopt});
  out.push_back({.scan = scan_num_lock, .release = false, .ctrl = true, .alt = held.alt, .produces = std::nullopt});
  out.push_back({.scan = scan_num_lock, .release = true, .ctrl = true, .alt = held.alt, .produces = std::nullopt});
  out.push_back({.scan = scan_ctrl, .release = true, .ctrl = true, .alt = held.alt, .produces = std::nullopt});
}

// Only Ctrl+PrtSc is buffered; on its own the key prints the screen.
inline std::optional<keystroke> print_screen_keystroke(modifiers held) {
  if (held.ctrl && !held.alt) return keystroke{0x00, 0x72};
  return std::nullopt;
}

}  // namespace quintaravel::platform::host::pc_keys
