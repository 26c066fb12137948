#pragma once
// Turns what a terminal sends for its keys into the PC keyboard's key presses:
// the scan code of the key pressed, the Ctrl and Alt state, and the keystroke
// the BIOS would buffer for it (US layout, enhanced keyboard).
//
// The decoder is a pure state machine over the bytes; time enters only through
// expire(), which the owner calls when no byte came for escape_timeout, so that
// a lone ESC becomes the Esc key. Any byte sequence is taken: what is not a key
// is consumed and dropped, and the state never grows.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/keyboard.h"

namespace quintaravel::platform::host {

class key_decoder {
 public:
  static constexpr std::chrono::milliseconds escape_timeout{50};

  void feed(std::span<const std::uint8_t> bytes, std::vector<key_event>& out);
  void feed(std::uint8_t byte, std::vector<key_event>& out);
  // Ends what is pending: a lone ESC is the Esc key, ESC [ and ESC O are Alt+[
  // and Alt+O, anything else half-received is dropped.
  void expire(std::vector<key_event>& out);
  // Whether bytes are held that a later byte or expire() will settle.
  bool pending() const { return state_ != state::ground; }

 private:
  enum class state : std::uint8_t { ground, escape, escape_escape, csi, csi_linux, ss3, utf8 };

  void ground(std::uint8_t byte, std::vector<key_event>& out);
  void after_escape(std::uint8_t byte, std::vector<key_event>& out);
  void sequence(std::uint8_t byte, std::vector<key_event>& out);
  void finish_sequence(std::uint8_t final_byte, std::vector<key_event>& out);
  void start_sequence(state kind, bool alt);

  state state_ = state::ground;
  // Collected parameter bytes of a CSI or SS3 sequence; longer ones are dropped.
  std::array<char, 16> parameters_{};
  std::uint8_t parameter_count_ = 0;
  bool malformed_ = false;  // too long, or with intermediate bytes
  bool sequence_alt_ = false;  // the sequence came after an extra ESC
  // A UTF-8 character being collected.
  char32_t code_point_ = 0;
  char32_t smallest_ = 0;
  std::uint8_t continuations_ = 0;
};

}  // namespace quintaravel::platform::host
