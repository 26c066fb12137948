#pragma once
// A look at the Wayland display before SDL's Wayland video starts: SDL 2.26
// dereferences the seat it expects every desktop to have, and a compositor
// that offers none (a headless one with no input device) crashes the whole
// process inside SDL's start. A display without a seat has no keyboard to
// type to the window either.

#include <string>

namespace quintaravel::platform::host {

enum class wayland_display_state {
  usable,       // it answers and offers a seat
  no_seat,      // it answers, but has no seat (no keyboard)
  unreachable,  // no connection (no such socket, or libwayland-client missing)
};

// Connects to the display WAYLAND_DISPLAY names, lists its globals and
// disconnects; `why` says what was missing.
wayland_display_state look_at_wayland_display(std::string& why);

}  // namespace quintaravel::platform::host
