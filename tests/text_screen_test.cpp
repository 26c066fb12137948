/*
 * Checks the console text screen against a simulated machine: what prints leave in video memory,
 * on standard output and on the printer, and which error numbers bad arguments and failing devices
 * raise. The screen keeps its own 1-based cursor and current attribute, while the simulated
 * display counts rows and columns from 0, so expectations switch between the two. The fixture
 * tests drive one screen through moves, prints and line ends, and the redirected ones derive from
 * that fixture and read the text after a flush. The start tests instead build a machine in a given
 * video mode, call start, and then watch what the first screen operation does. Hand-back comes
 * last and is checked against the mode and cursor shape found before start.
 */
#include <gtest/gtest.h>

#include <string>

#include "program_fixture.h"

namespace quintaravel::testing {
namespace {

using runtime::error_number;
using platform::cell;

class text_screen_test : public ::testing::Test {
 protected:
  explicit text_screen_test(platform::video_mode mode = {}) : p(mode) {}

  // Takes 1-based positions like the screen does and subtracts 1 for the display, so at(8, 24)
  // reads display cell (7, 23).
  const cell& at(int row, int column) const { return p.machine.display.at(row - 1, column - 1); }
  std::string row(int r) const { return p.machine.display.row_text(r - 1); }
  // Writes straight into video memory, so the screen's own cursor and attribute stay as they were.
  void fill_with(char c, std::uint8_t attribute) {
    for (cell& x : p.machine.display.text_memory()) x = {static_cast<std::uint8_t>(c), attribute};
  }
  // This is the screen's logical cursor, not the display's. Its column can be one past the width:
  // 81 on an 80-column screen means the line is full but not yet ended.
  std::pair<int, int> cursor() const { return {p.screen.state.cursor_row, p.screen.state.cursor_column}; }

  program_fixture p;
  // Bound to a member of p, so it must stay declared after p: members are initialised in
  // declaration order.
  console::text_screen& screen = p.screen;
};

TEST_F(text_screen_test, ComposesAttributeFromColour) {
  const struct {
    std::int16_t colour;
    // The low four bits of the colour stay in place and bit 4 moves up to bit 7: 30 is 0x1E,
    // giving 0x0E | 0x80 = 0x8E. The final 14, coming right after 31, shows that the high bit is
    // cleared again.
    std::uint8_t attribute;
  } cases[] = {{1, 0x01}, {6, 0x06}, {12, 0x0C}, {14, 0x0E}, {30, 0x8E}, {0, 0x00}, {16, 0x80}, {31, 0x8F}, {14, 0x0E}};
  for (const auto& c : cases) {
    screen.set_foreground(c.colour);
    EXPECT_EQ(screen.state.text_attribute, c.attribute) << "colour " << c.colour;
    EXPECT_EQ(screen.state.foreground, c.colour);
  }
}

TEST_F(text_screen_test, RejectsColoursOutOfRangeAndKeepsState) {
  screen.set_foreground(12);
  // 256 and -32768 would both become 0, a valid colour, if they were narrowed to a byte before the
  // range check.
  for (const std::int16_t colour : {-1, 32, 255, 256, -32768, 32767}) {
    EXPECT_EQ(error_raised([&] { screen.set_foreground(colour); }), error_number::illegal_function_call) << colour;
    EXPECT_EQ(screen.state.foreground, 12);
    EXPECT_EQ(screen.state.text_attribute, 0x0C);
  }
}

TEST_F(text_screen_test, MovesCursorWithinTheScreenOnly) {
  screen.move_cursor(25, 80);
  EXPECT_EQ(cursor(), std::make_pair(25, 80));
  EXPECT_EQ(p.machine.display.cursor(), (platform::cursor_position{24, 79}));
  // 256 and 300 would narrow to 0 and 44 in a byte, and 44 is a valid column, so the check has to
  // see the full 16-bit value.
  const std::pair<std::int16_t, std::int16_t> outside[] = {{26, 1}, {0, 1}, {1, 0}, {1, 81}, {-1, 1}, {256, 1}, {1, 300}};
  for (const auto& [r, c] : outside) {
    EXPECT_EQ(error_raised([&] { screen.move_cursor(r, c); }), error_number::illegal_function_call) << r << "," << c;
    EXPECT_EQ(cursor(), std::make_pair(25, 80));
  }
}

TEST_F(text_screen_test, ClearBlanksEveryCellInTheCurrentAttribute) {
  // Starts from cells that differ from the expected blank in both character and attribute, so a
  // cell the clear misses cannot pass by chance.
  fill_with('#', 0x1F);
  screen.set_foreground(30);
  screen.move_cursor(20, 40);
  screen.clear_screen();
  // ASSERT stops at the first wrong cell instead of reporting each one on the screen.
  for (const cell& c : p.machine.display.text_memory()) ASSERT_EQ(c, (cell{' ', 0x8E}));
  EXPECT_EQ(cursor(), std::make_pair(1, 1));
  EXPECT_EQ(p.machine.display.cursor(), (platform::cursor_position{0, 0}));
}

TEST_F(text_screen_test, PrintsAndEndsLines) {
  screen.clear_screen();
  screen.set_foreground(30);
  screen.move_cursor(8, 24);
  const std::string text(31, 'x');
  screen.print_text(text);
  // Column 24 is index 23 in the row text. The 31 characters fill columns 24 to 54, so indexes 22
  // and 54 are the untouched neighbours and the cursor ends at 24 + 31 = 55.
  EXPECT_EQ(row(8).substr(23, 31), text);
  EXPECT_EQ(row(8)[22], ' ');
  EXPECT_EQ(row(8)[54], ' ');
  EXPECT_EQ(at(8, 24).attribute, 0x8E);
  EXPECT_EQ(cursor(), std::make_pair(8, 55));
  screen.end_line();
  EXPECT_EQ(cursor(), std::make_pair(9, 1));
}

TEST_F(text_screen_test, TextEndingInLastColumnLeavesColumnPastIt) {
  screen.clear_screen();
  screen.move_cursor(5, 71);
  screen.print_text("0123456789");
  // Ten characters from column 71 fill up to column 80. The cursor waits at 81 rather than
  // wrapping, so the end_line that follows moves down one row, not two.
  EXPECT_EQ(cursor(), std::make_pair(5, 81));
  EXPECT_EQ(row(5).substr(70), "0123456789");
  screen.end_line();
  EXPECT_EQ(cursor(), std::make_pair(6, 1));
  EXPECT_EQ(row(6), std::string(80, ' '));
}

TEST_F(text_screen_test, LineFitStartsANewLineForTextThatWouldNotFit) {
  screen.clear_screen();
  // Columns 75 to 80 leave room for 6 characters and the text has 10, so it moves whole to row 6
  // and row 5 stays blank.
  screen.move_cursor(5, 75);
  screen.print_text("ABCDEFGHIJ");
  EXPECT_EQ(row(5), std::string(80, ' '));
  EXPECT_EQ(row(6).substr(0, 10), "ABCDEFGHIJ");
  EXPECT_EQ(cursor(), std::make_pair(6, 11));
}

TEST_F(text_screen_test, LongTextFromColumnOneWraps) {
  screen.clear_screen();
  screen.move_cursor(3, 1);
  std::string text;
  // The text is 170 characters, 80 + 80 + 10. At column 1 a new line would gain no room, so
  // printing starts on row 3, wraps twice and ends at row 5, column 11.
  for (int i = 0; i < 170; ++i) text += static_cast<char>('a' + i % 26);
  screen.print_text(text);
  EXPECT_EQ(row(3), text.substr(0, 80));
  EXPECT_EQ(row(4), text.substr(80, 80));
  EXPECT_EQ(row(5).substr(0, 10), text.substr(160));
  EXPECT_EQ(cursor(), std::make_pair(5, 11));
}

TEST_F(text_screen_test, LongTextAfterTheLineStartTakesANewLineAndWraps) {
  screen.clear_screen();
  screen.move_cursor(3, 50);
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('A' + i % 26);
  screen.print_text(text);
  EXPECT_EQ(row(3), std::string(80, ' '));
  EXPECT_EQ(row(4), text.substr(0, 80));
  // Row 4 takes 80 of the 100 characters and row 5 the other 20. The added blank checks that
  // column 21 was left alone.
  EXPECT_EQ(row(5).substr(0, 21), text.substr(80) + " ");
  EXPECT_EQ(cursor(), std::make_pair(5, 21));
}

TEST_F(text_screen_test, NewLineAtTheBottomScrollsAllButTheLastRow) {
  // A line end on row 24 or on row 25 gives the same result: the rows above the last scroll up by
  // one and the cursor goes to row 24.
  for (const int start_row : {24, 25}) {
    screen.clear_screen();
    // Labels each row so that a scroll shows as shifted labels. Printing on row 25 does not scroll
    // by itself; only the end_line below does.
    for (int r = 1; r <= 25; ++r) {
      screen.move_cursor(static_cast<std::int16_t>(r), 1);
      screen.print_text("row" + std::to_string(r));
    }
    screen.set_foreground(4);
    screen.move_cursor(static_cast<std::int16_t>(start_row), 10);
    screen.end_line();
    EXPECT_EQ(cursor(), std::make_pair(24, 1));
    EXPECT_EQ(row(1).substr(0, 4), "row2");
    EXPECT_EQ(row(23).substr(0, 5), "row24");
    EXPECT_EQ(row(24), std::string(80, ' '));
    // The row opened by the scroll is filled with the current attribute, here colour 4.
    EXPECT_EQ(at(24, 1).attribute, 0x04);
    EXPECT_EQ(row(25).substr(0, 5), "row25") << "the last row stays out of the scroll";
  }
}

TEST_F(text_screen_test, EmptyTextWritesNothingAndStartsNoLine) {
  screen.clear_screen();
  screen.move_cursor(5, 71);
  screen.print_text("0123456789");
  // At column 81 no columns are left, yet a length of 0 still fits, so the cursor must not move to
  // row 6.
  screen.print_text("");
  EXPECT_EQ(cursor(), std::make_pair(5, 81));
  EXPECT_EQ(row(6), std::string(80, ' '));
}

TEST_F(text_screen_test, ShorterNumberCoversTheLongerOne) {
  screen.clear_screen();
  screen.move_cursor(12, 53);
  screen.print_number(std::int16_t{49});
  EXPECT_EQ(row(12).substr(52, 4), " 49 ");
  screen.move_cursor(12, 53);
  screen.print_number(std::int16_t{7});
  // A number prints with a blank on each side. " 49 " covers columns 53 to 56, and " 7 " then
  // covers 53 to 55, its trailing blank erasing the 9 in column 55. The slice starts one column
  // earlier, at 52.
  EXPECT_EQ(row(12).substr(51, 6), "  7   ");
}

TEST_F(text_screen_test, NumbersFollowTheLineFitRuleWithTheirTrailingBlank) {
  screen.clear_screen();
  screen.move_cursor(3, 78);
  // " 201 " is 5 characters long with its blanks. From column 78 only 3 fit, so it moves to row 4;
  // from column 76 exactly 5 fit, so it stays and leaves the cursor at 81.
  screen.print_number(201.0f);
  EXPECT_EQ(row(4).substr(0, 5), " 201 ");
  EXPECT_EQ(cursor(), std::make_pair(4, 6));
  screen.move_cursor(3, 76);
  screen.print_number(201.0f);
  EXPECT_EQ(row(3).substr(75), " 201 ");
  EXPECT_EQ(cursor(), std::make_pair(3, 81));
}

TEST_F(text_screen_test, CursorIsHiddenAndMovesOnlyWithMovesLineEndsAndClears) {
  screen.clear_screen();
  EXPECT_EQ(p.machine.display.cursor_shape(), platform::cursor_shape_hidden);
  screen.move_cursor(7, 7);
  // Taken after the move, so the comparison below covers the two prints alone. They advance the
  // logical cursor while the display's cursor stays at (6, 6), where move_cursor put it.
  const int updates = p.machine.display.cursor_updates;
  screen.print_text("fits");
  screen.print_number(std::int16_t{12});
  EXPECT_EQ(p.machine.display.cursor_updates, updates);
  EXPECT_EQ(p.machine.display.cursor(), (platform::cursor_position{6, 6}));
  screen.end_line();
  EXPECT_EQ(p.machine.display.cursor(), (platform::cursor_position{7, 0}));
  EXPECT_EQ(p.machine.display.cursor_shape(), platform::cursor_shape_hidden);
}

TEST_F(text_screen_test, ControlCharactersAreStoredOneByOneLikeAnyOther) {
  screen.clear_screen();
  screen.move_cursor(2, 79);
  // The explicit length gives exactly two characters. They fill columns 79 and 80 as ordinary
  // cells and neither acts as a control code.
  screen.print_text(std::string("\x01\x02", 2));
  EXPECT_EQ(at(2, 79).character, 0x01);
  EXPECT_EQ(at(2, 80).character, 0x02);
  EXPECT_EQ(cursor(), std::make_pair(2, 81));
}

TEST_F(text_screen_test, PrinterEchoCopiesWhatThePrintsShowWithCrLf) {
  screen.clear_screen();
  p.flags.printer_echo = true;
  screen.move_cursor(5, 75);
  screen.print_text("Good Luck");  // does not fit: a new line first
  screen.print_number(std::int16_t{-5});
  screen.end_line();
  p.flags.printer_echo = false;
  screen.print_text("not echoed");
  // The line end made by the fit rule is echoed too, hence the leading CR LF: 9 characters do not
  // fit in the 6 columns from 75. A negative number has its minus sign where a positive one has a
  // blank, giving "-5 ".
  EXPECT_EQ(p.machine.printer.printed, "\r\nGood Luck-5 \r\n");
}

TEST_F(text_screen_test, PrinterFailureIsTheDeviceErrorOfItsCode) {
  screen.clear_screen();
  p.flags.printer_echo = true;
  p.machine.printer.fail_with = platform::device_status::failure(platform::critical_error::out_of_paper);
  // The printer's failure surfaces from the print itself, and from end_line below, with the error
  // number following the device's code.
  EXPECT_EQ(error_raised([&] { screen.print_text("x"); }), error_number::out_of_paper);
  p.machine.printer.fail_with = platform::device_status::failure();
  EXPECT_EQ(error_raised([&] { screen.end_line(); }), error_number::device_io_error);
}

TEST(device_error, MapsCriticalErrorCodes) {
  using platform::critical_error;
  using platform::device_status;
  // The second argument of failure selects the disk variant of a code: not_ready gives
  // device_timeout without it and disk_not_ready with it. A failure with no code falls back to
  // device_io_error.
  const struct {
    device_status status;
    error_number expected;
  } cases[] = {
      {device_status::failure(), error_number::device_io_error},
      {device_status::failure(critical_error::write_protected), error_number::permission_denied},
      {device_status::failure(critical_error::unknown_unit), error_number::device_unavailable},
      {device_status::failure(critical_error::not_ready), error_number::device_timeout},
      {device_status::failure(critical_error::not_ready, true), error_number::disk_not_ready},
      {device_status::failure(critical_error::unknown_media, true), error_number::disk_media_error},
      {device_status::failure(critical_error::unknown_media), error_number::device_io_error},
      {device_status::failure(critical_error::out_of_paper), error_number::out_of_paper},
      {device_status::failure(critical_error::write_fault), error_number::device_fault},
      {device_status::failure(critical_error::general_failure), error_number::device_io_error},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::device_error(c.status), c.expected);
  device_status shared = device_status::failure(critical_error::not_ready);
  // A sharing violation outranks the code it comes with: not_ready alone would give
  // device_timeout.
  shared.sharing_violation = true;
  EXPECT_EQ(runtime::device_error(shared), error_number::permission_denied);
}

// Runs the same screen with standard output redirected. The base class has already built p when
// this constructor sets the flag and redirects the handle, so both are in place before the test
// body's first operation.
class redirected_output_test : public text_screen_test {
 protected:
  redirected_output_test() {
    p.flags.output_redirected = true;
    p.machine.dos.redirect(platform::handle_output);
  }
  // Flushes first because an unfinished line is still held by the screen. Tests about when text is
  // written read dos.output directly instead.
  std::string written() {
    screen.flush();
    return p.machine.dos.output;
  }
};

TEST_F(redirected_output_test, PrintsGoToStandardOutputInOrderWithCrLf) {
  screen.clear_screen();
  screen.set_foreground(30);
  screen.move_cursor(8, 24);
  screen.print_text("Quintaravel");
  screen.end_line();
  screen.print_text("Number of Revolutions: ");
  screen.print_number(201.0f);
  screen.end_line();
  // The two blanks before 201 are the one ending the label and the one leading the number.
  EXPECT_EQ(written(), "Quintaravel\r\nNumber of Revolutions:  201 \r\n");
  // The screen operations still act on the screen, and nothing printed lands there.
  EXPECT_EQ(at(1, 1), (cell{' ', 0x07}));
  // Still where move_cursor(8, 24) put it: redirected prints and line ends do not move the
  // display's cursor.
  EXPECT_EQ(p.machine.display.cursor(), (platform::cursor_position{7, 23}));
  EXPECT_EQ(screen.state.text_attribute, 0x8E);
  for (const cell& c : p.machine.display.text_memory()) ASSERT_EQ(c.character, ' ');
}

TEST_F(redirected_output_test, LineFitCountsCharactersSinceTheLastLineEnd) {
  screen.move_cursor(1, 1);
  screen.print_text(std::string(75, 'a'));
  screen.print_text("0123456789");  // 5 left: a line end first
  screen.print_text(std::string(100, 'b'));  // too long, not at a line start: a line end, then no wrapping
  screen.end_line();
  screen.print_text(std::string(100, 'c'));  // from a line start: written as it is
  std::string expected(75, 'a');
  expected.append("\r\n0123456789\r\n").append(100, 'b').append("\r\n").append(100, 'c');
  // Redirected output keeps the 80-column fit rule but does not wrap, so each run of 100
  // characters stays in one piece. The b run gets a line end first because 10 characters already
  // stand on its line.
  EXPECT_EQ(written(), expected);
}

TEST_F(redirected_output_test, EmptyTextNeverStartsALine) {
  screen.print_text(std::string(100, 'a'));
  // The line already holds 100 characters, more than the width, so a length check that ignored
  // empty text would start a new line here.
  screen.print_text("");
  screen.print_text("");
  EXPECT_EQ(written(), std::string(100, 'a'));
}

TEST_F(redirected_output_test, OutputIsHeldNoLongerThanItsLine) {
  screen.print_text("abc");
  screen.print_number(std::int16_t{7});
  // Read without written(), whose flush would push the held text out and hide what is being
  // tested.
  EXPECT_EQ(p.machine.dos.output, "");
  screen.end_line();
  EXPECT_EQ(p.machine.dos.output, "abc 7 \r\n") << "written at the line end";
  screen.print_text(std::string(78, 'x'));
  screen.print_text("xyz");  // 3 > 2 left: the line-fit rule's own line end
  // The line end forced by "xyz" writes out the line before it, while "xyz" itself is still held.
  EXPECT_EQ(p.machine.dos.output, "abc 7 \r\n" + std::string(78, 'x') + "\r\n");
}

TEST_F(redirected_output_test, FailedWriteIsRaisedAtTheLineThatFailed) {
  p.machine.dos.output_fails_with = platform::device_status::failure(platform::critical_error::write_fault);
  // A print only adds to the held line, so the failure cannot show until end_line writes it.
  screen.print_text("abc");
  EXPECT_EQ(error_raised([&] { screen.end_line(); }), error_number::device_fault);
  p.machine.dos.output_fails_with.reset();
  screen.print_text("def");
  screen.end_line();
  EXPECT_EQ(p.machine.dos.output, "def\r\n") << "the failed line is not written again";
}

TEST_F(redirected_output_test, PrinterEchoIsOnlyForTheConsole) {
  // With output redirected the flag has no effect: the text reaches standard output and the
  // printer receives nothing.
  p.flags.printer_echo = true;
  screen.print_text("abc");
  screen.end_line();
  EXPECT_EQ(written(), "abc\r\n");
  EXPECT_EQ(p.machine.printer.printed, "");
}

TEST_F(redirected_output_test, FailedWriteIsAnErrorReportedOnce) {
  p.machine.dos.output_fails_with = platform::device_status::failure();
  screen.print_text("abc");
  EXPECT_EQ(error_raised([&] { screen.flush(); }), error_number::device_io_error);
  // The failure is still set at this second flush, so getting no error means the failed text was
  // dropped rather than tried again. error_raised gives nullopt when nothing was raised.
  EXPECT_EQ(error_raised([&] { screen.flush(); }), std::nullopt);
}

// The display as found at start decides the geometry and the first operation's set-up.
struct start_case {
  const char* name;
  platform::video_mode found;
  // Zero-based, as the display counts, whereas the expected cursor below is 1-based.
  platform::cursor_position found_cursor;
  int width, height;
  // The mode number the first operation should set, or nullopt when the mode found is kept.
  std::optional<std::uint8_t> mode_set;
  std::pair<int, int> cursor;
};

// Holds no program_fixture because the test has to build one from its own case's mode.
class display_start_test : public ::testing::TestWithParam<start_case> {};

TEST_P(display_start_test, TakesGeometryAndCompletesSetUpOnce) {
  const start_case& c = GetParam();
  program_fixture p(c.found);
  // Must come before start, which takes the logical cursor from the display.
  p.machine.display.set_cursor(c.found_cursor);
  p.screen.start();
  EXPECT_EQ(p.screen.width(), c.width);
  EXPECT_EQ(p.screen.height(), c.height);
  EXPECT_EQ((std::pair<int, int>{p.screen.state.cursor_row, p.screen.state.cursor_column}), c.cursor);
  EXPECT_TRUE(p.machine.display.modes_set.empty()) << "nothing happens before the first operation";

  p.screen.set_foreground(3);
  // The second operation would repeat the set-up if it were not done once; the single mode entry
  // and the reset count below would then be wrong.
  p.screen.set_foreground(4);
  if (c.mode_set) {
    EXPECT_EQ(p.machine.display.modes_set, std::vector<std::uint8_t>{*c.mode_set});
  } else {
    EXPECT_TRUE(p.machine.display.modes_set.empty());
  }
  // The reset does not depend on a mode change: the 80x25 colour case keeps its mode and still
  // expects one.
  EXPECT_EQ(p.machine.display.palette_resets, c.found.ega_or_vga ? 1 : 0) << "only EGA and VGA have palette registers";
  EXPECT_EQ(p.machine.display.cursor_shape(), platform::cursor_shape_hidden);
  EXPECT_EQ(p.machine.display.mode().columns, c.width);
  EXPECT_EQ(p.machine.display.mode().rows, c.height);

  // The far corner must be accepted and one step past it in either direction refused, which ties
  // the limits to the width and height in use rather than to a fixed 80 by 25.
  p.screen.move_cursor(static_cast<std::int16_t>(c.height), static_cast<std::int16_t>(c.width));
  EXPECT_EQ(error_raised([&] { p.screen.move_cursor(1, static_cast<std::int16_t>(c.width + 1)); }),
            error_number::illegal_function_call);
  EXPECT_EQ(error_raised([&] { p.screen.move_cursor(static_cast<std::int16_t>(c.height + 1), 1); }),
            error_number::illegal_function_call);
}

// Text modes of 25, 43 and 50 rows are kept with their cursor; the 28-row, 100-column and graphics
// cases are changed to 25 rows and start at (1, 1). The width stays 40 for the 40-column graphics
// case, which gets mode 0x01. In ega43 the cursor found on the last row, 42 from zero, becomes row
// 42 counted from one, the row above it.
INSTANTIATE_TEST_SUITE_P(
    displays, display_start_test,
    ::testing::Values(
        start_case{"colour80x25", {0x03, 80, 25, true}, {4, 9}, 80, 25, std::nullopt, {5, 10}},
        start_case{"colour40x25", {0x01, 40, 25, true}, {0, 0}, 40, 25, std::nullopt, {1, 1}},
        start_case{"ega43", {0x03, 80, 43, true}, {42, 0}, 80, 43, std::nullopt, {42, 1}},
        start_case{"vga50", {0x03, 80, 50, true}, {10, 79}, 80, 50, std::nullopt, {11, 80}},
        start_case{"vga28", {0x03, 80, 28, true}, {10, 10}, 80, 25, 0x03, {1, 1}},
        start_case{"cga_graphics80", {0x06, 80, 25, false}, {3, 3}, 80, 25, 0x03, {1, 1}},
        start_case{"cga_graphics40", {0x04, 40, 25, false}, {3, 3}, 40, 25, 0x01, {1, 1}},
        start_case{"vga_graphics", {0x12, 80, 30, true}, {3, 3}, 80, 25, 0x03, {1, 1}},
        start_case{"hundred_columns", {0x6A, 100, 37, true}, {3, 3}, 80, 25, 0x03, {1, 1}},
        start_case{"mono_graphics", {0x0F, 80, 25, false}, {3, 3}, 80, 25, 0x03, {1, 1}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(display_start, TextLandsWhereTheSetModePutsIt) {
  // Found in a mode of another width: the rows of the mode set are what count.
  program_fixture p({0x6A, 100, 37, true});
  p.screen.start();
  p.screen.clear_screen();
  p.screen.move_cursor(3, 1);
  p.screen.print_text("abc");
  p.screen.move_cursor(25, 78);
  p.screen.print_text("xyz");
  // Row 3 begins at cell 160 with 80 columns. Using the 100 columns found at start would put the
  // text at cell 200, which is column 41 of that row.
  EXPECT_EQ(p.machine.display.row_text(2).substr(0, 4), "abc ");
  EXPECT_EQ(p.machine.display.row_text(24).substr(77), "xyz");
  p.screen.end_line();
  EXPECT_EQ(p.machine.display.cursor(), (platform::cursor_position{23, 0}));
}

TEST(display_start, CursorOnTheLastRowHoldsAScrollForTheFirstOperation) {
  program_fixture p;
  // Marks the rows A to Y in column 0, so the letters show which rows moved.
  for (int r = 0; r < 25; ++r) {
    p.machine.display.set_cursor({static_cast<std::uint8_t>(r), 0});
    p.machine.display.teletype(static_cast<std::uint8_t>('A' + r));
  }
  p.machine.display.set_cursor({24, 5});
  p.screen.start();
  // Already the row where the cursor will stand once the pending scroll is done, though nothing on
  // the display has moved yet.
  EXPECT_EQ(p.screen.state.cursor_row, 24);
  EXPECT_EQ(p.screen.state.cursor_column, 6);
  EXPECT_EQ(p.machine.display.at(0, 0).character, 'A') << "the scroll waits for the first operation";
  p.screen.print_text("z");
  EXPECT_EQ(p.machine.display.at(0, 0).character, 'B');
  // X began on display row 23 and moved up to 22. That leaves row 23 blank for the z, which keeps
  // its column: 5 from zero, 6 for the screen.
  EXPECT_EQ(p.machine.display.at(22, 0).character, 'X');
  EXPECT_EQ(p.machine.display.at(23, 0).character, ' ');
  EXPECT_EQ(p.machine.display.at(23, 5).character, 'z');
  EXPECT_EQ(p.machine.display.at(24, 0).character, 'Y') << "the last row is not scrolled";
}

TEST(display_start, HandBackRestoresModeAndCursorShapeAndKeepsTheScreen) {
  // A short run: found with a cursor shape, a screen written, handed back.
  const auto run = [](program_fixture& p, std::uint16_t shape) {
    // Set before start so there is a shape to restore; the screen hides the cursor while it runs.
    p.machine.display.set_cursor_shape(shape);
    p.screen.start();
    p.screen.clear_screen();
    p.screen.move_cursor(3, 3);
    p.screen.print_text("kept");
    p.screen.hand_back();
  };
  const platform::video_mode changed[] = {{0x12, 80, 30, true}, {0x03, 80, 28, true}, {0x6A, 100, 37, true}};
  for (const platform::video_mode& found : changed) {
    program_fixture p(found);
    run(p, 0x0D0E);
    EXPECT_EQ(p.machine.display.modes_set, (std::vector<std::uint8_t>{0x03}));
    // The whole video_mode is compared because the number alone is not enough: the 28-row case has
    // mode 0x03, the same number the screen sets for 25 rows.
    EXPECT_EQ(p.machine.display.modes_restored, (std::vector<platform::video_mode>{found}))
        << "put back as found, its line count included";
    EXPECT_EQ(p.machine.display.mode(), found);
    EXPECT_EQ(p.machine.display.cursor_shape(), 0x0D0E);
  }

  // A mode that was never changed must not be set again at hand-back, and the text written stays
  // on the display. Only the cursor shape needs putting back.
  program_fixture text;
  run(text, 0x0607);
  EXPECT_TRUE(text.machine.display.modes_set.empty());
  EXPECT_TRUE(text.machine.display.modes_restored.empty());
  EXPECT_EQ(text.machine.display.row_text(2).substr(2, 4), "kept");
  EXPECT_EQ(text.machine.display.cursor_shape(), 0x0607);
  EXPECT_EQ(text.machine.display.active_page(), 0);
}

}  // namespace
}  // namespace quintaravel::testing
