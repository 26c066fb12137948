#include "platform/host/window/vga_picture.h"

#include <algorithm>


namespace quintaravel::platform::host {

namespace {

// The cursor's scan lines in a 16-line cell. The start and end lines the
// program sets are the CGA's 8-line ones, which the VGA's BIOS scales.
struct cursor_lines {
  int first = 0, last = -1;
};
cursor_lines cursor_scan_lines(std::uint16_t shape) {
  int start = (shape >> 8) & 0x1F;
  int end = shape & 0x1F;
  if (start <= 7 && end <= 7) {
    // An underline stays at the bottom; anything else grows with the cell.
    if (start >= 5 && end >= start) {
      start += 7;
      end += 7;
    } else {
      start *= 2;
      end = end * 2 + 1;
    }
  }
  start = std::min(start, cell_height - 1);
  end = std::min(end, cell_height - 1);
  return {start, end};
}

}  // namespace

bool has_blinking_text(const screen_image& image) {
  return std::any_of(image.cells.begin(), image.cells.end(), [](const cell& c) { return (c.attribute & 0x80) != 0; });
}

void draw_picture(const screen_image& image, const cp437_glyphs& glyphs, blink_state blink, vga_picture& out) {
  out.width = image.columns * cell_width;
  out.height = image.rows * cell_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  for (int row = 0; row < image.rows; ++row) {
    for (int column = 0; column < image.columns; ++column) {
      const cell value = image.cells[static_cast<std::size_t>(row * image.columns + column)];
      const std::uint32_t background = argb(vga_palette[(value.attribute >> 4) & 0x07]);
      const bool hidden = (value.attribute & 0x80) != 0 && !blink.text_shown;
      const std::uint32_t foreground = hidden ? background : argb(vga_palette[value.attribute & 0x0F]);
      const glyph_rows& rows = glyphs.rows[value.character];
      const bool line_graphics = value.character >= 0xC0 && value.character <= 0xDF;
      std::uint32_t* line = &out.pixels[static_cast<std::size_t>(row * cell_height * out.width + column * cell_width)];
      for (int y = 0; y < cell_height; ++y, line += out.width) {
        const std::uint8_t bits = rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < 8; ++x) line[x] = (bits & (0x80 >> x)) != 0 ? foreground : background;
        line[8] = line_graphics && (bits & 0x01) != 0 ? foreground : background;
      }
    }
  }
  if (!image.cursor_visible() || !blink.cursor_shown) return;
  if (image.cursor.row >= image.rows || image.cursor.column >= image.columns) return;
  const cell under = image.cells[static_cast<std::size_t>(image.cursor.row * image.columns + image.cursor.column)];
  const std::uint32_t colour = argb(vga_palette[under.attribute & 0x0F]);
  const cursor_lines lines = cursor_scan_lines(image.cursor_shape);
  for (int y = lines.first; y <= lines.last; ++y) {
    std::uint32_t* line = &out.pixels[static_cast<std::size_t>((image.cursor.row * cell_height + y) * out.width +
                                                               image.cursor.column * cell_width)];
    std::fill_n(line, cell_width, colour);
  }
}

picture_layout layout_picture(int output_width, int output_height, int picture_width, int picture_height) {
  picture_layout layout;
  output_width = std::max(output_width, 1);
  output_height = std::max(output_height, 1);
  // The largest 4:3 rectangle that fits.
  int width = output_width;
  int height = width * 3 / 4;
  if (height > output_height) {
    height = output_height;
    width = std::min(output_width, height * 4 / 3);
  }
  width = std::max(width, 1);
  height = std::max(height, 1);
  layout.shown = {(output_width - width) / 2, (output_height - height) / 2, width, height};
  layout.scale_x = std::max(1, width / std::max(picture_width, 1));
  layout.scale_y = std::max(1, height / std::max(picture_height, 1));
  return layout;
}

pixel_rect first_window_size(int desktop_width, int desktop_height) {
  const int room_width = desktop_width * 4 / 5;
  const int room_height = desktop_height * 4 / 5;
  const int times = std::max(1, std::min(room_width / 720, room_height / 540));
  return {0, 0, 720 * times, 540 * times};
}

}  // namespace quintaravel::platform::host
