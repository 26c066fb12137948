#pragma once
// The picture a VGA makes of the text memory, and where it goes in a window.
// Pure: cells and glyphs in, pixels out, so it is checked without a display.

#include <cstdint>
#include <vector>

#include "platform/host/screen_image.h"
#include "platform/host/screen_timing.h"
#include "platform/host/vga_palette.h"
#include "platform/host/window/console_font.h"

namespace quintaravel::platform::host {

inline constexpr int cell_width = 9;   // 8 pixels of the glyph and a ninth column
inline constexpr int cell_height = 16;

// One pixel as 0xAARRGGBB.
constexpr std::uint32_t argb(const rgb& colour) {
  return 0xFF000000u | static_cast<std::uint32_t>(colour.red) << 16 | static_cast<std::uint32_t>(colour.green) << 8 |
         colour.blue;
}

struct vga_picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row by row, 0xAARRGGBB
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
  friend bool operator==(const vga_picture&, const vga_picture&) = default;
};

// Draws every cell: background and foreground from the attribute (bit 7
// blinks), the ninth column blank except for the line-drawing codes C0h-DFh,
// which repeat the eighth; the cursor, where it is on, in its cell's
// foreground over its scan lines. Blinking text and the cursor follow `blink`.
void draw_picture(const screen_image& image, const cp437_glyphs& glyphs, blink_state blink, vga_picture& out);

// Whether a picture of this image changes with the blink phases.
bool has_blinking_text(const screen_image& image);

struct pixel_rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const pixel_rect&, const pixel_rect&) = default;
};

// How a picture is shown in an output of a size: at the 4:3 shape of a VGA
// monitor, as large as fits, centred, black round it. It is first enlarged by
// whole numbers, pixel by pixel, then smoothly by what remains (at most one
// smooth step, and none where the whole numbers reach the size).
struct picture_layout {
  pixel_rect shown;
  int scale_x = 1;
  int scale_y = 1;
  friend bool operator==(const picture_layout&, const picture_layout&) = default;
};
picture_layout layout_picture(int output_width, int output_height, int picture_width, int picture_height);

// The first window: the largest whole multiple of 720 x 540 that fits in 80 %
// of the desktop (at least one).
pixel_rect first_window_size(int desktop_width, int desktop_height);

}  // namespace quintaravel::platform::host
