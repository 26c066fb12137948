#pragma once
// Turns what a terminal sends for its keys into the PC keyboard's key presses
// and releases: the scan code of the key, the Ctrl and Alt state, and the
// keystroke the BIOS would buffer for it (US layout, enhanced keyboard).
//
// It reads the xterm family and the Linux console's sequences, UTF-8 text
// (mapped to code page 437), and the kitty keyboard protocol's key events,
// which add releases, repeats and the keys a legacy terminal never reports
// (Pause, Scroll Lock, Print Screen, Num Lock, Caps Lock, the modifier keys).
//
// Use, from one thread (the decoder has no lock and no clock):
//   decoded_input in;
//   decoder.feed(bytes, in);        // in.keys: events in order; in.replies:
//                                   // answers to the terminal's queries
//   if (decoder.pending()) wait at most key_decoder::escape_timeout for
//   more bytes; if none came, decoder.expire(in);
//   decoder.expect_cursor_report(); // before sending CSI 6n, and
//   decoder.expect_cursor_report(false) once the answer's time is up
// The owner clears `in` when it has handed the events on. Terminal replies are
// never keys: they come out only in `replies`. A device control string
// (ESC P ... ESC \) is a terminal's answer, never keys; ESC P left alone for
// the escape timeout is Alt+Shift+P.
//
// With the kitty protocol, push all five enhancements (CSI > 31 u): the
// associated text gives the characters of any layout, the alternate keys the
// US place of each key (its scan code), the event types the releases. With
// fewer, the decoder falls back on the US layout for shifted characters.
//
// The decoder is a pure state machine over the bytes: any byte sequence is
// taken, what is not a key is consumed and dropped, and the state never grows.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/keyboard.h"

namespace quintaravel::platform::host {

// An answer of the terminal to one of the queries sent at start.
struct terminal_reply {
  enum class kind : std::uint8_t {
    keyboard_flags,     // CSI ? flags u: the terminal speaks the kitty keyboard protocol
    device_attributes,  // CSI ? ... c: the primary device attributes, the answer every terminal gives
    cursor_position,    // CSI row ; column R, only while one is expected
    pen,                // DCS 1 $ r ... m ST: the pen as the terminal holds it (DECRQSS of SGR)
  };
  kind what = kind::device_attributes;
  // The flags, the row (1-based), or the pen's 24-bit foreground as 0xRRGGBB
  // (-1 when it has none, or the terminal refused the request).
  int value = 0;
  int column = 0;  // the column (1-based) of a cursor position
  friend bool operator==(const terminal_reply&, const terminal_reply&) = default;
};

struct decoded_input {
  std::vector<key_event> keys;
  std::vector<terminal_reply> replies;
  void clear() {
    keys.clear();
    replies.clear();
  }
};

class key_decoder {
 public:
  static constexpr std::chrono::milliseconds escape_timeout{50};
  // The longest parameter string a sequence may have to count; longer ones are dropped.
  static constexpr std::size_t parameter_capacity = 64;

  // Text typed in a single-byte set rather than UTF-8: each byte from 0x80 on
  // is the code page 437 code here, 0 for one it lacks (not typed at all).
  void use_single_byte_set(const std::array<std::uint8_t, 128>& codes) { single_byte_set_ = codes; }

  void feed(std::span<const std::uint8_t> bytes, decoded_input& out);
  void feed(std::uint8_t byte, decoded_input& out);
  // Ends what is pending: a lone ESC is the Esc key, ESC [ and ESC O are Alt+[
  // and Alt+O, anything else half-received is dropped.
  void expire(decoded_input& out);
  // Whether bytes are held that a later byte or expire() will settle.
  bool pending() const { return state_ != state::ground; }

  // The next CSI row ; column R is the answer to a cursor position query, not
  // Shift+F3 (which a legacy terminal sends in the same form). The owner sets
  // it before asking and clears it when the answer's time is up.
  void expect_cursor_report(bool expected = true) { cursor_report_expected_ = expected; }
  bool cursor_report_expected() const { return cursor_report_expected_; }

  // The modifier keys held as the terminal's own press and release events tell.
  struct held_keys {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    friend bool operator==(const held_keys&, const held_keys&) = default;
  };
  held_keys held() const;

 private:
  enum class state : std::uint8_t { ground, escape, escape_escape, csi, csi_linux, ss3, utf8, dcs, dcs_escape };

  void ground(std::uint8_t byte, decoded_input& out);
  void after_escape(std::uint8_t byte, decoded_input& out);
  void sequence(std::uint8_t byte, decoded_input& out);
  void finish_sequence(std::uint8_t final_byte, decoded_input& out);
  void control_string(std::uint8_t byte, decoded_input& out);
  void finish_control_string(decoded_input& out);
  void start_sequence(state kind, bool alt);
  void legacy_key(const key_event& event, decoded_input& out);

  struct kitty_key;
  void kitty_event(const kitty_key& key, decoded_input& out);
  void modifier_key_event(const kitty_key& key, decoded_input& out);
  void resync(bool shift, bool ctrl, bool alt);

  state state_ = state::ground;
  // Collected parameter bytes of a CSI or SS3 sequence, or a control string's text.
  std::array<char, parameter_capacity> parameters_{};
  std::uint8_t parameter_count_ = 0;
  bool malformed_ = false;  // with intermediate bytes
  bool too_long_ = false;   // more parameter bytes than we keep
  bool sequence_alt_ = false;  // the sequence came after an extra ESC
  // A UTF-8 character being collected.
  char32_t code_point_ = 0;
  char32_t smallest_ = 0;
  std::uint8_t continuations_ = 0;
  bool cursor_report_expected_ = false;
  // Modifier keys held, one bit per key: left and right Shift, Ctrl, Alt.
  std::uint8_t held_ = 0;
  std::optional<std::array<std::uint8_t, 128>> single_byte_set_;
  // A character code being entered with Alt and the keypad digits.
  std::optional<std::uint8_t> alt_number_;
};

}  // namespace quintaravel::platform::host
