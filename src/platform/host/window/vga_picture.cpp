#include "platform/host/window/vga_picture.h"

#include <algorithm>
#include <cstring>
#include <optional>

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
  return {std::min(start, cell_height - 1), std::min(end, cell_height - 1)};
}

// The foreground and background a cell shows: blinking text hidden shows its background.
std::uint8_t shown_colours(std::uint8_t attribute, blink_state blink) {
  const std::uint8_t background = (attribute >> 4) & 0x07;
  const bool hidden = (attribute & 0x80) != 0 && !blink.text_shown;
  const std::uint8_t foreground = hidden ? background : attribute & 0x0F;
  return static_cast<std::uint8_t>(background << 4 | foreground);
}

// A glyph that lights no pixel: its foreground never shows (but in the cursor).
// Asked of every blinking cell each frame, so its 16 rows are read as two words.
bool blank_glyph(const cp437_glyphs& glyphs, std::uint8_t character) {
  static_assert(sizeof(glyph_rows) == 2 * sizeof(std::uint64_t));
  std::uint64_t words[2];
  std::memcpy(words, glyphs.rows[character].data(), sizeof words);
  return (words[0] | words[1]) == 0;
}

// The cursor's lines over a cell, first << 4 | last, or none.
std::optional<std::uint8_t> cursor_over(const screen_image& image, int row, int column, blink_state blink) {
  if (!image.cursor_visible() || !blink.cursor_shown || image.cursor.row != row || image.cursor.column != column) {
    return std::nullopt;
  }
  const cursor_lines lines = cursor_scan_lines(image.cursor_shape);
  if (lines.last < lines.first) return std::nullopt;
  return static_cast<std::uint8_t>(lines.first << 4 | lines.last);
}

// Draws a cell; the part of it, in the picture, whose pixels it changed.
pixel_rect draw_cell(vga_picture& out, int row, int column, std::uint8_t character, std::uint8_t colours,
                     std::optional<std::uint8_t> cursor, const cp437_glyphs& glyphs) {
  const std::uint32_t background = argb(vga_palette[colours >> 4]);
  const std::uint32_t foreground = argb(vga_palette[colours & 0x0F]);
  const glyph_rows& rows = glyphs.rows[character];
  const bool line_graphics = character >= 0xC0 && character <= 0xDF;
  const int cursor_first = cursor ? *cursor >> 4 : cell_height;
  const int cursor_last = cursor ? *cursor & 0x0F : -1;
  std::uint32_t* line = &out.pixels[static_cast<std::size_t>(row * cell_height * out.width + column * cell_width)];
  int left = cell_width, right = -1, top = cell_height, bottom = -1;
  for (int y = 0; y < cell_height; ++y, line += out.width) {
    std::uint32_t wanted[cell_width];
    if (y >= cursor_first && y <= cursor_last) {
      std::fill_n(wanted, cell_width, foreground);
    } else {
      const std::uint8_t bits = rows[static_cast<std::size_t>(y)];
      for (int x = 0; x < 8; ++x) wanted[x] = (bits & (0x80 >> x)) != 0 ? foreground : background;
      wanted[8] = line_graphics && (bits & 0x01) != 0 ? foreground : background;
    }
    for (int x = 0; x < cell_width; ++x) {
      if (line[x] == wanted[x]) continue;
      line[x] = wanted[x];
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = y;
    }
  }
  if (right < 0) return {};
  return {column * cell_width + left, row * cell_height + top, right - left + 1, bottom - top + 1};
}

}  // namespace

pixel_rect united(const pixel_rect& a, const pixel_rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

bool has_blinking_text(const screen_image& image, const cp437_glyphs& glyphs) {
  const std::size_t cursor = static_cast<std::size_t>(image.cursor.row) * static_cast<std::size_t>(image.columns) +
                             image.cursor.column;
  for (std::size_t i = 0; i < image.cells.size(); ++i) {
    const cell c = image.cells[i];
    // A blinking blank, as a screen cleared in a blinking colour is, looks
    // the same in both phases; under the cursor, the cursor's colour blinks.
    if ((c.attribute & 0x80) != 0 &&
        (!blank_glyph(glyphs, c.character) || (i == cursor && image.cursor_visible()))) {
      return true;
    }
  }
  return false;
}

void draw_picture(const screen_image& image, const cp437_glyphs& glyphs, blink_state blink, vga_picture& out) {
  picture_painter painter;
  painter.paint(image, glyphs, blink);
  out = painter.picture();
}

pixel_rect picture_painter::paint(const screen_image& image, const cp437_glyphs& glyphs, blink_state blink) {
  if (image.rows != rows_ || image.columns != columns_) {
    rows_ = image.rows;
    columns_ = image.columns;
    picture_.width = columns_ * cell_width;
    picture_.height = rows_ * cell_height;
    picture_.pixels.assign(static_cast<std::size_t>(picture_.width) * static_cast<std::size_t>(picture_.height), 0);
    shown_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(columns_), shown_cell{});
  }
  pixel_rect changed;
  changed_areas_.clear();
  for (int row = 0; row < rows_; ++row) {
    // Cells changed side by side are one area: only the pixels they changed.
    pixel_rect run;
    for (int column = 0; column < columns_; ++column) {
      const std::size_t index = static_cast<std::size_t>(row * columns_ + column);
      const cell value = image.cells[index];
      shown_cell wanted{value.character, shown_colours(value.attribute, blink), cursor_over(image, row, column, blink),
                        true};
      // A blank's foreground shows nowhere: a blinking blank, or one whose
      // foreground alone changed, is the same picture.
      if (wanted != shown_[index] && !wanted.cursor && blank_glyph(glyphs, wanted.character)) {
        wanted.colours = static_cast<std::uint8_t>((wanted.colours & 0xF0) | wanted.colours >> 4);
      }
      pixel_rect drawn;
      if (wanted != shown_[index]) {
        shown_[index] = wanted;
        drawn = draw_cell(picture_, row, column, wanted.character, wanted.colours, wanted.cursor, glyphs);
      }
      if (!drawn.empty()) {
        run = united(run, drawn);
        continue;
      }
      if (!run.empty()) changed_areas_.push_back(run);
      run = {};
    }
    if (!run.empty()) changed_areas_.push_back(run);
  }
  for (const pixel_rect& area : changed_areas_) changed = united(changed, area);
  return changed;
}

picture_layout layout_picture(int output_width, int output_height, int picture_width, int picture_height) {
  picture_layout layout;
  output_width = std::max(output_width, 1);
  output_height = std::max(output_height, 1);
  // The largest 4:3 rectangle that fits: as wide as the output where that is
  // no wider than 4:3, else as high (so 1067 x 800 shows all 800 rows).
  int width = output_width;
  int height = width * 3 / 4;
  if (output_width * 3 > output_height * 4) {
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

std::vector<picture_scaler::tap> picture_scaler::taps(int shown, int whole_scale, int picture) {
  // Output pixel i samples the whole-scaled picture (picture * whole_scale
  // wide) at its centre; between two of its pixels the weight is linear.
  std::vector<tap> result(static_cast<std::size_t>(shown));
  const std::int64_t enlarged = static_cast<std::int64_t>(picture) * whole_scale;
  for (int i = 0; i < shown; ++i) {
    // In 1/512ths of an enlarged pixel: (i + 0.5) * enlarged / shown - 0.5.
    const std::int64_t position = ((2 * i + 1) * enlarged * 256) / shown - 256;
    std::int64_t left = position >= 0 ? position / 512 : -1;
    std::uint32_t weight = static_cast<std::uint32_t>((position - left * 512) / 2);
    if (left < 0) {
      left = 0;
      weight = 0;
    }
    std::int64_t right = std::min<std::int64_t>(left + 1, enlarged - 1);
    if (weight > 256) weight = 256;
    result[static_cast<std::size_t>(i)] = {static_cast<int>(left / whole_scale), static_cast<int>(right / whole_scale),
                                           weight};
  }
  return result;
}

void picture_scaler::set_sizes(int output_width, int output_height, int picture_width, int picture_height) {
  output_width_ = std::max(output_width, 1);
  output_height_ = std::max(output_height, 1);
  picture_width_ = std::max(picture_width, 1);
  picture_height_ = std::max(picture_height, 1);
  layout_ = layout_picture(output_width_, output_height_, picture_width_, picture_height_);
  columns_ = taps(layout_.shown.width, layout_.scale_x, picture_width_);
  rows_ = taps(layout_.shown.height, layout_.scale_y, picture_height_);
}

pixel_rect picture_scaler::output_area(const pixel_rect& picture_area) const {
  if (picture_area.empty()) return {};
  // Every output pixel whose taps reach into the area, found by the taps' own bounds.
  const auto span = [](const std::vector<tap>& taps, int first, int last, int offset) {
    int from = -1, to = -1;
    for (int i = 0; i < static_cast<int>(taps.size()); ++i) {
      const tap& t = taps[static_cast<std::size_t>(i)];
      if (t.second >= first && t.first <= last) {
        if (from < 0) from = i;
        to = i;
      }
    }
    return std::pair{from < 0 ? 0 : from + offset, from < 0 ? 0 : to - from + 1};
  };
  const auto [x, width] =
      span(columns_, picture_area.x, picture_area.x + picture_area.width - 1, layout_.shown.x);
  const auto [y, height] =
      span(rows_, picture_area.y, picture_area.y + picture_area.height - 1, layout_.shown.y);
  return {x, y, width, height};
}

void picture_scaler::output_areas(const std::vector<pixel_rect>& picture_areas, std::vector<pixel_rect>& out) const {
  out.clear();
  for (const pixel_rect& cells : picture_areas) {
    const pixel_rect area = output_area(cells);
    if (!area.empty()) out.push_back(area);
  }
  // What a rectangle of its own costs the server over its pixels, in pixels:
  // about as much as copying a 64 x 64 square (Xvfb, a put 1.7 us, a pixel 0.34 ns).
  constexpr long rectangle_cost = 64 * 64;
  // A change that many pieces make is a screen's change: one rectangle.
  constexpr std::size_t most_pieces = 32;
  const auto size = [](const pixel_rect& r) { return static_cast<long>(r.width) * r.height; };
  if (out.size() > most_pieces) {
    pixel_rect all;
    for (const pixel_rect& area : out) all = united(all, area);
    out.assign(1, all);
    return;
  }
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < out.size() && !joined; ++i) {
      for (std::size_t j = i + 1; j < out.size() && !joined; ++j) {
        const pixel_rect both = united(out[i], out[j]);
        if (size(both) > size(out[i]) + size(out[j]) + rectangle_cost) continue;
        out[i] = both;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
        joined = true;
      }
    }
  }
}

namespace {

std::uint32_t blend(std::uint32_t a, std::uint32_t b, std::uint32_t weight) {
  if (weight == 0 || a == b) return a;
  const std::uint32_t rb = ((a & 0xFF00FF) * (256 - weight) + (b & 0xFF00FF) * weight) >> 8 & 0xFF00FF;
  const std::uint32_t g = ((a & 0x00FF00) * (256 - weight) + (b & 0x00FF00) * weight) >> 8 & 0x00FF00;
  return 0xFF000000u | rb | g;
}

}  // namespace

const std::uint32_t* picture_scaler::widened(const vga_picture& picture, int row, int keep, int from, int to) const {
  for (const widened_row& held : widened_) {
    if (held.row == row) return held.pixels.data();
  }
  widened_row& slot = widened_[0].row == keep ? widened_[1] : widened_[0];
  slot.row = row;
  slot.pixels.resize(static_cast<std::size_t>(to - from));
  const std::uint32_t* source = &picture.pixels[static_cast<std::size_t>(row * picture.width)];
  const int left = layout_.shown.x;
  for (int x = from; x < to; ++x) {
    const tap& column = columns_[static_cast<std::size_t>(x - left)];
    slot.pixels[static_cast<std::size_t>(x - from)] = blend(source[column.first], source[column.second], column.weight);
  }
  return slot.pixels.data();
}

void picture_scaler::scale(const vga_picture& picture, const pixel_rect& area, std::uint32_t* output, int pitch,
                           int origin_x, int origin_y) const {
  const pixel_rect& shown = layout_.shown;
  // Each picture row is widened once, then output rows blend two of them:
  // the same sums as blending all four picture pixels for every output pixel.
  for (widened_row& held : widened_) held.row = -1;
  const int area_end = area.x + area.width;
  const int from = std::clamp(shown.x, area.x, area_end);
  const int to = std::clamp(shown.x + shown.width, from, area_end);
  // Where in each line of `output` the area's columns, and the picture's, start and end.
  const int left = area.x - origin_x, right = area_end - origin_x;
  const int inner_left = from - origin_x, inner_right = to - origin_x;
  for (int y = area.y; y < area.y + area.height; ++y) {
    std::uint32_t* line = output + static_cast<std::ptrdiff_t>(y - origin_y) * pitch;
    const bool inside_rows = y >= shown.y && y < shown.y + shown.height;
    if (!inside_rows) {
      std::fill(line + left, line + right, 0xFF000000u);
      continue;
    }
    const tap& row = rows_[static_cast<std::size_t>(y - shown.y)];
    // A row made from the same picture rows as the one above is that row again
    // (most of them, enlarged by whole numbers).
    if (y > area.y && y - 1 >= shown.y) {
      const tap& above = rows_[static_cast<std::size_t>(y - 1 - shown.y)];
      if (above.first == row.first && above.second == row.second && above.weight == row.weight) {
        const std::uint32_t* previous = line - pitch;
        std::copy(previous + left, previous + right, line + left);
        continue;
      }
    }
    std::fill(line + left, line + inner_left, 0xFF000000u);
    std::fill(line + inner_right, line + right, 0xFF000000u);
    if (from == to) continue;
    const std::uint32_t* upper = widened(picture, row.first, -1, from, to);
    if (row.weight == 0 || row.first == row.second) {
      std::copy(upper, upper + (to - from), line + inner_left);
      continue;
    }
    const std::uint32_t* lower = widened(picture, row.second, row.first, from, to);
    for (int x = 0; x < to - from; ++x) line[inner_left + x] = blend(upper[x], lower[x], row.weight);
  }
}

pixel_rect first_window_size(int desktop_width, int desktop_height) {
  const int room_width = desktop_width * 4 / 5;
  const int room_height = desktop_height * 4 / 5;
  // Heights that show the 400 rows crisply: a whole multiple of 540 (both
  // directions enlarged by whole numbers, then one smooth step), or of 400
  // (every scan line the same whole number of pixels high). 720 x 540 at least.
  int height = 540;
  const auto consider = [&](int candidate) {
    const int width = (candidate * 4 + 1) / 3;
    if (candidate > height && candidate <= room_height && width <= room_width) height = candidate;
  };
  for (int times = 2; times * 400 <= room_height; ++times) consider(times * 400);
  for (int times = 2; times * 540 <= room_height; ++times) consider(times * 540);
  return {0, 0, height % 540 == 0 ? height / 540 * 720 : (height * 4 + 1) / 3, height};
}

}  // namespace quintaravel::platform::host
