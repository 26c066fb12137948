#pragma once
// What the display holds at one moment, as the program's thread hands it to a
// console's drawing thread.

#include <cstdint>
#include <vector>

#include "platform/display.h"

namespace quintaravel::platform::host {

struct screen_image {
  int rows = 25;
  int columns = 80;
  std::vector<cell> cells = std::vector<cell>(25 * 80);
  cursor_position cursor;
  std::uint16_t cursor_shape = 0x0607;

  // Copies a display without allocating once the geometry is known.
  void copy_from(display& source);
  // Whether the cursor is on (the BIOS hides it with bit 5 of the start line).
  bool cursor_visible() const { return (cursor_shape & 0x2000) == 0; }
};

}  // namespace quintaravel::platform::host
