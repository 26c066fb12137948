#include "platform/host/key_decoder.h"

#include <optional>
#include <string_view>

#include "platform/host/cp437.h"

namespace quintaravel::platform::host {

namespace {

constexpr std::uint8_t esc = 0x1B;

// Make codes of the US layout for printable ASCII, from space to tilde.
constexpr std::array<std::uint8_t, 95> ascii_scan = [] {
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

constexpr std::uint8_t scan_of(std::uint8_t printable) { return ascii_scan[printable - ' ']; }

constexpr std::uint8_t scan_escape = 0x01, scan_backspace = 0x0E, scan_tab = 0x0F, scan_enter = 0x1C;

key_event press(std::uint8_t scan, keystroke produces, bool ctrl = false, bool alt = false) {
  key_event event{.scan = scan, .release = false, .ctrl = ctrl, .alt = alt, .produces = std::nullopt};
  event.produces.emplace(produces);
  return event;
}

key_event extended(std::uint8_t scan, std::uint8_t code, bool ctrl = false, bool alt = false) {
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
constexpr block_key key_home{0x47, 0x77, 0x97}, key_up{0x48, 0x8D, 0x98}, key_page_up{0x49, 0x84, 0x99},
    key_left{0x4B, 0x73, 0x9B}, key_centre{0x4C, 0x8F, 0x00}, key_right{0x4D, 0x74, 0x9D},
    key_end{0x4F, 0x75, 0x9F}, key_down{0x50, 0x91, 0xA0}, key_page_down{0x51, 0x76, 0xA1},
    key_insert{0x52, 0x92, 0xA2}, key_delete{0x53, 0x93, 0xA3};

// As the BIOS decides: Alt before Ctrl before Shift; Shift leaves the grey keys alone.
key_event block(const block_key& key, modifiers held) {
  const std::uint8_t code = held.alt ? key.alt : held.ctrl ? key.ctrl : key.scan;
  key_event event = extended(key.scan, code, held.ctrl, held.alt);
  if (code == 0) event.produces.reset();
  return event;
}

// F1 is 0; F1 to F10 and F11, F12 have separate code ranges.
key_event function_key(int index, modifiers held) {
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

// Parameters of a key sequence: "", "n", "n;m" with decimal numbers.
struct key_parameters {
  int first = 0;        // 0 when absent
  int modifier = 1;     // xterm's 1 + shift + 2 alt + 4 ctrl + 8 meta
  int count = 0;
};

std::optional<key_parameters> parse_parameters(std::string_view text) {
  key_parameters parsed;
  int values[2] = {0, 0};
  bool present[2] = {false, false};
  int index = 0;
  for (const char c : text) {
    if (c == ';') {
      if (++index > 1) return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (values[index] > 999) return std::nullopt;
      values[index] = values[index] * 10 + (c - '0');
      present[index] = true;
    } else {
      return std::nullopt;  // private markers, sub-parameters: no key of ours
    }
  }
  parsed.count = text.empty() ? 0 : index + 1;
  parsed.first = present[0] ? values[0] : 0;
  if (index == 1) parsed.modifier = present[1] ? values[1] : 1;
  return parsed;
}

std::optional<modifiers> decode_modifier(int value) {
  if (value < 1 || value > 16) return std::nullopt;
  const int bits = value - 1;
  return modifiers{.shift = (bits & 1) != 0, .alt = (bits & 2) != 0 || (bits & 8) != 0, .ctrl = (bits & 4) != 0};
}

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

}  // namespace

void key_decoder::feed(std::span<const std::uint8_t> bytes, std::vector<key_event>& out) {
  for (const std::uint8_t byte : bytes) feed(byte, out);
}

void key_decoder::feed(std::uint8_t byte, std::vector<key_event>& out) {
  switch (state_) {
    case state::ground: ground(byte, out); return;
    case state::escape:
    case state::escape_escape: after_escape(byte, out); return;
    case state::csi:
    case state::csi_linux:
    case state::ss3: sequence(byte, out); return;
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
        out.push_back(press(0, keystroke{*code, 0}));
      }
      return;
  }
}

void key_decoder::ground(std::uint8_t byte, std::vector<key_event>& out) {
  if (byte == esc) {
    state_ = state::escape;
  } else if (byte < 0x20 || byte == 0x7F) {
    out.push_back(control_key(byte));
  } else if (byte < 0x7F) {
    out.push_back(printable_key(byte));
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
  sequence_alt_ = alt;
}

void key_decoder::after_escape(std::uint8_t byte, std::vector<key_event>& out) {
  const bool doubled = state_ == state::escape_escape;
  if (byte == '[') {
    start_sequence(state::csi, doubled);
    return;
  }
  if (byte == 'O') {
    start_sequence(state::ss3, doubled);
    return;
  }
  if (doubled) {
    // ESC ESC then something else: Alt+Esc, and the byte starts afresh.
    out.push_back(alt_key(esc));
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
    out.push_back(alt_key(byte));
  } else {
    // Alt with a character beyond ASCII has no PC code; the character alone counts.
    ground(byte, out);
  }
}

void key_decoder::sequence(std::uint8_t byte, std::vector<key_event>& out) {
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
    if (byte >= 'A' && byte <= 'E') out.push_back(function_key(byte - 'A', {.alt = sequence_alt_}));
    return;
  }
  if (byte >= 0x30 && byte <= 0x3F) {
    if (parameter_count_ < parameters_.size()) {
      parameters_[parameter_count_++] = static_cast<char>(byte);
    } else {
      malformed_ = true;
    }
    return;
  }
  if (byte < 0x30) {
    malformed_ = true;  // intermediate bytes: not a key
    return;
  }
  if (state_ == state::csi && byte == '[' && parameter_count_ == 0 && !malformed_) {
    state_ = state::csi_linux;
    return;
  }
  finish_sequence(byte, out);
}

void key_decoder::finish_sequence(std::uint8_t final_byte, std::vector<key_event>& out) {
  const bool ss3 = state_ == state::ss3;
  state_ = state::ground;
  if (malformed_) return;
  std::optional<key_parameters> parameters =
      parse_parameters(std::string_view(parameters_.data(), parameter_count_));
  if (!parameters) return;
  // Older xterms put a lone modifier after SS3: ESC O 5 P.
  if (ss3 && parameters->count == 1) {
    parameters->modifier = parameters->first;
    parameters->first = 1;
  }
  std::optional<modifiers> held = decode_modifier(parameters->modifier);
  if (!held) return;
  held->alt = held->alt || sequence_alt_;

  std::optional<key_event> key;
  const char final_char = static_cast<char>(final_byte);
  if (final_char == '~') {
    if (!ss3) key = tilde_key(parameters->first, *held);
  } else if (final_char == 'Z') {
    if (!ss3 && parameters->first <= 1) key = extended(scan_tab, scan_tab, held->ctrl, held->alt);  // Shift+Tab
  } else if (parameters->first <= 1) {
    key = letter_key(final_char, *held);
  }
  if (key) out.push_back(*key);
}

void key_decoder::expire(std::vector<key_event>& out) {
  switch (state_) {
    case state::escape: out.push_back(control_key(esc)); break;
    case state::escape_escape: out.push_back(alt_key(esc)); break;
    case state::csi:
      if (parameter_count_ == 0 && !malformed_ && !sequence_alt_) out.push_back(alt_key('['));
      break;
    case state::ss3:
      if (parameter_count_ == 0 && !malformed_ && !sequence_alt_) out.push_back(alt_key('O'));
      break;
    default: break;
  }
  state_ = state::ground;
}

}  // namespace quintaravel::platform::host
