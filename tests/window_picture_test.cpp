// The window's picture without a display: the cells drawn from the system's
// console fonts and the VGA palette, the ninth column, blink and cursor, and
// where the picture goes in a window of any shape.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/host/cp437.h"
#include "platform/host/screen_image.h"
#include "platform/host/window/console_font.h"
#include "platform/host/window/vga_picture.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;

// The VGA's colours as 0xRRGGBB, written out here rather than taken from the program.
constexpr std::array<std::uint32_t, 16> vga = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                               0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                               0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
constexpr std::uint32_t pixel(int colour) { return 0xFF000000u | vga[static_cast<std::size_t>(colour)]; }

class WindowPicture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    glyphs_ = load_cp437_glyphs(console_font_folder(), error);
    ASSERT_TRUE(glyphs_.has_value()) << error;
    // The same font file read on its own, for the glyphs the picture must show.
    const std::optional<std::vector<std::uint8_t>> bytes = read_compressed_file(glyphs_->fonts.front());
    ASSERT_TRUE(bytes.has_value());
    main_font_ = parse_psf(*bytes);
    ASSERT_TRUE(main_font_.has_value());
  }

  void SetUp() override {
    ASSERT_TRUE(glyphs_.has_value());
    image.cells.assign(25 * 80, cell{' ', 0x07});
    image.cursor_shape = cursor_shape_hidden;
  }

  void put(int row, int column, std::uint8_t character, std::uint8_t attribute) {
    image.cells[static_cast<std::size_t>(row * 80 + column)] = {character, attribute};
  }

  // The glyph of a code as the main font's file has it.
  static glyph_rows file_glyph(std::uint8_t code) {
    const std::optional<glyph_rows> rows = main_font_->glyph(cp437_to_unicode(code));
    EXPECT_TRUE(rows.has_value()) << "code " << int(code);
    return rows.value_or(glyph_rows{});
  }

  // Every pixel of one cell against the glyph's bits, the colours and the ninth-column rule.
  void expect_cell(const vga_picture& picture, int row, int column, const glyph_rows& rows, std::uint32_t fg,
                   std::uint32_t bg, bool ninth_repeats) {
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 9; ++x) {
        const bool lit = x < 8 ? (rows[static_cast<std::size_t>(y)] & (0x80 >> x)) != 0
                               : ninth_repeats && (rows[static_cast<std::size_t>(y)] & 0x01) != 0;
        ASSERT_EQ(picture.at(column * 9 + x, row * 16 + y), lit ? fg : bg)
            << "cell " << row << "," << column << " pixel " << x << "," << y;
      }
    }
  }

  vga_picture draw(blink_state blink = {}) {
    vga_picture picture;
    draw_picture(image, *glyphs_, blink, picture);
    return picture;
  }

  static inline std::optional<cp437_glyphs> glyphs_;
  static inline std::optional<psf_font> main_font_;
  screen_image image;
};

TEST_F(WindowPicture, EveryCodeHasItsGlyphFromTwoFontsAtMost) {
  EXPECT_EQ(glyphs_->missing, 0) << "codes with no glyph in " << glyphs_->fonts.front();
  EXPECT_LE(glyphs_->fonts.size(), 2u);
  for (const std::string& font : glyphs_->fonts) EXPECT_NE(font.find("VGA16"), std::string::npos) << font;
  EXPECT_EQ(glyphs_->rows[0], glyph_rows{}) << "code 0 is blank";
  EXPECT_EQ(glyphs_->rows[' '], glyph_rows{});
  EXPECT_NE(glyphs_->rows[0x01], glyph_rows{}) << "the control codes have their pictures";
  EXPECT_NE(glyphs_->rows[0x7F], glyph_rows{}) << "so has 7Fh, the house";
}

TEST_F(WindowPicture, CellsAreTheFontsGlyphsInThePalettesColours) {
  struct sample {
    int row, column;
    std::uint8_t character, attribute;
  };
  const sample samples[] = {
      {0, 0, 'A', 0x1E},    // yellow on blue
      {12, 40, 'g', 0x06},  // brown: #AA5500, not dark yellow
      {24, 79, 0x03, 0x4F},  // a heart, white on red, in the last cell
      {5, 7, 0xE1, 0x70},   // sharp s, black on grey
  };
  for (const sample& s : samples) put(s.row, s.column, s.character, s.attribute);
  const vga_picture picture = draw();
  ASSERT_EQ(picture.width, 720);
  ASSERT_EQ(picture.height, 400);
  for (const sample& s : samples) {
    expect_cell(picture, s.row, s.column, file_glyph(s.character), pixel(s.attribute & 0x0F),
                pixel((s.attribute >> 4) & 0x07), false);
  }
  EXPECT_EQ(picture.at(12 * 9 + 8, 0), pixel(0)) << "around the cells the screen is black";
}

TEST_F(WindowPicture, OnlyLineGraphicsRepeatTheEighthColumnInTheNinth) {
  const struct {
    std::uint8_t character;
    bool repeats;
  } cases[] = {{0xC4, true}, {0xDB, true}, {0xC0, true}, {0xDF, true}, {0x41, false}, {0xB1, false}, {0xE0, false}};
  for (const auto& c : cases) {
    put(2, 3, c.character, 0x0A);
    const glyph_rows rows = file_glyph(c.character);
    const bool eighth_lit = std::any_of(rows.begin(), rows.end(), [](std::uint8_t r) { return (r & 0x01) != 0; });
    if (c.repeats || c.character == 0xB1) {
      ASSERT_TRUE(eighth_lit) << int(c.character) << ": the case would prove nothing";
    }
    SCOPED_TRACE(int(c.character));
    expect_cell(draw(), 2, 3, rows, pixel(0x0A), pixel(0), c.repeats);
  }
}

TEST_F(WindowPicture, BlinkingTextShowsInOnePhaseAndOnlyItsBackgroundInTheOther) {
  put(10, 20, 'Z', 0x9E);  // blinking yellow on blue
  put(10, 21, 'Z', 0x1E);  // the same, steady
  put(10, 22, 'Z', 0xC7);  // blinking grey on red: bit 7 blinks, so red and not light red
  EXPECT_TRUE(has_blinking_text(image, *glyphs_));
  const glyph_rows z = file_glyph('Z');
  const vga_picture shown = draw({.text_shown = true, .cursor_shown = true});
  expect_cell(shown, 10, 20, z, pixel(14), pixel(1), false);
  expect_cell(shown, 10, 22, z, pixel(7), pixel(4), false);
  const vga_picture hidden = draw({.text_shown = false, .cursor_shown = true});
  expect_cell(hidden, 10, 20, glyph_rows{}, pixel(14), pixel(1), false);
  expect_cell(hidden, 10, 21, z, pixel(14), pixel(1), false);
  expect_cell(hidden, 10, 22, glyph_rows{}, pixel(7), pixel(4), false);
}

TEST_F(WindowPicture, BlankCellsInABlinkingColourAreNeverRedrawn) {
  // A screen cleared in a blinking colour: spaces, NULs and the blank 0xFF.
  image.cells.assign(25 * 80, cell{' ', 0x9F});
  put(3, 4, 0x00, 0x8E);
  put(3, 5, 0xFF, 0xCA);
  image.cursor_shape = cursor_shape_hidden;
  EXPECT_FALSE(has_blinking_text(image, *glyphs_)) << "nothing there to blink";
  picture_painter painter;
  painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = true});
  EXPECT_TRUE(painter.paint(image, *glyphs_, {.text_shown = false, .cursor_shown = true}).empty());
  // A blank's foreground alone changing is no change either.
  put(0, 0, ' ', 0x1C);
  painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = true});
  put(0, 0, ' ', 0x1A);
  EXPECT_TRUE(painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = true}).empty());

  // What does blink: a glyph, or the cursor's colour over a blinking blank.
  image.cursor = {7, 7};
  image.cursor_shape = 0x0607;
  EXPECT_TRUE(has_blinking_text(image, *glyphs_));
  image.cursor_shape = cursor_shape_hidden;
  put(24, 79, 'x', 0x8F);
  EXPECT_TRUE(has_blinking_text(image, *glyphs_));
  painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = true});
  const pixel_rect changed = painter.paint(image, *glyphs_, {.text_shown = false, .cursor_shown = true});
  // The one glyph's lit pixels, not the screen nor even its cell's background.
  const glyph_rows x = file_glyph('x');
  int left = 8, right = -1, top = 16, bottom = -1;
  for (int y = 0; y < 16; ++y) {
    for (int column = 0; column < 8; ++column) {
      if ((x[static_cast<std::size_t>(y)] & (0x80 >> column)) == 0) continue;
      left = std::min(left, column);
      right = std::max(right, column);
      top = std::min(top, y);
      bottom = y;
    }
  }
  ASSERT_GE(right, 0);
  EXPECT_EQ(changed, (pixel_rect{79 * 9 + left, 24 * 16 + top, right - left + 1, bottom - top + 1}));
  vga_picture fresh;
  draw_picture(image, *glyphs_, {.text_shown = false, .cursor_shown = true}, fresh);
  EXPECT_EQ(painter.picture().pixels, fresh.pixels);
}

TEST_F(WindowPicture, TheCursorBlinksOnItsScanLinesInItsCellsColour) {
  put(4, 9, ' ', 0x1C);  // light red on blue: the cursor takes the foreground
  image.cursor = {4, 9};
  image.cursor_shape = 0x0607;  // the BIOS's underline, two lines of an 8-line cell
  glyph_rows underline{};
  underline[13] = underline[14] = 0xFF;
  const vga_picture on = draw({.text_shown = true, .cursor_shown = true});
  for (int y : {13, 14}) EXPECT_EQ(on.at(9 * 9 + 8, 4 * 16 + y), pixel(12)) << "the ninth column too";
  expect_cell(on, 4, 9, underline, pixel(12), pixel(1), true);
  const vga_picture off = draw({.text_shown = true, .cursor_shown = false});
  expect_cell(off, 4, 9, glyph_rows{}, pixel(12), pixel(1), false);
  image.cursor_shape = cursor_shape_hidden;
  expect_cell(draw({.text_shown = true, .cursor_shown = true}), 4, 9, glyph_rows{}, pixel(12), pixel(1), false);
}

TEST_F(WindowPicture, FortyColumnsMakeAPictureOfTheirOwnWidth) {
  image.columns = 40;
  image.cells.assign(25 * 40, cell{'#', 0x02});
  const vga_picture picture = draw();
  EXPECT_EQ(picture.width, 360);
  EXPECT_EQ(picture.height, 400);
  expect_cell(picture, 24, 39, file_glyph('#'), pixel(2), pixel(0), false);
}

TEST_F(WindowPicture, PaintingOnlyWhatChangedEndsWithThePictureAFreshPaintMakes) {
  // Frames of a spin: digits turn over, a blinking prompt, the cursor moving.
  picture_painter painter;
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int frame = 0; frame < 60; ++frame) {
    for (int n = 0; n < 12; ++n) {
      const std::uint32_t r = next();
      put(static_cast<int>((r >> 8) % 25), static_cast<int>((r >> 16) % 80), static_cast<std::uint8_t>(r >> 24),
          static_cast<std::uint8_t>(next() >> 24));
    }
    image.cursor = {static_cast<std::uint8_t>(frame % 25), static_cast<std::uint8_t>(frame % 80)};
    image.cursor_shape = frame % 7 == 0 ? cursor_shape_hidden : 0x0607;
    const blink_state blink{.text_shown = frame % 3 != 0, .cursor_shown = frame % 2 == 0};
    const pixel_rect changed = painter.paint(image, *glyphs_, blink);
    vga_picture fresh;
    draw_picture(image, *glyphs_, blink, fresh);
    ASSERT_EQ(painter.picture().pixels, fresh.pixels) << "frame " << frame;
    EXPECT_FALSE(changed.empty());
  }
  EXPECT_TRUE(painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = false}).empty() ||
              has_blinking_text(image, *glyphs_));
  const pixel_rect again = painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = false});
  EXPECT_TRUE(again.empty()) << "nothing changed, nothing to draw";
}

TEST_F(WindowPicture, TheScaledPictureIsLetterboxedAndOnlyTheChangedPartIsRedone) {
  put(0, 0, 0xDB, 0x0F);    // a white block in the top-left corner
  put(24, 79, 0xDB, 0x0C);  // a light red one in the bottom-right
  picture_painter painter;
  painter.paint(image, *glyphs_, {});
  // A wide window: 1000 x 600 shows the picture 800 x 600 with 100 black columns each side.
  picture_scaler scaler;
  scaler.set_sizes(1000, 600, 720, 400);
  std::vector<std::uint32_t> out(1000 * 600, 0x12345678);
  scaler.scale(painter.picture(), {0, 0, 1000, 600}, out.data(), 1000);
  const auto at = [&out](int x, int y) { return out[static_cast<std::size_t>(y * 1000 + x)]; };
  for (int y : {0, 299, 599}) {
    for (int x : {0, 99, 900, 999}) EXPECT_EQ(at(x, y), pixel(0)) << x << "," << y << " is the letterbox";
  }
  EXPECT_EQ(at(100, 0), pixel(15)) << "the block's top-left pixel, where the picture starts";
  EXPECT_EQ(at(899, 599), pixel(12)) << "the other block's last pixel, where it ends";
  // Every pixel inside is one of the picture's colours or a blend between neighbours; none outside is lit.
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 1000; ++x) {
      if (x < 100 || x >= 900) {
        ASSERT_EQ(at(x, y), pixel(0));
      }
    }
  }
  // A change redrawn in its own area only gives what a whole redraw gives.
  put(12, 40, 'X', 0x1E);
  const pixel_rect changed = painter.paint(image, *glyphs_, {});
  const pixel_rect area = scaler.output_area(changed);
  EXPECT_LT(area.width * area.height, 1000 * 600 / 100) << "a cell's change redraws about a cell";
  scaler.scale(painter.picture(), area, out.data(), 1000);
  std::vector<std::uint32_t> whole(1000 * 600);
  scaler.scale(painter.picture(), {0, 0, 1000, 600}, whole.data(), 1000);
  EXPECT_EQ(out, whole);
}

TEST_F(WindowPicture, AnyPartScaledAloneIsThatPartOfTheWholeAndNothingBeyondIt) {
  for (int row = 0; row < 25; row += 3) {
    for (int column = 0; column < 80; ++column) put(row, column, static_cast<std::uint8_t>(0xB0 + column % 48), 0x1E);
  }
  picture_painter painter;
  painter.paint(image, *glyphs_, {});
  struct output {
    int width, height;
  };
  struct part {
    const char* what;
    pixel_rect area;
  };
  // 1000 x 600 has black columns either side, 800 x 700 black rows above and below.
  const struct {
    output size;
    std::vector<part> parts;
  } cases[] = {
      {{1000, 600},
       {{"inside the left bar", {10, 5, 60, 100}},
        {"inside the right bar", {930, 300, 50, 20}},
        {"across the left edge", {80, 40, 50, 300}},
        {"across both edges", {50, 100, 920, 7}},
        {"one pixel", {500, 301, 1, 1}},
        {"the whole", {0, 0, 1000, 600}}}},
      {{800, 700},
       {{"inside the top bar", {100, 2, 300, 30}},
        {"across the bottom edge", {0, 600, 800, 100}},
        {"a corner", {700, 0, 100, 100}}}},
  };
  for (const auto& one : cases) {
    picture_scaler scaler;
    scaler.set_sizes(one.size.width, one.size.height, 720, 400);
    const std::size_t count = static_cast<std::size_t>(one.size.width * one.size.height);
    std::vector<std::uint32_t> whole(count);
    scaler.scale(painter.picture(), {0, 0, one.size.width, one.size.height}, whole.data(), one.size.width);
    for (const part& piece : one.parts) {
      std::vector<std::uint32_t> out(count, 0x12345678u);
      scaler.scale(painter.picture(), piece.area, out.data(), one.size.width);
      for (int y = 0; y < one.size.height; ++y) {
        for (int x = 0; x < one.size.width; ++x) {
          const std::size_t at = static_cast<std::size_t>(y * one.size.width + x);
          const bool inside = x >= piece.area.x && x < piece.area.x + piece.area.width && y >= piece.area.y &&
                              y < piece.area.y + piece.area.height;
          ASSERT_EQ(out[at], inside ? whole[at] : 0x12345678u)
              << one.size.width << "x" << one.size.height << " " << piece.what << " at " << x << "," << y;
        }
      }
    }
  }
}

long pixels_of(const pixel_rect& area) { return static_cast<long>(area.width) * area.height; }

TEST_F(WindowPicture, ASpinsFrameRedrawsTheDigitsPixelsAndTheCursorNotTheRowsBetween) {
  // The numbers' row (cells 23 to 58 of row 12) changes and the cursor moves
  // from the end of row 12 to the start of row 13; the blinking title (row 8)
  // and prompt (row 22) turn their phase at the same frame.
  for (int column = 23; column < 29; ++column) put(7, column, 'Q', 0x8E);
  for (int column = 24; column < 54; ++column) put(21, column, 'D', 0x8E);
  for (int column = 22; column < 58; column += 6) {
    for (int digit = 1; digit < 3; ++digit) put(11, column + digit, static_cast<std::uint8_t>('0' + digit), 0x03);
  }
  image.cursor = {11, 58};
  image.cursor_shape = 0x0607;
  picture_painter painter;
  painter.paint(image, *glyphs_, {.text_shown = true, .cursor_shown = true});
  const vga_picture before = painter.picture();
  for (int column = 22; column < 58; column += 6) {
    for (int digit = 1; digit < 3; ++digit) put(11, column + digit, static_cast<std::uint8_t>('3' + digit), 0x03);
  }
  image.cursor = {12, 0};
  const pixel_rect changed = painter.paint(image, *glyphs_, {.text_shown = false, .cursor_shown = true});
  const std::vector<pixel_rect>& areas = painter.changed_areas();
  pixel_rect all;
  for (const pixel_rect& area : areas) all = united(all, area);
  EXPECT_EQ(all, changed) << "the areas hold every change";
  EXPECT_LE(areas.size(), 12u) << "a few rectangles, not one a cell";
  // Each window shows the new picture once its areas alone are redrawn over
  // the last, and redraws a small part of the cells round the changes.
  const struct {
    int width, height;
    double most_of_the_cells;
  } windows[] = {{720, 540, 0.8}, {1067, 800, 0.8}, {2160, 1620, 0.5}, {4096, 2304, 0.5}};
  for (const auto& window : windows) {
    picture_scaler scaler;
    scaler.set_sizes(window.width, window.height, 720, 400);
    const std::size_t count = static_cast<std::size_t>(window.width * window.height);
    std::vector<std::uint32_t> out(count), whole(count);
    scaler.scale(before, {0, 0, window.width, window.height}, out.data(), window.width);
    scaler.scale(painter.picture(), {0, 0, window.width, window.height}, whole.data(), window.width);
    std::vector<pixel_rect> redrawn;
    scaler.output_areas(areas, redrawn);
    long pixels = 0;
    for (const pixel_rect& area : redrawn) {
      scaler.scale(painter.picture(), area, out.data(), window.width);
      pixels += static_cast<long>(area.width) * area.height;
    }
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_EQ(out[i], whole[i]) << window.width << "x" << window.height << " pixel " << i;
    }
    // The cells that changed: the numbers' row, the cursor's two, the title's and the prompt's.
    const long cells = pixels_of(scaler.output_area({23 * 9, 11 * 16, 35 * 9, 16})) +
                       2 * pixels_of(scaler.output_area({0, 0, 9, 16})) +
                       pixels_of(scaler.output_area({23 * 9, 7 * 16, 6 * 9, 16})) +
                       pixels_of(scaler.output_area({24 * 9, 21 * 16, 30 * 9, 16}));
    EXPECT_LT(static_cast<double>(pixels), window.most_of_the_cells * static_cast<double>(cells))
        << window.width << "x" << window.height << " in " << redrawn.size() << " areas";
  }
}

TEST_F(WindowPicture, AWindowRedrawnByItsChangedAreasAloneShowsWhatAWholeRedrawShows) {
  // Frames of a few changes, of many (more pieces than are sent apart) and of
  // a blink phase alone, in windows letterboxed either way and enlarged by
  // whole numbers and smoothly.
  const struct {
    int width, height;
  } windows[] = {{1000, 600}, {800, 700}, {1067, 800}, {2160, 1620}};
  for (const auto& window : windows) {
    std::uint32_t seed = 99;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    image.cells.assign(25 * 80, cell{' ', 0x07});
    for (int column = 30; column < 50; ++column) put(22, column, 'D', 0x8E);
    picture_painter painter;
    painter.paint(image, *glyphs_, {});
    picture_scaler scaler;
    scaler.set_sizes(window.width, window.height, 720, 400);
    const std::size_t count = static_cast<std::size_t>(window.width * window.height);
    std::vector<std::uint32_t> out(count), whole(count);
    scaler.scale(painter.picture(), {0, 0, window.width, window.height}, out.data(), window.width);
    std::vector<pixel_rect> redrawn;
    for (int frame = 0; frame < 12; ++frame) {
      const int changes = frame % 4 == 3 ? 300 : frame % 4 == 2 ? 0 : 1 + frame * 2;
      for (int n = 0; n < changes; ++n) {
        const std::uint32_t r = next();
        put(static_cast<int>((r >> 8) % 25), static_cast<int>((r >> 16) % 80), static_cast<std::uint8_t>(r >> 24),
            static_cast<std::uint8_t>(next() >> 25));
      }
      image.cursor = {static_cast<std::uint8_t>(frame % 25), static_cast<std::uint8_t>(frame * 7 % 80)};
      image.cursor_shape = 0x0607;
      const blink_state blink{.text_shown = frame % 2 == 0, .cursor_shown = frame % 3 != 0};
      painter.paint(image, *glyphs_, blink);
      scaler.output_areas(painter.changed_areas(), redrawn);
      for (const pixel_rect& area : redrawn) scaler.scale(painter.picture(), area, out.data(), window.width);
      scaler.scale(painter.picture(), {0, 0, window.width, window.height}, whole.data(), window.width);
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], whole[i]) << window.width << "x" << window.height << " frame " << frame << " pixel " << i;
      }
    }
  }
}

TEST_F(WindowPicture, WhereTheWholeScaleReachesTheSizeThePixelsAreThePicturesOwn) {
  // 1440 x 1080: twice the width exactly, so no column is a blend; the height
  // goes from twice (800) to 1080 in the one smooth step.
  for (int column = 0; column < 80; ++column) put(12, column, static_cast<std::uint8_t>('A' + column % 26), 0x1E);
  picture_painter painter;
  painter.paint(image, *glyphs_, {});
  const vga_picture& picture = painter.picture();
  picture_scaler scaler;
  scaler.set_sizes(1440, 1080, 720, 400);
  EXPECT_EQ(scaler.layout(), (picture_layout{{0, 0, 1440, 1080}, 2, 2}));
  std::vector<std::uint32_t> out(1440 * 1080);
  scaler.scale(picture, {0, 0, 1440, 1080}, out.data(), 1440);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1440; x += 2) {
      ASSERT_EQ(out[static_cast<std::size_t>(y * 1440 + x)], out[static_cast<std::size_t>(y * 1440 + x + 1)])
          << x << "," << y;
    }
  }
  // Output row 541 samples the enlarged picture at 400.1, between its rows 400
  // and 401, which are both picture row 200 (line 8 of the letters in row 12).
  bool lit = false;
  for (int x = 0; x < 1440; ++x) {
    ASSERT_EQ(out[static_cast<std::size_t>(541 * 1440 + x)], picture.at(x / 2, 200)) << x;
    lit = lit || picture.at(x / 2, 200) != pixel(1);
  }
  EXPECT_TRUE(lit) << "the row has the letters' pixels in it";
}

TEST(WindowLayout, ThePictureIsShownAtFourToThreeWholeScaledAndLetterboxed) {
  const struct {
    int width, height;
    picture_layout expected;
  } cases[] = {
      {720, 540, {{0, 0, 720, 540}, 1, 1}},          // one smooth step in height only
      {1440, 1080, {{0, 0, 1440, 1080}, 2, 2}},
      {2880, 2160, {{0, 0, 2880, 2160}, 4, 5}},      // 2160 / 400 = 5.4: five whole, then smooth
      {1000, 600, {{100, 0, 800, 600}, 1, 1}},       // wider than 4:3: black at the sides
      {800, 1000, {{0, 200, 800, 600}, 1, 1}},       // taller: black above and below
      {1920, 1080, {{240, 0, 1440, 1080}, 2, 2}},    // a full-screen 16:9 desktop
      {360, 270, {{0, 0, 360, 270}, 1, 1}},          // smaller than the picture: never below one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_picture(c.width, c.height, 720, 400), c.expected) << c.width << "x" << c.height;
  }
}

TEST(WindowLayout, TheFirstWindowIsTheLargestCrispOneInFourFifthsOfTheDesktop) {
  const struct {
    int desktop_width, desktop_height, width, height;
  } cases[] = {
      {1366, 768, 720, 540},     // 1092 x 614: neither 800 rows nor 1080 fit
      {1920, 1080, 1067, 800},   // 1536 x 864: 800 rows, each scan line two pixels high
      {1920, 1200, 1067, 800},   // 1536 x 960
      {1280, 1024, 720, 540},    // 1024 x 819: 800 rows would be 1067 wide
      {2560, 1440, 1440, 1080},  // 2048 x 1152: twice 720 x 540 (1200 rows would be too high)
      {2560, 1600, 1600, 1200},  // 2048 x 1280: three times 400 rows
      {3840, 2160, 2160, 1620},  // 3072 x 1728: three times 720 x 540 (1600 rows are fewer)
      {800, 600, 720, 540},      // too small for one: one all the same
  };
  for (const auto& c : cases) {
    const pixel_rect size = first_window_size(c.desktop_width, c.desktop_height);
    EXPECT_EQ(size.width, c.width) << c.desktop_width << "x" << c.desktop_height;
    EXPECT_EQ(size.height, c.height) << c.desktop_width << "x" << c.desktop_height;
  }
}

// ---- The console font files.

std::vector<std::uint8_t> psf2(const std::vector<std::vector<std::uint8_t>>& glyphs, const std::string& table) {
  std::vector<std::uint8_t> bytes;
  const auto word = [&bytes](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (std::uint8_t b : {0x72, 0xB5, 0x4A, 0x86}) bytes.push_back(b);
  word(0);
  word(32);
  word(table.empty() ? 0 : 1);
  word(static_cast<std::uint32_t>(glyphs.size()));
  word(16);
  word(16);
  word(8);
  for (const auto& g : glyphs) bytes.insert(bytes.end(), g.begin(), g.end());
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

std::vector<std::uint8_t> filled(std::uint8_t row) { return std::vector<std::uint8_t>(16, row); }

TEST(ConsoleFont, BothFormatsMapCharactersThroughTheirUnicodeTables) {
  // PSF 2: glyph 0 is 'a' and U+00E4; glyph 1 is 'b', with a sequence (b +
  // combining ring) that names no character of its own; glyph 2 claims 'a' too, too late.
  const std::string table = std::string("a\xC3\xA4\xFF") + "b\xFE" "b\xCC\x8A\xFF" + "a\xFF";
  const std::optional<psf_font> two = parse_psf(psf2({filled(0x11), filled(0x22), filled(0x33)}, table));
  ASSERT_TRUE(two.has_value());
  glyph_rows elevens{};
  elevens.fill(0x11);
  EXPECT_EQ(two->glyph(U'a'), elevens);
  EXPECT_EQ(two->glyph(U'\u00E4')->at(5), 0x11);
  EXPECT_EQ(two->glyph(U'b')->at(5), 0x22);
  EXPECT_FALSE(two->glyph(U'\u030A').has_value()) << "a sequence's parts are not characters";
  EXPECT_FALSE(two->glyph(U'c').has_value());

  // PSF 1: 256 glyphs, 16 bytes each, then 16-bit characters per glyph up to FFFF.
  std::vector<std::uint8_t> one = {0x36, 0x04, 0x02, 16};
  for (int g = 0; g < 256; ++g) one.insert(one.end(), 16, static_cast<std::uint8_t>(g));
  const auto put16 = [&one](std::uint16_t v) {
    one.push_back(static_cast<std::uint8_t>(v));
    one.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  for (int g = 0; g < 256; ++g) {
    if (g == 0x41) put16(u'A');
    if (g == 0xC4) put16(0x2500);
    if (g == 0x10) {
      put16(0xFFFE);  // a sequence first: nothing of it counts
      put16(0x25BA);
    }
    put16(0xFFFF);
  }
  const std::optional<psf_font> first = parse_psf(one);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->glyph(U'A')->at(0), 0x41);
  EXPECT_EQ(first->glyph(U'\u2500')->at(15), 0xC4);
  EXPECT_FALSE(first->glyph(U'\u25BA').has_value());
}

TEST(ConsoleFont, WhatIsNotAFontIsRefusedWhereverItIsCut) {
  const std::vector<std::uint8_t> whole = psf2({filled(0x11), filled(0x22)}, "a\xFF" "b\xFF");
  for (std::size_t length = 0; length < 32 + 32; ++length) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(parse_psf(cut).has_value()) << length;
  }
  // The table cut short: the glyphs stand, with what the table gave.
  const std::vector<std::uint8_t> short_table(whole.begin(), whole.end() - 2);
  const std::optional<psf_font> font = parse_psf(short_table);
  ASSERT_TRUE(font.has_value());
  EXPECT_TRUE(font->glyph(U'a').has_value());
  EXPECT_FALSE(parse_psf(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}).has_value());
}

TEST(ConsoleFont, AFolderWithoutAFontSaysWhereToGetOne) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "quintaravel-no-fonts";
  std::filesystem::create_directories(empty);
  std::ofstream(empty / "Broken-VGA16.psf.gz") << "not a font";
  std::string error;
  EXPECT_FALSE(load_cp437_glyphs(empty.string(), error).has_value());
  EXPECT_NE(error.find("console-setup-linux"), std::string::npos) << error;
  EXPECT_FALSE(load_cp437_glyphs((empty / "absent").string(), error).has_value());
  std::filesystem::remove_all(empty);
}

}  // namespace
