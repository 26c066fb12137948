#pragma once
// The picture a VGA makes of the text memory, and that picture shown in a
// window of any size. Pure: cells and glyphs in, pixels out, so it is checked
// without a display. Only what changed is drawn again.

#include <cstdint>
#include <optional>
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

struct pixel_rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const pixel_rect&, const pixel_rect&) = default;
};
// The smallest rectangle holding both.
pixel_rect united(const pixel_rect& a, const pixel_rect& b);

struct vga_picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row by row, 0xAARRGGBB
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Draws every cell: background and foreground from the attribute (bit 7
// blinks), the ninth column blank except for the line-drawing codes C0h-DFh,
// which repeat the eighth; the cursor, where it is on, in its cell's
// foreground over its scan lines. Blinking text and the cursor follow `blink`.
void draw_picture(const screen_image& image, const cp437_glyphs& glyphs, blink_state blink, vga_picture& out);

// Whether a picture of this image changes with the blink phases.
bool has_blinking_text(const screen_image& image, const cp437_glyphs& glyphs);

// The picture kept up to date: each paint draws only the cells that look
// different from the last one, and says where the picture changed.
class picture_painter {
 public:
  // The picture's pixels that changed; empty when none did.
  pixel_rect paint(const screen_image& image, const cp437_glyphs& glyphs, blink_state blink);
  // The same, as the rectangles round the pixels that changed in each run of
  // changed cells: a spin changes a few numbers of a row and the cursor's
  // cell, whose rectangle round them all would be most of the screen's width
  // and two rows.
  const std::vector<pixel_rect>& changed_areas() const { return changed_areas_; }
  const vga_picture& picture() const { return picture_; }

 private:
  struct shown_cell {
    std::uint8_t character = 0;
    std::uint8_t colours = 0;  // foreground and background as shown
    std::optional<std::uint8_t> cursor;  // the cursor's lines drawn over it
    bool drawn = false;
    friend bool operator==(const shown_cell&, const shown_cell&) = default;
  };
  vga_picture picture_;
  std::vector<shown_cell> shown_;
  std::vector<pixel_rect> changed_areas_;
  int rows_ = 0, columns_ = 0;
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

// The picture enlarged into an output of its own size, as layout_picture says.
class picture_scaler {
 public:
  void set_sizes(int output_width, int output_height, int picture_width, int picture_height);
  const picture_layout& layout() const { return layout_; }
  int output_width() const { return output_width_; }
  int output_height() const { return output_height_; }
  int picture_width() const { return picture_width_; }
  int picture_height() const { return picture_height_; }
  // The output's pixels that a change of these picture pixels touches.
  pixel_rect output_area(const pixel_rect& picture_area) const;
  // The same for each of these areas, those that lie close joined into one
  // where that costs fewer pixels than a rectangle of their own does.
  void output_areas(const std::vector<pixel_rect>& picture_areas, std::vector<pixel_rect>& out) const;
  // Fills that part of the output (row by row, `pitch` pixels apart), the
  // letterbox black. `output` starts at the output's pixel (origin_x,
  // origin_y): its top left corner, or the area's own where it holds the
  // area alone.
  void scale(const vga_picture& picture, const pixel_rect& area, std::uint32_t* output, int pitch, int origin_x = 0,
             int origin_y = 0) const;

 private:
  // For each output column (row): the two picture columns (rows) it lies
  // between and the second one's weight out of 256.
  struct tap {
    int first = 0, second = 0;
    std::uint32_t weight = 0;
  };
  static std::vector<tap> taps(int shown, int whole_scale, int picture);
  // A picture row enlarged across output columns [from, to), kept while a
  // scale needs it; the slot that holds `keep` is not reused.
  const std::uint32_t* widened(const vga_picture& picture, int row, int keep, int from, int to) const;

  picture_layout layout_;
  int output_width_ = 0, output_height_ = 0;
  int picture_width_ = 0, picture_height_ = 0;
  std::vector<tap> columns_, rows_;
  // Scratch of one scale at a time (one thread's, the window's).
  struct widened_row {
    int row = -1;
    std::vector<std::uint32_t> pixels;
  };
  mutable widened_row widened_[2];
};

// The first window: the largest 4:3 window that fits in 80 % of the desktop
// whose height is a whole multiple of 540 (720 x 540 enlarged by whole
// numbers) or of 400 (every one of the 400 scan lines equally high); 720 x
// 540 at least.
pixel_rect first_window_size(int desktop_width, int desktop_height);

}  // namespace quintaravel::platform::host
