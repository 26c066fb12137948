#pragma once
// The picture a VGA shows for text cells, written out from its rules, and the
// ways a window's picture read back from the X server is held against it: the
// 9 x 16 cell (the ninth column blank except for the line graphics C0h-DFh,
// which repeat the eighth), the 16 colours, blink, and the 720 x 400 picture
// shown at 4:3 in a window (letterboxed, a whole-number nearest scale, then
// one smooth step to the final size).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/x_display.h"

namespace quintaravel::testing {

inline constexpr int cell_width = 9;
inline constexpr int cell_height = 16;
inline constexpr int screen_width = 80 * cell_width;   // 720
inline constexpr int screen_height = 25 * cell_height;  // 400

// The 8 x 16 bitmap of a code, one byte a row, the leftmost pixel in bit 7.
using glyph_rows = std::array<std::uint8_t, cell_height>;
using glyph_source = std::function<glyph_rows(std::uint8_t code)>;

struct model_cell {
  std::uint8_t character = ' ';
  std::uint8_t attribute = 0x07;
};

std::uint32_t vga_colour(int index);

// The cells' pixels at 720 x 400 scale: columns cells wide, one row of cells
// high per line; text_shown: the phase of blink (cells with bit 7 show only
// their background when false).
picture draw_cells(const std::vector<std::vector<model_cell>>& lines, const glyph_source& glyphs,
                   bool text_shown = true);

// How the 720 x 400 picture is shown in a window of a size: in the largest
// 4:3 rectangle that fits, centred, black around it; enlarged first by whole
// numbers, pixel by pixel, as far as they go within that rectangle, then
// smoothly (linear filtering) by what remains.
struct screen_view {
  int x = 0, y = 0, width = 0, height = 0;
  int scale_x = 1, scale_y = 1;
};
screen_view view_in(int window_width, int window_height);

// The window's pixels expected for a part of the screen (in 720 x 400 pixels:
// from (left, top), source.width x source.height) as the view shows it: those
// of the window's pixels whose filter reads only the part, at (window_x,
// window_y).
struct scaled_part {
  int window_x = 0, window_y = 0;
  picture pixels;
};
scaled_part show_part(const picture& source, int left, int top, const screen_view& view);

// How far a window's pixels are from the expected ones: the largest
// difference of one channel, and where it is.
struct difference {
  int largest = 0;
  int x = 0, y = 0;  // in the window
  std::uint32_t expected = 0, found = 0;
};
difference compare(const scaled_part& expected, const picture& window);

// Whether the window shows the text at the row and column (1-based) in some
// pair of colours, whatever they are, foreground other than background where
// a glyph has pixels.
bool shows_text(const picture& window, const screen_view& view, int row, int column,
                const std::string& text, const glyph_source& glyphs);
// The first column where the row shows the text, or 0.
int find_text(const picture& window, const screen_view& view, int row, const std::string& text,
              const glyph_source& glyphs);

}  // namespace quintaravel::testing
