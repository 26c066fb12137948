#include "platform/host/terminal/key_decoder.h"

#include <optional>
#include <string_view>

#include "platform/host/cp437.h"
#include "platform/host/pc_keys.h"
#include "platform/host/terminal/colour_reply.h"

namespace quintaravel::platform::host {

namespace {

using namespace pc_keys;

constexpr std::uint8_t esc = 0x1B;

// A byte below 32 (or DEL) typed on its own.
key_event control_key(std::uint8_t byte) {
  switch (byte) {
    case 0x00: return press(0x03, keystroke{0x00, 0x03}, true);  // Ctrl+2
    case 0x08:
    case 0x7F: return press(scan_backspace, keystroke{0x08, scan_backspace});
    case 0x09: return press(scan_tab, keystroke{0x09, scan_tab});
    case 0x0D: return press(scan_enter, keystroke{0x0D, scan_enter});
    case 0x1B: return press(scan_escape, keystroke{0x1B, scan_escape});
    case 0x1C: return press(0x2B, keystroke{0x1C, 0x2B}, true);  // Ctrl+backslash
    case 0x1D: return press(0x1B, keystroke{0x1D, 0x1B}, true);  // Ctrl+]
    case 0x1E: return press(0x07, keystroke{0x1E, 0x07}, true);  // Ctrl+6
    case 0x1F: return press(0x0C, keystroke{0x1F, 0x0C}, true);  // Ctrl+minus
    default: {
      const std::uint8_t scan = scan_of(static_cast<std::uint8_t>('a' + byte - 1));
      return press(scan, keystroke{byte, scan}, true);
    }
  }
}

// ESC followed by a byte: that key with Alt held.
key_event alt_key(std::uint8_t byte) {
  constexpr bool alt = true;
  switch (byte) {
    case 0x08:
    case 0x7F: return extended(scan_backspace, scan_backspace, false, alt);
    case 0x09: return extended(scan_tab, 0xA5, false, alt);
    case 0x0D: return extended(scan_enter, scan_enter, false, alt);
    case 0x1B: return extended(scan_escape, scan_escape, false, alt);
    case ' ': return press(0x39, keystroke{' ', 0x39}, false, alt);
    default: break;
  }
  bool ctrl = false;
  std::uint8_t scan = 0;
  if (byte < 0x20) {
    ctrl = true;
    scan = control_key(byte).scan;
  } else {
    scan = scan_of(byte);
  }
  // The digit row has its own Alt codes; every other key gives its scan code.
  const std::uint8_t code = (scan >= 0x02 && scan <= 0x0D) ? static_cast<std::uint8_t>(scan + 0x76) : scan;
  return extended(scan, code, ctrl, alt);
}

key_event printable_key(std::uint8_t byte) { return press(scan_of(byte), keystroke{byte, scan_of(byte)}); }

// The keys whose sequences end in a letter: cursor keys, Home, End, F1 to F4.
std::optional<key_event> letter_key(char final_byte, modifiers held) {
  switch (final_byte) {
    case 'A': return block(key_up, held);
    case 'B': return block(key_down, held);
    case 'C': return block(key_right, held);
    case 'D': return block(key_left, held);
    case 'E': return block(key_centre, held);
    case 'F': return block(key_end, held);
    case 'H': return block(key_home, held);
    case 'P': return function_key(0, held);
    case 'Q': return function_key(1, held);
    case 'R': return function_key(2, held);
    case 'S': return function_key(3, held);
    default: return std::nullopt;
  }
}

// CSI n ~ : the editing keys and the function keys by their VT220 numbers.
std::optional<key_event> tilde_key(int number, modifiers held) {
  switch (number) {
    case 1:
    case 7: return block(key_home, held);
    case 2: return block(key_insert, held);
    case 3: return block(key_delete, held);
    case 4:
    case 8: return block(key_end, held);
    case 5: return block(key_page_up, held);
    case 6: return block(key_page_down, held);
    case 11: case 12: case 13: case 14: case 15: return function_key(number - 11, held);
    case 17: case 18: case 19: case 20: case 21: return function_key(number - 12, held);
    case 23: case 24: return function_key(number - 13, held);
    default: return std::nullopt;
  }
}

// Parameters of a CSI or SS3 sequence: an optional private marker, then up to
// three fields split by ';', each of sub-parameters split by ':'. Absent
// numbers read as 0.
struct sequence_parameters {
  char marker = 0;
  int fields = 0;
  std::array<std::array<std::uint32_t, 4>, 3> values{};
  std::array<std::uint8_t, 3> parts{};  // sub-parameters of each field, the first one included
  bool sub_parameters = false;
  std::uint32_t first() const { return values[0][0]; }
};

constexpr std::uint32_t largest_parameter = 0x10FFFF;

std::optional<sequence_parameters> parse_parameters(std::string_view text) {
  sequence_parameters parsed;
  if (!text.empty() && (text[0] == '?' || text[0] == '<' || text[0] == '=' || text[0] == '>')) {
    parsed.marker = text[0];
    text.remove_prefix(1);
  }
  if (text.empty()) return parsed;
  std::size_t field = 0, part = 0;
  parsed.fields = 1;
  parsed.parts[0] = 1;
  for (const char c : text) {
    if (c == ';') {
      if (++field >= parsed.values.size()) return std::nullopt;
      part = 0;
      parsed.fields = static_cast<int>(field) + 1;
      parsed.parts[field] = 1;
    } else if (c == ':') {
      parsed.sub_parameters = true;
      ++part;
      // Only the text field may run long; what it has beyond our room is left out.
      if (part >= parsed.values[field].size() && field + 1 < parsed.values.size()) return std::nullopt;
      if (part < parsed.values[field].size()) parsed.parts[field] = static_cast<std::uint8_t>(part + 1);
    } else if (c >= '0' && c <= '9') {
      if (part >= parsed.values[field].size()) continue;
      std::uint32_t& value = parsed.values[field][part];
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > largest_parameter) return std::nullopt;
    } else {
      return std::nullopt;  // a marker in the middle: nothing of ours
    }
  }
  return parsed;
}

// The modifiers field: 1 + shift 1, alt 2, ctrl 4, super 8, hyper 16, meta 32,
// caps lock 64, num lock 128. xterm's legacy forms use 8 for meta, which the
// PC can only have as Alt; kitty's events use it for the Super key, which the
// PC lacks.
struct modifier_state {
  modifiers held;
  bool caps_lock = false;
  bool num_lock = false;
};

std::optional<modifier_state> decode_modifier(std::uint32_t value, bool kitty) {
  if (value == 0) value = 1;
  if (value > (kitty ? 256u : 16u)) return std::nullopt;
  const std::uint32_t bits = value - 1;
  modifier_state state;
  state.held = modifiers{.shift = (bits & 1) != 0,
                         .alt = (bits & 2) != 0 || (!kitty && (bits & 8) != 0),
                         .ctrl = (bits & 4) != 0};
  state.caps_lock = (bits & 64) != 0;
  state.num_lock = (bits & 128) != 0;
  return state;
}

enum class key_action : std::uint8_t { press = 1, repeat = 2, release = 3 };

std::optional<key_action> decode_action(std::uint32_t value) {
  if (value == 0 || value == 1) return key_action::press;
  if (value == 2) return key_action::repeat;
  if (value == 3) return key_action::release;
  return std::nullopt;
}

namespace kitty_code {
constexpr std::uint32_t escape = 27, enter = 13, tab = 9, backspace = 127;
constexpr std::uint32_t caps_lock = 57358, scroll_lock = 57359, num_lock = 57360, print_screen = 57361,
                        pause = 57362;
constexpr std::uint32_t function_first = 57364, function_last = 57375;  // kitty's own numbers for F1 to F12
constexpr std::uint32_t keypad_first = 57399, keypad_last = 57427;
constexpr std::uint32_t left_shift = 57441, left_control = 57442, left_alt = 57443, right_shift = 57447,
                        right_control = 57448, right_alt = 57449, last_modifier = 57454;
}  // namespace kitty_code

}  // namespace

struct key_decoder::kitty_key {
  std::uint32_t code = 0, shifted = 0, base = 0;
  modifier_state modifiers;
  key_action action = key_action::press;
  std::array<std::uint32_t, 4> text{};
  std::uint8_t text_length = 0;
};


namespace {
constexpr std::uint8_t held_shift = 0x03, held_ctrl = 0x0C, held_alt = 0x30;
constexpr std::uint8_t left_of(std::uint8_t pair) { return pair & 0x15; }
}  // namespace

key_decoder::held_keys key_decoder::held() const {
  return held_keys{.shift = (held_ & held_shift) != 0, .ctrl = (held_ & held_ctrl) != 0, .alt = (held_ & held_alt) != 0};
}

// An ordinary key tells which modifiers are down; that mends a release the
// terminal never sent (the focus went elsewhere with Alt+Tab) or a press that
// came before the program.
void key_decoder::resync(bool shift, bool ctrl, bool alt) {
  const auto mend = [this](std::uint8_t pair, bool down) {
    if (!down) {
      held_ = static_cast<std::uint8_t>(held_ & ~pair);
    } else if ((held_ & pair) == 0) {
      held_ = static_cast<std::uint8_t>(held_ | left_of(pair));
    }
  };
  mend(held_shift, shift);
  mend(held_ctrl, ctrl);
  mend(held_alt, alt);
  if (!alt) alt_number_.reset();
}

void key_decoder::legacy_key(const key_event& event, decoded_input& out) {
  // A legacy key says nothing of Shift; it stays as it was.
  resync((held_ & held_shift) != 0, event.ctrl, event.alt);
  out.keys.push_back(event);
}

void key_decoder::feed(std::span<const std::uint8_t> bytes, decoded_input& out) {
  for (const std::uint8_t byte : bytes) feed(byte, out);
}

void key_decoder::feed(std::uint8_t byte, decoded_input& out) {
  switch (state_) {
    case state::ground: ground(byte, out); return;
    case state::escape:
    case state::escape_escape: after_escape(byte, out); return;
    case state::csi:
    case state::csi_linux:
    case state::ss3: sequence(byte, out); return;
    case state::dcs:
    case state::dcs_escape: control_string(byte, out); return;
    case state::utf8:
      if ((byte & 0xC0) != 0x80) {
        // Cut short: the character is dropped and the byte stands on its own.
        state_ = state::ground;
        ground(byte, out);
        return;
      }
      code_point_ = (code_point_ << 6) | (byte & 0x3F);
      if (--continuations_ > 0) return;
      state_ = state::ground;
      if (code_point_ < smallest_ || code_point_ > 0x10FFFF || (code_point_ >= 0xD800 && code_point_ <= 0xDFFF)) return;
      // A character the code page lacks is not typed at all.
      if (const std::optional<std::uint8_t> code = unicode_to_cp437(code_point_)) {
        legacy_key(press(0, keystroke{*code, 0}), out);
      }
      return;
  }
}

void key_decoder::ground(std::uint8_t byte, decoded_input& out) {
  if (byte == esc) {
    state_ = state::escape;
  } else if (byte < 0x20 || byte == 0x7F) {
    legacy_key(control_key(byte), out);
  } else if (byte < 0x7F) {
    legacy_key(printable_key(byte), out);
  } else if (single_byte_set_) {
    if (const std::uint8_t code = (*single_byte_set_)[byte - 0x80]; code != 0) {
      legacy_key(press(0, keystroke{code, 0}), out);
    }
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    const int extra = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
    continuations_ = static_cast<std::uint8_t>(extra);
    smallest_ = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    code_point_ = byte & (0x3F >> extra);
    state_ = state::utf8;
  }
  // Stray continuation bytes and bytes that never lead UTF-8 are dropped.
}

void key_decoder::start_sequence(state kind, bool alt) {
  state_ = kind;
  parameter_count_ = 0;
  malformed_ = false;
  too_long_ = false;
  sequence_alt_ = alt;
}

void key_decoder::after_escape(std::uint8_t byte, decoded_input& out) {
  const bool doubled = state_ == state::escape_escape;
  if (byte == '[') {
    start_sequence(state::csi, doubled);
    return;
  }
  if (byte == 'O') {
    start_sequence(state::ss3, doubled);
    return;
  }
  if (byte == 'P' && !doubled) {
    start_sequence(state::dcs, false);
    return;
  }
  if (doubled) {
    // ESC ESC then something else: Alt+Esc, and the byte starts afresh.
    legacy_key(alt_key(esc), out);
    state_ = state::ground;
    ground(byte, out);
    return;
  }
  if (byte == esc) {
    state_ = state::escape_escape;
    return;
  }
  state_ = state::ground;
  if (byte < 0x80) {
    legacy_key(alt_key(byte), out);
  } else {
    // Alt with a character beyond ASCII has no PC code; the character alone counts.
    ground(byte, out);
  }
}

void key_decoder::sequence(std::uint8_t byte, decoded_input& out) {
  if (byte == esc) {
    // A new escape cuts the unfinished one off.
    state_ = state::escape;
    return;
  }
  if (byte < 0x20 || byte > 0x7E) {
    state_ = state::ground;
    ground(byte, out);
    return;
  }
  if (state_ == state::csi_linux) {
    // The Linux console's F1 to F5: CSI [ A to CSI [ E.
    state_ = state::ground;
    if (byte >= 'A' && byte <= 'E') legacy_key(function_key(byte - 'A', {.alt = sequence_alt_}), out);
    return;
  }
  if (byte >= 0x30 && byte <= 0x3F) {
    if (parameter_count_ < parameters_.size()) {
      parameters_[parameter_count_++] = static_cast<char>(byte);
    } else {
      too_long_ = true;
    }
    return;
  }
  if (byte < 0x30) {
    malformed_ = true;  // intermediate bytes: not a key
    return;
  }
  if (state_ == state::csi && byte == '[' && parameter_count_ == 0 && !malformed_ && !too_long_) {
    state_ = state::csi_linux;
    return;
  }
  finish_sequence(byte, out);
}

void key_decoder::control_string(std::uint8_t byte, decoded_input& out) {
  if (state_ == state::dcs_escape) {
    if (byte == '\\') {
      state_ = state::ground;
      finish_control_string(out);
      return;
    }
    // Cut off by another escape sequence, which is read as such.
    state_ = state::escape;
    after_escape(byte, out);
    return;
  }
  if (byte == esc) {
    state_ = state::dcs_escape;
  } else if (byte == 0x18 || byte == 0x1A) {
    state_ = state::ground;  // CAN and SUB cancel it
  } else if (parameter_count_ < parameters_.size()) {
    parameters_[parameter_count_++] = static_cast<char>(byte);
  } else {
    too_long_ = true;
  }
}

void key_decoder::finish_control_string(decoded_input& out) {
  if (too_long_) return;
  std::string_view text(parameters_.data(), parameter_count_);
  // The answer to a request for the pen: 1 $ r, the SGR parameters, m; or
  // 0 $ r for a request the terminal does not take.
  if (text.starts_with("0$r")) {
    out.replies.push_back({.what = terminal_reply::kind::pen, .value = -1, .column = 0});
  } else if (text.starts_with("1$r") && text.ends_with('m')) {
    text.remove_prefix(3);
    text.remove_suffix(1);
    out.replies.push_back({.what = terminal_reply::kind::pen, .value = sgr_direct_foreground(text), .column = 0});
  }
}

void key_decoder::finish_sequence(std::uint8_t final_byte, decoded_input& out) {
  const bool ss3 = state_ == state::ss3;
  state_ = state::ground;
  if (malformed_) return;
  const char final_char = static_cast<char>(final_byte);
  const std::string_view text(parameters_.data(), parameter_count_);
  if (!ss3 && final_char == 'c' && text.starts_with('?')) {
    // The device attributes: the first number is the terminal's class, and
    // however many features follow, the answer is this.
    int value = 0;
    for (std::size_t i = 1; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100000; ++i) {
      value = value * 10 + (text[i] - '0');
    }
    out.replies.push_back({.what = terminal_reply::kind::device_attributes, .value = value, .column = 0});
    return;
  }
  if (too_long_) return;
  std::optional<sequence_parameters> parameters = parse_parameters(text);
  if (!parameters) return;

  if (parameters->marker != 0) {
    // Answers to our queries; every other private sequence is dropped.
    if (ss3 || parameters->marker != '?' || parameters->sub_parameters) return;
    if (final_char == 'u' && parameters->fields <= 1) {
      out.replies.push_back({.what = terminal_reply::kind::keyboard_flags,
                             .value = static_cast<int>(parameters->first()), .column = 0});
    }
    return;
  }
  if (final_char == 'R' && !ss3 && cursor_report_expected_ && parameters->fields == 2 &&
      !parameters->sub_parameters) {
    cursor_report_expected_ = false;
    out.replies.push_back({.what = terminal_reply::kind::cursor_position,
                           .value = static_cast<int>(parameters->values[0][0]),
                           .column = static_cast<int>(parameters->values[1][0])});
    return;
  }

  if (final_char == 'u') {
    if (ss3 || parameters->fields == 0) return;
    kitty_key key;
    key.code = parameters->values[0][0];
    key.shifted = parameters->parts[0] > 1 ? parameters->values[0][1] : 0;
    key.base = parameters->parts[0] > 2 ? parameters->values[0][2] : 0;
    const std::optional<modifier_state> held = decode_modifier(parameters->values[1][0], true);
    const std::optional<key_action> action = decode_action(parameters->values[1][1]);
    if (!held || !action || parameters->parts[1] > 2) return;
    key.modifiers = *held;
    key.modifiers.held.alt = key.modifiers.held.alt || sequence_alt_;
    key.action = *action;
    if (parameters->fields > 2) {
      for (std::size_t i = 0; i < parameters->parts[2]; ++i) {
        if (parameters->values[2][i] != 0) key.text[key.text_length++] = parameters->values[2][i];
      }
    }
    kitty_event(key, out);
    return;
  }

  // The legacy forms, which kitty extends with the event type: CSI 1;5:3A.
  if (parameters->fields > 2 || parameters->parts[0] > 1 || parameters->parts[1] > 2) return;
  std::uint32_t first = parameters->values[0][0];
  std::uint32_t modifier = parameters->fields > 1 ? parameters->values[1][0] : 1;
  // Older xterms put a lone modifier after SS3: ESC O 5 P.
  if (ss3 && parameters->fields == 1) {
    modifier = first;
    first = 1;
  }
  // Beyond xterm's 16 it can only be kitty's, with the lock keys in it.
  const bool kitty = parameters->sub_parameters || modifier > 16;
  const std::optional<modifier_state> decoded = decode_modifier(modifier, kitty);
  const std::optional<key_action> action = decode_action(parameters->values[1][1]);
  if (!decoded || !action) return;
  modifiers held = decoded->held;
  held.alt = held.alt || sequence_alt_;

  std::optional<key_event> key;
  if (final_char == '~') {
    if (!ss3) key = tilde_key(static_cast<int>(first), held);
  } else if (final_char == 'Z') {
    if (!ss3 && first <= 1) key = extended(scan_tab, scan_tab, held.ctrl, held.alt);  // Shift+Tab
  } else if (first <= 1) {
    key = letter_key(final_char, held);
  }
  if (!key) return;
  resync(held.shift, held.ctrl, held.alt);
  out.keys.push_back(*action == key_action::release ? released(*key) : *key);
}

void key_decoder::modifier_key_event(const kitty_key& key, decoded_input& out) {
  std::uint8_t pair = 0, bit = 0, scan = 0;
  switch (key.code) {
    case kitty_code::left_shift: pair = held_shift, bit = 0x01, scan = scan_left_shift; break;
    case kitty_code::right_shift: pair = held_shift, bit = 0x02, scan = scan_right_shift; break;
    case kitty_code::left_control: pair = held_ctrl, bit = 0x04, scan = scan_ctrl; break;
    case kitty_code::right_control: pair = held_ctrl, bit = 0x08, scan = scan_ctrl; break;
    case kitty_code::left_alt: pair = held_alt, bit = 0x10, scan = scan_alt; break;
    case kitty_code::right_alt: pair = held_alt, bit = 0x20, scan = scan_alt; break;
    default: return;  // Super, Hyper, Meta and the level shifts: the PC has no such keys
  }
  // The other modifiers are as the event says; this one is as it was before the event,
  // which is how the PC's shift flags stand when its keyboard interrupt sees the key.
  const modifiers& said = key.modifiers.held;
  const held_keys before = held();
  resync(pair == held_shift ? before.shift : said.shift, pair == held_ctrl ? before.ctrl : said.ctrl,
         pair == held_alt ? before.alt : said.alt);
  const held_keys now = held();
  out.keys.push_back(key_event{.scan = scan,
                               .release = key.action == key_action::release,
                               .ctrl = now.ctrl,
                               .alt = now.alt,
                               .produces = std::nullopt});
  if (key.action == key_action::release) {
    held_ = static_cast<std::uint8_t>(held_ & ~bit);
    // Alt let go after keypad digits: the BIOS buffers the character of that
    // number (modulo 256), with no scan code; 0 enters nothing.
    if (!held().alt && alt_number_) {
      if (*alt_number_ != 0) out.keys.push_back(press(0, keystroke{*alt_number_, 0}));
      alt_number_.reset();
    }
  } else {
    if (pair == held_alt && !before.alt) alt_number_.reset();
    held_ = static_cast<std::uint8_t>(held_ | bit);
  }
}

void key_decoder::kitty_event(const kitty_key& key, decoded_input& out) {
  if (key.code >= kitty_code::left_shift && key.code <= kitty_code::last_modifier) {
    modifier_key_event(key, out);
    return;
  }
  const modifiers held = key.modifiers.held;
  const bool release = key.action == key_action::release;
  resync(held.shift, held.ctrl, held.alt);
  key_event event{.scan = 0, .release = release, .ctrl = held.ctrl, .alt = held.alt, .produces = std::nullopt};
  const auto emit = [&](std::uint8_t scan, std::optional<keystroke> produces = std::nullopt) {
    event.scan = scan;
    if (!release) event.produces = produces;
    out.keys.push_back(event);
  };

  switch (key.code) {
    case kitty_code::pause:
      if (key.action == key_action::press) append_pause_key(held, out.keys);
      return;
    case kitty_code::scroll_lock: emit(scan_scroll_lock); return;
    case kitty_code::num_lock: emit(scan_num_lock); return;
    case kitty_code::caps_lock: emit(scan_caps_lock); return;
    case kitty_code::print_screen: emit(scan_print_screen, print_screen_keystroke(held)); return;
    default: break;
  }

  if (key.code >= kitty_code::function_first && key.code <= kitty_code::function_last) {
    const key_event pressed = function_key(static_cast<int>(key.code - kitty_code::function_first), held);
    out.keys.push_back(release ? released(pressed) : pressed);
    alt_number_.reset();
    return;
  }
  const bool on_keypad = key.code >= kitty_code::keypad_first && key.code <= kitty_code::keypad_last;
  if (!release) {
    const int digit = on_keypad ? keypad_digit[key.code - kitty_code::keypad_first] : -1;
    if (held.alt && !held.ctrl && digit >= 0) {
      alt_number_ = static_cast<std::uint8_t>(alt_number_.value_or(0) * 10 + digit);
    } else {
      alt_number_.reset();  // any other key ends the number
    }
  }
  if (on_keypad) {
    std::optional<key_event> pressed = keypad_press(keypad[key.code - kitty_code::keypad_first], held);
    if (!pressed) return;
    out.keys.push_back(release ? released(*pressed) : *pressed);
    return;
  }

  // The main block. The scan code is the key's place on the US layout, which the
  // base-layout key tells where the terminal's layout differs.
  std::uint32_t place = key.base != 0 ? key.base : key.code;
  if (place >= 'A' && place <= 'Z') place += 'a' - 'A';
  std::uint8_t scan = 0;
  switch (place) {
    case kitty_code::escape: scan = scan_escape; break;
    case kitty_code::enter: scan = scan_enter; break;
    case kitty_code::tab: scan = scan_tab; break;
    case kitty_code::backspace: scan = scan_backspace; break;
    default:
      if (place >= ' ' && place <= '~') scan = scan_of(static_cast<std::uint8_t>(place));
      break;
  }
  // Function keys beyond F12, media keys, Menu: none on the PC's keyboard.
  if (key.code >= 0xE000 && key.code <= 0xF8FF) return;
  if (key.code < ' ' && scan == 0) return;
  if (release) {
    if (scan != 0) emit(scan);
    return;
  }

  if (held.alt || held.ctrl) {
    if (scan == 0) return;
    if (!held.alt && key.code < 0x80 && (key.code | 0x20) >= 'a' && (key.code | 0x20) <= 'z') {
      // Ctrl goes by the letter typed, wherever the layout puts it.
      emit(scan, keystroke{static_cast<std::uint8_t>(key.code & 0x1F), scan});
      return;
    }
    emit(scan, held.alt ? alt_keystroke(scan) : ctrl_keystroke(scan));
    return;
  }
  if (key.text_length > 0) {
    // The text the key typed: the layout, Shift and the lock keys already applied.
    const std::optional<keystroke> first = plain_keystroke(scan, key.text[0], held.shift);
    if (scan != 0 || first) emit(scan, first);
    for (std::uint8_t i = 1; i < key.text_length; ++i) {
      if (const std::optional<std::uint8_t> code = unicode_to_cp437(key.text[i]); code && *code != 0) {
        out.keys.push_back(press(0, keystroke{*code, 0}));
      }
    }
    return;
  }
  char32_t typed = key.code;
  if (held.shift) typed = key.shifted != 0 ? key.shifted : us_shifted(typed);
  if (key.modifiers.caps_lock && typed < 0x80 && ((typed | 0x20) >= 'a' && (typed | 0x20) <= 'z')) {
    typed ^= 0x20;
  }
  const std::optional<keystroke> produces = plain_keystroke(scan, typed, held.shift);
  if (scan == 0 && !produces) return;
  emit(scan, produces);
}

void key_decoder::expire(decoded_input& out) {
  switch (state_) {
    case state::escape: legacy_key(control_key(esc), out); break;
    case state::escape_escape: legacy_key(alt_key(esc), out); break;
    case state::csi:
      if (parameter_count_ == 0 && !malformed_ && !too_long_ && !sequence_alt_) legacy_key(alt_key('['), out);
      break;
    case state::ss3:
      if (parameter_count_ == 0 && !malformed_ && !too_long_ && !sequence_alt_) legacy_key(alt_key('O'), out);
      break;
    case state::dcs:
      // Nothing came after ESC P: the user typed Alt+Shift+P. A control string
      // cut short is dropped.
      if (parameter_count_ == 0 && !too_long_) legacy_key(alt_key('P'), out);
      break;
    case state::dcs_escape: legacy_key(control_key(esc), out); break;
    default: break;
  }
  state_ = state::ground;
}

}  // namespace quintaravel::platform::host
