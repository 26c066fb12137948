/*
 * Checks a window's pixels for text by drawing the cells that should be there and comparing. Cells
 * become a picture at the screen's own resolution, which is then taken through the same two steps
 * as the display: enlargement by whole numbers, then linear filtering to the 4:3 area inside the
 * window. To find text of unknown colours, each cell's colours are first guessed from the window,
 * and the cell drawn in them must match within a small tolerance. Positions inside the drawing
 * code are 0-based pixels, while text rows and columns are 1-based.
 */
#include "support/vga_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/host/vga_palette.h"

namespace quintaravel::testing {

// Packs a colour as 0xRRGGBB: red 170, green 85, blue 0 gives 0xAA5500. The mask keeps any index
// within the sixteen entries.
std::uint32_t vga_colour(int index) {
  const platform::host::rgb c = platform::host::vga_palette[static_cast<std::size_t>(index & 15)];
  return static_cast<std::uint32_t>(c.red) << 16 | static_cast<std::uint32_t>(c.green) << 8 | c.blue;
}

picture draw_cells(const std::vector<std::vector<model_cell>>& lines, const glyph_source& glyphs, bool text_shown) {
  picture p;
  p.height = static_cast<int>(lines.size()) * cell_height;
  // The width comes from the first line, so no other line may be longer.
  p.width = lines.empty() ? 0 : static_cast<int>(lines.front().size()) * cell_width;
  p.pixels.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0);
  for (std::size_t line = 0; line < lines.size(); ++line) {
    for (std::size_t column = 0; column < lines[line].size(); ++column) {
      const model_cell c = lines[line][column];
      // Attribute 0x9E is foreground 14 on background 1 with the blink bit set; while text_shown
      // is false such a cell is drawn as background throughout.
      const std::uint32_t foreground = vga_colour(c.attribute & 0x0F);
      const std::uint32_t background = vga_colour((c.attribute >> 4) & 0x07);
      const bool hidden = (c.attribute & 0x80) != 0 && !text_shown;
      const glyph_rows rows = glyphs(c.character);
      // The line graphics run on into the ninth column; everything else leaves it blank.
      const bool ninth_repeats = c.character >= 0xC0 && c.character <= 0xDF;
      for (int y = 0; y < cell_height; ++y) {
        const std::uint8_t bits = rows[static_cast<std::size_t>(y)];
        for (int x = 0; x < cell_width; ++x) {
          // The top bit is the leftmost pixel. The column past the eighth repeats bit 0 for codes
          // 0xC0 to 0xDF, which joins horizontal lines across cells.
          const bool on = x < 8 ? (bits & (0x80 >> x)) != 0 : ninth_repeats && (bits & 0x01) != 0;
          const int px = static_cast<int>(column) * cell_width + x;
          const int py = static_cast<int>(line) * cell_height + y;
          p.pixels[static_cast<std::size_t>(py) * p.width + px] = on && !hidden ? foreground : background;
        }
      }
    }
  }
  return p;
}

screen_view view_in(int window_width, int window_height) {
  // 4:3: the height is three quarters of the width.
  screen_view v;
  // Fits the largest 4:3 area and centres it. A window of 1920 by 1080 is too wide, so the area is
  // 1440 by 1080 at x 240; one of 1000 by 1000 is too tall and gets 1000 by 750 at y 125.
  if (window_width * 3 <= window_height * 4) {
    v.width = window_width;
    v.height = window_width * 3 / 4;
  } else {
    v.height = window_height;
    v.width = window_height * 4 / 3;
  }
  v.x = (window_width - v.width) / 2;
  v.y = (window_height - v.height) / 2;
  // The whole-number step rounds down but never below 1, so a window smaller than the screen is
  // still filtered from a full picture.
  v.scale_x = std::max(1, v.width / screen_width);
  v.scale_y = std::max(1, v.height / screen_height);
  return v;
}

namespace {

// Shift 16 gives red, 8 green and 0 blue.
std::uint32_t channel(std::uint32_t p, int shift) { return (p >> shift) & 0xFF; }

// Where a window pixel's centre falls in the picture scaled by whole numbers,
// as a texel position for linear filtering: the texel to the left (above) and
// the weight of the next one.
struct tap {
  int first = 0;
  // From 0 up to but not including 1; 0 means the next texel has no part and must not be read.
  double weight = 0;
};
tap locate(int window_offset, int placed_size, int scaled_size) {
  // Works from pixel centres, hence the halves. Two texels shown on three pixels give -0.17, 0.5
  // and 1.17: the first is clamped to texel 0, the second mixes both texels equally, the third is
  // clamped to texel 1. Clamping sets the weight to 0, so no texel beyond the edge is read.
  const double u = (window_offset + 0.5) * scaled_size / placed_size - 0.5;
  const double first = std::floor(u);
  tap t{static_cast<int>(first), u - first};
  if (t.first < 0) t = {0, 0};
  if (t.first >= scaled_size - 1) t = {scaled_size - 1, 0};
  return t;
}

}  // namespace

scaled_part show_part(const picture& source, int left, int top, const screen_view& view) {
  const screen_view& at = view;
  const int sx = view.scale_x, sy = view.scale_y;
  const int scaled_width = screen_width * sx, scaled_height = screen_height * sy;
  // A texel of the whole-number picture lies on this picture's pixel, or outside the part.
  const auto inside_x = [&](int texel) { return texel / sx >= left && texel / sx < left + source.width; };
  const auto inside_y = [&](int texel) { return texel / sy >= top && texel / sy < top + source.height; };
  // Division undoes the whole-number step: at a scale of 2, texels 6 and 7 are both screen pixel
  // 3. Subtracting left and top then gives the position within the part.
  const auto texel = [&](int tx, int ty) { return source.at(tx / sx - left, ty / sy - top); };

  // The window's columns and rows whose filter reads only texels of the part.
  std::vector<std::pair<int, tap>> columns, rows;
  for (int x = 0; x < at.width; ++x) {
    const tap t = locate(x, at.width, scaled_width);
    // A pixel that would mix in a neighbour outside the part is left out, since the colour there
    // is unknown.
    if (inside_x(t.first) && (t.weight == 0 || inside_x(t.first + 1))) columns.emplace_back(x, t);
  }
  for (int y = 0; y < at.height; ++y) {
    const tap t = locate(y, at.height, scaled_height);
    if (inside_y(t.first) && (t.weight == 0 || inside_y(t.first + 1))) rows.emplace_back(y, t);
  }
  scaled_part out;
  // A part too small to own any window pixel gives an empty result.
  if (columns.empty() || rows.empty()) return out;
  out.window_x = at.x + columns.front().first;
  out.window_y = at.y + rows.front().first;
  // Positions grow with the window offset, so the kept columns and rows are unbroken runs and
  // their first and last entries bound the result.
  out.pixels.width = columns.back().first - columns.front().first + 1;
  out.pixels.height = rows.back().first - rows.front().first + 1;
  out.pixels.pixels.assign(static_cast<std::size_t>(out.pixels.width) * static_cast<std::size_t>(out.pixels.height),
                           0);
  for (const auto& [y, ty] : rows) {
    for (const auto& [x, tx] : columns) {
      std::uint32_t value = 0;
      for (const int shift : {16, 8, 0}) {
        // Mixes along the row first, then between the two rows, each channel by itself. Going from
        // 0 to 170 at weight 0.25 gives 42.5, which is rounded once, at the end, to 43.
        const auto mix = [&](int row) {
          const double a = channel(texel(tx.first, row), shift);
          const double b = tx.weight == 0 ? a : channel(texel(tx.first + 1, row), shift);
          return a + (b - a) * tx.weight;
        };
        const double upper = mix(ty.first);
        const double lower = ty.weight == 0 ? upper : mix(ty.first + 1);
        const double v = upper + (lower - upper) * ty.weight;
        value |= static_cast<std::uint32_t>(std::lround(v)) << shift;
      }
      out.pixels.pixels[static_cast<std::size_t>(y + at.y - out.window_y) * out.pixels.width +
                        (x + at.x - out.window_x)] = value;
    }
  }
  return out;
}

difference compare(const scaled_part& expected, const picture& window) {
  difference d;
  for (int y = 0; y < expected.pixels.height; ++y) {
    for (int x = 0; x < expected.pixels.width; ++x) {
      const int wx = expected.window_x + x, wy = expected.window_y + y;
      const std::uint32_t want = expected.pixels.at(x, y);
      const std::uint32_t got = wx < window.width && wy < window.height ? window.at(wx, wy) : 0xFFFFFFFFu;
      for (const int shift : {16, 8, 0}) {
        const int off = std::abs(static_cast<int>(channel(want, shift)) - static_cast<int>(channel(got, shift)));
        // Keeps the worst single channel, not a sum, and the first pixel in row order that reached
        // it.
        if (off > d.largest) d = {off, wx, wy, want, got};
      }
    }
  }
  return d;
}

namespace {

// The palette colour nearest to a pixel.
int nearest_colour(std::uint32_t pixel) {
  int best = 0, best_distance = 1 << 30;
  for (int i = 0; i < 16; ++i) {
    int distance = 0;
    for (const int shift : {16, 8, 0}) {
      const int d = static_cast<int>(channel(pixel, shift)) - static_cast<int>(channel(vga_colour(i), shift));
      distance += d * d;
    }
    // Squared distances are at most 3 * 255 * 255 = 195075, far below the starting value. On a tie
    // the lower index stays.
    if (distance < best_distance) best = i, best_distance = distance;
  }
  return best;
}

// The colour the window shows at a pixel of the glyph whose neighbours above
// and below are lit alike (so the smooth step mixes it with nothing else),
// for the lit or the unlit pixels; -1 where the glyph has none.
int colour_of(const picture& window, const screen_view& at, int left, int top, const glyph_rows& rows, bool lit) {
  const auto bit = [&](int x, int y) {
    return y >= 0 && y < cell_height && (rows[static_cast<std::size_t>(y)] & (0x80 >> x)) != 0;
  };
  // The first and last rows are skipped because they lack a neighbour within the glyph.
  for (int y = 1; y + 1 < cell_height; ++y) {
    for (int x = 0; x < 8; ++x) {
      if (bit(x, y) != lit || bit(x, y - 1) != lit || bit(x, y + 1) != lit) continue;
      // Maps the centre of the screen pixel into the window: at twice the width, pixel 3 has its
      // centre at 3.5 and lands 7 pixels into the view.
      const int wx = at.x + static_cast<int>((left + x + 0.5) * at.width / screen_width);
      const int wy = at.y + static_cast<int>((top + y + 0.5) * at.height / screen_height);
      if (wx >= window.width || wy >= window.height) return -1;
      return nearest_colour(window.at(wx, wy));
    }
  }
  return -1;
}

bool shows_cell(const picture& window, const screen_view& at, int left, int top, std::uint8_t code,
                const glyph_source& glyphs) {
  constexpr int tolerance = 8;
  const glyph_rows rows = glyphs(code);
  const bool blank = std::all_of(rows.begin(), rows.end(), [](std::uint8_t r) { return r == 0; });
  // Draws the cell in the given colours and filters it just as the window was, so softened edges
  // are compared with softened edges.
  const auto shows = [&](int foreground, int background) {
    const auto attribute = static_cast<std::uint8_t>(foreground | background << 4);
    const picture cell = draw_cells({{model_cell{code, attribute}}}, glyphs);
    return compare(show_part(cell, left, top, at), window).largest <= tolerance;
  };
  // Bit 7 is blink, so the background is one of the first eight.
  const int background = colour_of(window, at, left, top, rows, false);
  // A blank glyph has no lit pixels to sample, so one colour serves for both and the cell must be
  // evenly filled with it.
  if (blank) return background >= 0 && background < 8 && shows(background, background);
  const int foreground = colour_of(window, at, left, top, rows, true);
  if (foreground >= 0 && background >= 0) {
    // With both colours sampled a single drawing decides. Equal colours are refused, as the glyph
    // could not be seen.
    return background < 8 && foreground != background && shows(foreground, background);
  }
  // A glyph of thin strokes only: every pair.
  for (int b = 0; b < 8; ++b) {
    for (int f = 0; f < 16; ++f) {
      // Up to 120 drawings, 8 backgrounds by 15 differing foregrounds, so this is the slow path.
      if (f != b && shows(f, b)) return true;
    }
  }
  return false;
}

}  // namespace

bool shows_text(const picture& window, const screen_view& view, int row, int column,
                const std::string& text, const glyph_source& glyphs) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int left = (column - 1 + static_cast<int>(i)) * cell_width, top = (row - 1) * cell_height;
    // Each byte is a character code for one cell, not UTF-8. Cells are judged separately, so
    // colours may change within the text; an empty text is always found.
    if (!shows_cell(window, view, left, top, static_cast<std::uint8_t>(text[i]), glyphs)) return false;
  }
  return true;
}

int find_text(const picture& window, const screen_view& view, int row, const std::string& text,
              const glyph_source& glyphs) {
  // Stops where the text would pass column 80: five characters are tried up to column 76. The
  // leftmost match wins, and 0 is free to mean not found because columns start at 1.
  for (int column = 1; column + static_cast<int>(text.size()) - 1 <= 80; ++column) {
    if (shows_text(window, view, row, column, text, glyphs)) return column;
  }
  return 0;
}

}  // namespace quintaravel::testing
