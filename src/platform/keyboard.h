#pragma once
// The keyboard BIOS and the keyboard interrupt.

#include <cstdint>
#include <optional>

namespace quintaravel::platform {

struct keystroke {
  std::uint8_t character = 0;
  std::uint8_t scan = 0;
  friend bool operator==(const keystroke&, const keystroke&) = default;
};

// One key press or release as the keyboard interrupt sees it, before the BIOS.
struct key_event {
  std::uint8_t scan = 0;         // PC scan code of the key, without the release bit
  bool release = false;
  bool ctrl = false;             // shift state at that moment
  bool alt = false;
  std::optional<platform::keystroke> produces;  // what the BIOS would buffer for it, if anything
};

enum class hook_verdict { pass_on, drop };

// Sees every press and release first, outside the program's flow; must not block.
class key_hook {
 public:
  virtual ~key_hook() = default;
  virtual hook_verdict on_key(const key_event& event) = 0;
};

inline constexpr std::size_t type_ahead_capacity = 15;

class keyboard {
 public:
  virtual ~keyboard() = default;
  // Whether the enhanced services are in use (enhanced keyboard on a suitable machine).
  virtual bool enhanced() const = 0;
  // The next keystroke without taking it.
  virtual std::optional<keystroke> peek() = 0;
  // Takes the next keystroke, blocking until there is one.
  virtual keystroke take() = 0;
  // Empties the type-ahead buffer.
  virtual void flush() = 0;
  // nullptr removes the hook.
  virtual void set_hook(key_hook* hook) = 0;
};

}  // namespace quintaravel::platform
