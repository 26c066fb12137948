// The presenter: the text memory as bytes for a terminal, read back through
// a terminal emulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/cp437.h"
#include "platform/host/terminal/presenter.h"
#include "platform/memory_display.h"
#include "support/terminal_support.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;
using quintaravel::testing::emulated_terminal;


int ansi_of(int pc_colour) {
  constexpr int order[] = {0, 4, 2, 6, 1, 5, 3, 7};
  return order[pc_colour & 7] + (pc_colour >= 8 ? 8 : 0);
}

constexpr std::uint8_t vga[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

class PresenterTest : public ::testing::Test {
 protected:
  void make(colour_mode colours, int rows = 25, int columns = 80) {
    emulator = std::make_unique<emulated_terminal>(rows, columns);
    shown = std::make_unique<presenter>(colours);
    shown->resize(rows, columns);
  }
  // Draws and hands the frame to the emulator; returns the frame.
  std::string draw(bool blink_text = true) {
    image.copy_from(display);
    const std::string frame(shown->draw(image, blink_text));
    emulator->write(frame);
    return frame;
  }
  void put(int row, int column, std::uint8_t character, std::uint8_t attribute) {
    display.text_memory()[static_cast<std::size_t>(row * display.columns() + column)] = {character, attribute};
  }
  // Row fg, column bg: an X in every foreground on every background.
  void put_colour_grid() {
    for (int fg = 0; fg < 16; ++fg) {
      for (int bg = 0; bg < 8; ++bg) put(fg, bg, 'X', static_cast<std::uint8_t>(bg << 4 | fg));
    }
  }

  memory_display display;
  std::unique_ptr<emulated_terminal> emulator;
  std::unique_ptr<presenter> shown;
  screen_image image;
};

TEST_F(PresenterTest, ShowsEveryGlyph) {
  make(colour_mode::ansi16);
  for (int code = 0; code < 256; ++code) put(code / 64, code % 64, static_cast<std::uint8_t>(code), 0x07);
  draw();
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const char32_t want = code == 0 ? U' ' : cp437_to_unicode(static_cast<std::uint8_t>(code));
    EXPECT_EQ(emulator->glyph(code / 64, code % 64), want);
  }
  EXPECT_EQ(emulator->glyph(24, 79), U' ');
}

TEST_F(PresenterTest, SixteenColours) {
  make(colour_mode::ansi16);
  put_colour_grid();
  draw();
  for (int fg = 0; fg < 16; ++fg) {
    for (int bg = 0; bg < 8; ++bg) {
      SCOPED_TRACE(::testing::Message() << "fg " << fg << " bg " << bg);
      const VTermScreenCell cell = emulator->at(fg, bg);
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg));
      EXPECT_EQ(cell.fg.indexed.idx, ansi_of(fg));
      EXPECT_EQ(cell.bg.indexed.idx, ansi_of(bg));
      EXPECT_FALSE(cell.attrs.bold);
      EXPECT_FALSE(cell.attrs.blink);
    }
  }
}

TEST_F(PresenterTest, TrueColourIsTheVgaPalette) {
  make(colour_mode::truecolor);
  put_colour_grid();
  const std::string written = draw();
  // Brown is not dark yellow, and the parameters are separated by semicolons.
  EXPECT_NE(written.find("38;2;170;85;0"), std::string::npos);
  EXPECT_NE(written.find("48;2;170;85;0"), std::string::npos);
  EXPECT_EQ(written.find("38:2"), std::string::npos);
  for (int fg = 0; fg < 16; ++fg) {
    for (int bg = 0; bg < 8; ++bg) {
      SCOPED_TRACE(::testing::Message() << "fg " << fg << " bg " << bg);
      const VTermScreenCell cell = emulator->at(fg, bg);
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.bg));
      EXPECT_EQ(cell.fg.rgb.red, vga[fg][0]);
      EXPECT_EQ(cell.fg.rgb.green, vga[fg][1]);
      EXPECT_EQ(cell.fg.rgb.blue, vga[fg][2]);
      EXPECT_EQ(cell.bg.rgb.red, vga[bg][0]);
      EXPECT_EQ(cell.bg.rgb.green, vga[bg][1]);
      EXPECT_EQ(cell.bg.rgb.blue, vga[bg][2]);
    }
  }
}

TEST_F(PresenterTest, BlinkShowsTextThenOnlyBackground) {
  make(colour_mode::ansi16);
  put(3, 10, 'B', 0x9E);  // blinking yellow on blue
  put(3, 11, 'N', 0x1E);  // the same, steady
  draw(true);
  EXPECT_TRUE(shown->blinking());
  EXPECT_EQ(emulator->glyph(3, 10), U'B');
  draw(false);
  EXPECT_EQ(emulator->glyph(3, 10), U' ');
  EXPECT_EQ(emulator->at(3, 10).bg.indexed.idx, ansi_of(1));
  EXPECT_EQ(emulator->glyph(3, 11), U'N');
  EXPECT_FALSE(emulator->at(3, 10).attrs.blink);
  draw(true);
  EXPECT_EQ(emulator->glyph(3, 10), U'B');
  EXPECT_EQ(emulator->at(3, 10).fg.indexed.idx, ansi_of(14));

  put(3, 10, 'B', 0x1E);
  draw(false);
  EXPECT_FALSE(shown->blinking());
  EXPECT_EQ(emulator->glyph(3, 10), U'B');

  // Spaces and NULs in a blinking colour (a screen cleared in one) look the
  // same in both phases: nothing to wake for.
  put(5, 0, ' ', 0x9E);
  put(5, 1, 0x00, 0xCF);
  draw(true);
  EXPECT_FALSE(shown->blinking());
  EXPECT_EQ(emulator->at(5, 0).bg.indexed.idx, ansi_of(1));
}

TEST_F(PresenterTest, DrawsOnlyWhatChanged) {
  make(colour_mode::truecolor);
  for (int i = 0; i < 80 * 25; ++i) put(i / 80, i % 80, static_cast<std::uint8_t>('a' + i % 26), 0x1F);
  const std::string first = draw();
  EXPECT_GT(first.size(), 2000u);

  put(12, 40, '#', 0x1F);
  const std::string second = draw();
  EXPECT_LT(second.size(), 40u) << second;  // the cell, and the cursor hidden and shown again
  EXPECT_EQ(emulator->glyph(12, 40), U'#');
  EXPECT_EQ(emulator->glyph(12, 41), static_cast<char32_t>('a' + (12 * 80 + 41) % 26));

  EXPECT_TRUE(draw().empty());
}

// A screen that changes a few cells a frame, or none, in either blink phase,
// now and then repainted: after every frame the terminal shows the image in
// that phase, and the presenter knows whether anything on it blinks, however
// little of it changed since the last frame.
TEST_F(PresenterTest, EveryFrameShowsTheImageInItsPhaseHoweverLittleChanged) {
  make(colour_mode::ansi16);
  constexpr std::uint8_t attributes[] = {0x1E, 0x9E, 0x07, 0xCF, 0x70, 0xF0};
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  for (int frame = 0; frame < 400; ++frame) {
    for (std::uint32_t change = next(4); change > 0; --change) {
      const std::uint8_t character = next(5) == 0 ? ' ' : static_cast<std::uint8_t>('A' + next(26));
      put(static_cast<int>(next(25)), static_cast<int>(next(80)), character, attributes[next(6)]);
    }
    if (frame % 150 == 149) shown->resize(25, 80);
    const bool text_shown = next(3) != 0;
    draw(text_shown);
    bool blinks = false;
    for (int row = 0; row < 25; ++row) {
      for (int column = 0; column < 80; ++column) {
        const cell c = display.text_memory()[static_cast<std::size_t>(row * 80 + column)];
        const bool blank = c.character == ' ' || c.character == 0;
        const bool hidden = (c.attribute & 0x80) != 0 && !text_shown;
        blinks = blinks || ((c.attribute & 0x80) != 0 && !blank);
        ASSERT_EQ(emulator->glyph(row, column), blank || hidden ? U' ' : static_cast<char32_t>(c.character))
            << "frame " << frame << " at " << row << "," << column;
        ASSERT_EQ(emulator->at(row, column).bg.indexed.idx, ansi_of((c.attribute >> 4) & 7))
            << "frame " << frame << " at " << row << "," << column;
        if (!blank && !hidden) {
          ASSERT_EQ(emulator->at(row, column).fg.indexed.idx, ansi_of(c.attribute & 0x0F))
              << "frame " << frame << " at " << row << "," << column;
        }
      }
    }
    ASSERT_EQ(shown->blinking(), blinks) << "frame " << frame;
  }
}

TEST_F(PresenterTest, CursorFollowsShapeAndIsShownAtExit) {
  make(colour_mode::ansi16);
  display.set_cursor_shape(cursor_shape_hidden);
  display.set_cursor({21, 5});
  put(21, 0, 'Z', 0x4E);
  draw();
  EXPECT_FALSE(emulator->cursor_visible);

  display.set_cursor_shape(0x0607);
  draw();
  EXPECT_TRUE(emulator->cursor_visible);
  EXPECT_EQ(emulator->cursor().row, 21);
  EXPECT_EQ(emulator->cursor().col, 5);

  display.set_cursor_shape(cursor_shape_hidden);
  display.set_cursor({22, 0});
  draw();
  EXPECT_FALSE(emulator->cursor_visible);

  draw();
  image.copy_from(display);
  emulator->write(shown->exit_sequence(image));
  shown->handed_back();
  EXPECT_TRUE(emulator->cursor_visible);
  EXPECT_EQ(emulator->cursor().row, 22);
  EXPECT_EQ(emulator->cursor().col, 0);
  // What comes after the program is written in the terminal's own colours.
  emulator->write("x");
  const VTermScreenCell after = emulator->at(22, 0);
  EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&after.fg));
  EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&after.bg));
  EXPECT_FALSE(emulator->alternate_screen_used);
  EXPECT_EQ(emulator->glyph(21, 0), U'Z');
}

// A terminal smaller than the screen shows the rows and columns that hold
// text and the cursor where they fit, and a note of what is not shown only
// when something that holds text is, on a row that holds none.
struct view_case {
  const char* name;
  int rows, columns;            // the terminal's
  std::vector<int> text_rows;   // rows of the screen with text, 0-based
  int first_text_column, last_text_column;
  int cursor_row;
  int first_row, first_column;  // the screen's cell on the terminal's top left
  int note_row;                 // the terminal's, -1 for none
  const char* note;
};

std::vector<int> every_row_but(std::vector<int> left_out) {
  std::vector<int> rows;
  for (int row = 0; row < 25; ++row) {
    if (std::find(left_out.begin(), left_out.end(), row) == left_out.end()) rows.push_back(row);
  }
  return rows;
}

class PresenterView : public PresenterTest, public ::testing::WithParamInterface<view_case> {};

TEST_P(PresenterView, ShowsTheRowsThatHoldTextAndSaysWhatIsHidden) {
  const view_case& c = GetParam();
  make(colour_mode::ansi16, c.rows, c.columns);
  for (const int row : c.text_rows) {
    for (int column = c.first_text_column; column <= c.last_text_column; ++column) {
      put(row, column, static_cast<std::uint8_t>('A' + row), 0x8E);
    }
  }
  // Hidden, as the program keeps it: its row counts all the same.
  display.set_cursor_shape(0x2607);
  display.set_cursor({static_cast<std::uint8_t>(c.cursor_row), 0});
  for (const bool blink_text : {true, false, true}) {
    image.copy_from(display);
    const std::string frame(shown->draw(image, blink_text));
    emulator->write(frame);
    if (!blink_text) continue;
    for (const int row : c.text_rows) {
      const int at = row - c.first_row;
      if (at < 0 || at >= c.rows || at == c.note_row) continue;
      for (const int column : {c.first_text_column, c.last_text_column}) {
        if (column - c.first_column >= c.columns) continue;
        EXPECT_EQ(emulator->glyph(at, column - c.first_column), static_cast<char32_t>('A' + row))
            << "row " << row << " column " << column;
      }
    }
    for (int row = 0; row < c.rows; ++row) {
      std::string line;
      for (int column = 0; column < c.columns; ++column) line += static_cast<char>(emulator->glyph(row, column));
      if (row == c.note_row) {
        std::string want = c.note;
        want.resize(static_cast<std::size_t>(c.columns), ' ');
        EXPECT_EQ(line, want);
        EXPECT_TRUE(emulator->at(row, 0).attrs.reverse);
      } else {
        EXPECT_EQ(line.find("Quintaravel"), std::string::npos) << "no note on row " << row;
      }
    }
  }
  // Blinking moves nothing: only the blinking cells are drawn again.
  image.copy_from(display);
  EXPECT_EQ(std::string(shown->draw(image, false)).find("\x1b[2J"), std::string::npos);
  // The hand-back takes the note too and puts the cursor where it is shown.
  emulator->write(shown->exit_sequence(image));
  EXPECT_EQ(emulator->cursor().row, c.cursor_row - c.first_row);
  for (int row = 0; row < c.rows; ++row) EXPECT_FALSE(emulator->at(row, 0).attrs.reverse) << row;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PresenterView,
    ::testing::Values(
        // A break reported at the prompt: rows 8 to 24 (1-based) hold text, the cursor on the last.
        view_case{"break_at_80x24", 24, 80, {7, 9, 11, 13, 21, 22, 23}, 24, 54, 23, 0, 0, -1, ""},
        view_case{"break_at_80x20", 20, 80, {7, 9, 11, 13, 21, 22, 23}, 24, 54, 23, 4, 0, -1, ""},
        view_case{"spin_at_80x20", 20, 80, {7, 11}, 22, 57, 12, 0, 0, -1, ""},
        // Text on every row: the cursor's end shows, and the note takes the one free row.
        view_case{"full_at_80x24", 24, 80, every_row_but({5}), 0, 79, 24, 1, 0, 4,
                  "Quintaravel needs 80 x 25, this is 80 x 24: row 1 not shown"},
        view_case{"full_at_80x24_no_free_row", 24, 80, every_row_but({}), 0, 79, 24, 1, 0, -1, ""},
        view_case{"narrow_and_short_fits", 10, 40, {7, 11}, 22, 57, 12, 3, 18, -1, ""},
        view_case{"narrow_and_short_hides", 10, 40, every_row_but({20}), 0, 79, 22, 13, 0, 7,
                  "Quintaravel needs 80 x 25, this is 40 x 10: rows 1-13 and 24-25, columns 41-80 not shown"},
        view_case{"taller_but_narrow", 30, 60, {7}, 0, 79, 7, 0, 0, 29,
                  "Quintaravel needs 80 x 25, this is 60 x 30: columns 61-80 not shown"}),
    [](const ::testing::TestParamInfo<view_case>& param) { return std::string(param.param.name); });

TEST_F(PresenterTest, ResizeRepaintsEverything) {
  make(colour_mode::ansi16);
  put(0, 0, 'k', 0x07);
  put(24, 79, 'z', 0x07);
  draw();
  emulator->write("\x1b[H\x1b[2Jgarbage");  // what a resize may leave behind
  shown->resize(25, 80);
  const std::string repaint = draw();
  EXPECT_NE(repaint.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(emulator->glyph(0, 0), U'k');
  EXPECT_EQ(emulator->glyph(0, 1), U' ');
  EXPECT_EQ(emulator->glyph(24, 79), U'z');
}

TEST_F(PresenterTest, ModeChangeRepaintsInTheNewGeometry) {
  make(colour_mode::ansi16);
  put(0, 60, 'w', 0x07);
  draw();
  display.set_mode(mode_text_40);
  put(0, 39, 'e', 0x07);
  draw();
  EXPECT_EQ(emulator->glyph(0, 39), U'e');
  EXPECT_EQ(emulator->glyph(0, 60), U' ');
}

TEST_F(PresenterTest, TheNoteGoesWhenTheTerminalIsLargeEnough) {
  make(colour_mode::ansi16, 24, 80);
  put(22, 3, 'P', 0x07);
  put(24, 3, 'Q', 0x07);
  draw();
  EXPECT_EQ(emulator->glyph(22, 3), U'P');
  std::string note;
  for (int column = 0; column < 80; ++column) note += static_cast<char>(emulator->glyph(23, column));
  EXPECT_EQ(note.find("Quintaravel needs 80 x 25, this is 80 x 24: row 25 not shown"), 0u) << note;

  emulator->resize(25, 80);
  shown->resize(25, 80);
  draw();
  EXPECT_EQ(emulator->glyph(24, 3), U'Q');
  EXPECT_EQ(emulator->glyph(23, 20), U' ') << "the note is gone";
}

TEST_F(PresenterTest, AChangedNumberCostsItsMoveColourAndDigits) {
  make(colour_mode::truecolor);
  const auto number = [&](int column, const char* digits, std::uint8_t attribute) {
    for (int i = 0; digits[i] != 0; ++i) put(11, column + i, static_cast<std::uint8_t>(digits[i]), attribute);
  };
  for (int slot = 0; slot < 6; ++slot) number(22 + 6 * slot, " 10 ", static_cast<std::uint8_t>(slot + 1));
  draw();
  for (int slot = 0; slot < 6; ++slot) number(22 + 6 * slot, " 47 ", static_cast<std::uint8_t>(slot + 1));
  const std::string frame = draw();
  // Each number: a cursor move, its 24-bit colour, two digits.
  EXPECT_LE(frame.size(), 6u * (8 + 18 + 2)) << frame;
  for (int slot = 0; slot < 6; ++slot) EXPECT_EQ(emulator->glyph(11, 23 + 6 * slot), U'4');
}

TEST_F(PresenterTest, TwoHundredFiftySixColoursAreTheNearestFixedEntries) {
  // Worked out by hand from the cube (0, 95, 135, 175, 215, 255) and the greys
  // (8 + 10 n); none of the first 16, which the user's theme may have changed.
  constexpr int nearest[16] = {16, 19, 34, 37, 124, 127, 130, 248, 240, 63, 83, 87, 203, 207, 227, 231};
  make(colour_mode::palette256);
  put_colour_grid();
  const std::string written = draw();
  EXPECT_NE(written.find("38;5;130"), std::string::npos) << "brown is #AF5F00";
  for (int fg = 0; fg < 16; ++fg) {
    EXPECT_EQ(palette256_entry(fg), nearest[fg]) << fg;
    for (int bg = 0; bg < 8; ++bg) {
      SCOPED_TRACE(::testing::Message() << "fg " << fg << " bg " << bg);
      const VTermScreenCell cell = emulator->at(fg, bg);
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.fg));
      ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&cell.bg));
      EXPECT_EQ(cell.fg.indexed.idx, nearest[fg]);
      EXPECT_EQ(cell.bg.indexed.idx, nearest[bg]);
    }
  }
}

TEST_F(PresenterTest, AnotherColourDepthRepaintsEveryCellInIt) {
  make(colour_mode::palette256);
  put_colour_grid();
  draw();
  const VTermScreenCell brown = emulator->at(6, 0);
  ASSERT_TRUE(VTERM_COLOR_IS_INDEXED(&brown.fg));
  shown->set_colours(colour_mode::palette256);
  EXPECT_TRUE(draw().empty()) << "the same depth changes nothing";

  shown->set_colours(colour_mode::truecolor);
  draw();
  for (int fg = 0; fg < 16; ++fg) {
    for (int bg = 0; bg < 8; ++bg) {
      SCOPED_TRACE(::testing::Message() << "fg " << fg << " bg " << bg);
      const VTermScreenCell cell = emulator->at(fg, bg);
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.fg));
      EXPECT_EQ(cell.fg.rgb.red, vga[fg][0]);
      EXPECT_EQ(cell.fg.rgb.green, vga[fg][1]);
      EXPECT_EQ(cell.fg.rgb.blue, vga[fg][2]);
      ASSERT_TRUE(VTERM_COLOR_IS_RGB(&cell.bg));
      EXPECT_EQ(cell.bg.rgb.blue, vga[bg][2]);
    }
  }
}

TEST_F(PresenterTest, HandBackErasesFromTheCursorInTheTerminalsOwnColours) {
  make(colour_mode::truecolor);
  // Black cells below and beside the cursor, as the program leaves them, and text above.
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 80; ++column) put(row, column, ' ', 0x8E);
  }
  put(21, 24, 'D', 0x8E);
  put(22, 5, 'x', 0x1F);
  display.set_cursor({22, 3});
  draw();
  image.copy_from(display);
  emulator->write(shown->exit_sequence(image));
  EXPECT_EQ(emulator->glyph(21, 24), U'D') << "what is above the cursor stays";
  const VTermScreenCell above = emulator->at(21, 30);
  const VTermScreenCell before = emulator->at(22, 2);
  EXPECT_TRUE(VTERM_COLOR_IS_RGB(&above.bg));
  EXPECT_TRUE(VTERM_COLOR_IS_RGB(&before.bg)) << "and before it on its row";
  for (const auto& [row, column] : {std::pair{22, 3}, {22, 5}, {22, 79}, {23, 0}, {24, 79}}) {
    SCOPED_TRACE(::testing::Message() << row << "," << column);
    const VTermScreenCell cell = emulator->at(row, column);
    EXPECT_EQ(emulator->glyph(row, column), U' ');
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_BG(&cell.bg));
    EXPECT_TRUE(VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
  }
  EXPECT_EQ(emulator->cursor().row, 22);
  EXPECT_EQ(emulator->cursor().col, 3);
}

// The note, cut to the terminal's width, is whole at every width: on a
// terminal exactly as wide as it, nothing may take its last character.
TEST_F(PresenterTest, SizeNoteIsWholeAtEveryWidth) {
  put(24, 79, 'z', 0x07);
  for (int columns = 1; columns <= 79; ++columns) {
    SCOPED_TRACE(columns);
    make(colour_mode::ansi16, 24, columns);
    draw();
    std::string want = "Quintaravel needs 80 x 25, this is " + std::to_string(columns) + " x 24: row 25, column";
    want += columns < 79 ? "s " + std::to_string(columns + 1) + "-80" : std::string(" 80");
    want += " not shown";
    want.resize(static_cast<std::size_t>(columns), ' ');
    std::string note;
    for (int column = 0; column < columns; ++column) note += static_cast<char>(emulator->glyph(23, column));
    EXPECT_EQ(note, want);
    EXPECT_TRUE(emulator->at(23, 0).attrs.reverse);
  }
}

}  // namespace
