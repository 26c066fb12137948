#pragma once
// Sees every key press and release before the system's keyboard handling and
// turns the break, pause and printer-echo keys into requests for poll_events.
// It runs on the keyboard's own context: it only raises flags, never waits.

#include <cstdint>

#include "runtime/frame_state.h"
#include "platform/dos.h"
#include "platform/keyboard.h"

namespace quintaravel::frame {

namespace scan {
inline constexpr std::uint8_t ctrl = 0x1D;
inline constexpr std::uint8_t left_shift = 0x2A;
inline constexpr std::uint8_t right_shift = 0x36;
inline constexpr std::uint8_t print_screen = 0x37;
inline constexpr std::uint8_t alt = 0x38;
inline constexpr std::uint8_t caps_lock = 0x3A;
inline constexpr std::uint8_t num_lock = 0x45;
inline constexpr std::uint8_t scroll_lock = 0x46;  // Break with Ctrl
inline constexpr std::uint8_t insert = 0x52;
}  // namespace scan

class keyboard_watcher final : public platform::key_hook {
 public:
  keyboard_watcher(runtime::frame_state& state, const platform::dos& dos) : state_(state), dos_(dos) {}
  platform::hook_verdict on_key(const platform::key_event& event) override;

 private:
  void raise(std::atomic<bool>& request);

  runtime::frame_state& state_;
  const platform::dos& dos_;
};

}  // namespace quintaravel::frame
