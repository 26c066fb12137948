#pragma once
// A keyboard of the test's own on a Wayland compositor, through its virtual
// keyboard protocol: the compositor's usual keymap (evdev rules, pc105, us),
// sent once, then keys by their evdev codes, as a real keyboard's would
// come. The compositor hands the keymap to the focused window once, when the
// keyboard first types, and never a keymap of its own making per key.

#include <cstdint>
#include <string>
#include <vector>

struct wl_display;
struct wl_proxy;
struct wl_registry;
struct wl_seat;

namespace quintaravel::testing {

class wayland_keyboard {
 public:
  // Connects to the compositor at `socket` in `runtime` (an XDG runtime folder).
  wayland_keyboard(const std::string& runtime, const std::string& socket);
  ~wayland_keyboard();
  wayland_keyboard(const wayland_keyboard&) = delete;
  wayland_keyboard& operator=(const wayland_keyboard&) = delete;

  // Empty once the keyboard is there; otherwise what failed.
  const std::string& failure() const { return failure_; }
  // Presses and releases the key (an evdev code, KEY_Y ...), with the
  // keymap's Control held when `control` is set. False when the compositor
  // went away.
  bool tap(std::uint32_t key, bool control = false);

 private:
  bool send_modifiers(std::uint32_t depressed);
  bool key(std::uint32_t key, bool pressed);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* keyboard_ = nullptr;
  std::uint32_t control_mask_ = 0;
  std::uint32_t time_ms_ = 1;
  std::string failure_;

  static void on_global(void* self, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
};

}  // namespace quintaravel::testing
