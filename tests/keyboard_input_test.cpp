/*
 * Tests of the console string helpers and of reading one key from the keyboard or from redirected
 * input. The string and scan-code tests call free functions; the read tests build a fresh
 * program_fixture, queue keystrokes or input bytes in its simulated machine, call read_key and
 * compare the result and the machine's state. A table of key_case rows drives the main keyboard
 * test, while separate tests cover successive reads, redirected input and held output.
 */
#include <gtest/gtest.h>

#include <vector>

#include "program_fixture.h"

namespace quintaravel::testing {
namespace {

using console::byte_string;
using platform::keystroke;

// The punctuation row holds the neighbours of both letter ranges: ` and { enclose a to z, @ and [
// enclose A to Z, so an off-by-one range check fails here. The row with an explicit length of 3
// shows that conversion goes on past a NUL byte.
TEST(strings, ToUpperTouchesOnlyAToZ) {
  const struct {
    byte_string in, out;
  } cases[] = {
      {"y", "Y"}, {"Y", "Y"}, {"az", "AZ"}, {"`{@[", "`{@["}, {"9 .", "9 ."}, {"", ""},
      {"\x84\x94\xE1", "\x84\x94\xE1"},  // accented letters keep their case
      {std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(console::to_upper(c.in), c.out) << c.in;
  const byte_string original = "yes";
  (void)console::to_upper(original);
  EXPECT_EQ(original, "yes");
}

TEST(strings, EqualMeansSameLengthAndBytes) {
  EXPECT_TRUE(console::strings_equal("Y", "Y"));
  EXPECT_TRUE(console::strings_equal("", ""));
  EXPECT_FALSE(console::strings_equal("Y", "Y "));
  EXPECT_FALSE(console::strings_equal("Y", "y"));
  // The explicit length keeps the trailing NUL in the view, so a comparison that stopped at the
  // first NUL would wrongly report equality.
  EXPECT_FALSE(console::strings_equal(std::string_view("Y\0", 2), "Y"));
  // Ordering is by unsigned bytes, then by length.
  EXPECT_LT(console::compare_strings("\x7F", "\x80"), 0);
  // Length decides only when one string is a prefix of the other: b beats ab on its first byte
  // although it is shorter.
  EXPECT_GT(console::compare_strings("b", "ab"), 0);
  EXPECT_LT(console::compare_strings("a", "ab"), 0);
}

TEST(extended_keys, ExactlyTheRecognisedScanCodes) {
  int count = 0;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int scan = 0; scan < 256; ++scan) count += console::recognised_extended_key(static_cast<std::uint8_t>(scan));
  EXPECT_EQ(count, 105);
  // Many values sit at the edge of a recognised range and pair with a rejected neighbour below,
  // such as 0x0F with 0x0E, or 0x8C with 0x8D.
  for (const int scan : {0x03, 0x0F, 0x19, 0x1E, 0x26, 0x2C, 0x32, 0x3B, 0x44, 0x47, 0x4B, 0x4D, 0x4F, 0x72, 0x85, 0x8C}) {
    EXPECT_TRUE(console::recognised_extended_key(static_cast<std::uint8_t>(scan))) << std::hex << scan;
  }
  for (const int scan : {0x00, 0x01, 0x02, 0x0E, 0x1A, 0x1C, 0x27, 0x2B, 0x33, 0x3A, 0x45, 0x46, 0x4A, 0x4C, 0x4E, 0x8D,
                         0x91, 0x94, 0xFF}) {
    EXPECT_FALSE(console::recognised_extended_key(static_cast<std::uint8_t>(scan))) << std::hex << scan;
  }
}

struct key_case {
  const char* name;
  bool enhanced;
  std::vector<keystroke> typed;
  byte_string delivered;
  // Counts whole keystrokes, not bytes.
  std::size_t left_in_buffer;
};

class read_key_test : public ::testing::TestWithParam<key_case> {};

TEST_P(read_key_test, DeliversOneCharacterAndDropsWhatItDoesNotKnow) {
  const key_case& c = GetParam();
  program_fixture p;
  p.machine.keyboard.enhanced_keyboard = c.enhanced;
  p.keys.start(false);
  // Puts text on the display first, so that a stray echo or a clear would alter the snapshot.
  p.screen.clear_screen();
  p.screen.move_cursor(22, 25);
  p.screen.print_text("prompt");
  p.screen.end_line();
  // Copied into a vector so that later changes to text memory cannot alter the snapshot.
  const std::vector<platform::cell> before(p.machine.display.text_memory().begin(), p.machine.display.text_memory().end());
  const platform::cursor_position cursor = p.machine.display.cursor();

  for (const keystroke& k : c.typed) p.machine.keyboard.type(k.character, k.scan);
  // With the hint up, any poll made during the read would be counted.
  p.control.count_all_polls();
  EXPECT_EQ(p.keys.read_key(), c.delivered);
  EXPECT_EQ(p.machine.keyboard.buffer.size(), c.left_in_buffer) << "no second byte is held back";

  // Nothing is echoed and nothing on the display moves.
  const std::vector<platform::cell> after(p.machine.display.text_memory().begin(), p.machine.display.text_memory().end());
  EXPECT_EQ(before, after);
  EXPECT_EQ(p.machine.display.cursor(), cursor);
  EXPECT_EQ(p.machine.display.cursor_shape(), platform::cursor_shape_hidden);
  EXPECT_EQ(p.control.polls, 0) << "no poll while waiting for a key";
  // Stays at one even in rows where ignored keystrokes precede the delivered one.
  EXPECT_EQ(p.machine.flow.waits, 1) << "the host is told before the wait";
}

TEST(read_key, AnExtendedKeyLeavesNothingForTheNextRead) {
  program_fixture p;
  p.machine.keyboard.type(0, 0x3B);  // F1
  p.machine.keyboard.type('n', 0x31);
  // Built with a count because the literal "\0" would convert to an empty string, which is a
  // different result from one NUL byte.
  EXPECT_EQ(p.keys.read_key(), byte_string(1, '\0'));
  EXPECT_EQ(p.keys.read_key(), "n") << "the scan code 3Bh (';') is never delivered";
  p.machine.keyboard.type(0xE0, 0x48);  // grey Up
  p.machine.keyboard.type('y', 0x15);
  EXPECT_EQ(p.keys.read_key(), byte_string(1, '\0'));
  EXPECT_EQ(p.keys.read_key(), "y");
}

// The same character can end differently: 0xE0 with scan 0x48 gives NUL on an enhanced keyboard
// but "\xE0" on a standard one, and with scan 0 it is skipped. Row names become test names, so
// they must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    keys, read_key_test,
    ::testing::Values(
        key_case{"lower_y", true, {{'y', 0x15}}, "y", 0},
        key_case{"upper_y", true, {{'Y', 0x15}}, "Y", 0},
        key_case{"enter", true, {{13, 0x1C}}, "\r", 0},
        key_case{"ctrl_c", true, {{3, 0x2E}}, "\x03", 0},
        key_case{"f1", true, {{0, 0x3B}}, byte_string(1, '\0'), 0},
        key_case{"alt_x", true, {{0, 0x2D}}, byte_string(1, '\0'), 0},
        key_case{"f12", true, {{0, 0x86}}, byte_string(1, '\0'), 0},
        key_case{"ctrl_prtsc", true, {{0, 0x72}}, byte_string(1, '\0'), 0},
        key_case{"grey_up", true, {{0xE0, 0x48}}, byte_string(1, '\0'), 0},
        key_case{"grey_key_f0", true, {{0xF0, 0x50}}, byte_string(1, '\0'), 0},
        key_case{"alt_esc_then_n", true, {{0, 0x01}, {'n', 0x31}}, "n", 0},
        key_case{"enhanced_only_keys_ignored", true, {{0, 0x0E}, {0, 0x1C}, {0, 0x8D}, {0, 0x91}, {0, 0x94}, {'q', 0x10}}, "q", 0},
        key_case{"fd_ignored", true, {{0xFD, 0}, {'a', 0x1E}}, "a", 0},
        key_case{"alt_keypad_e0_ignored", true, {{0xE0, 0}, {'b', 0x30}}, "b", 0},
        key_case{"alt_keypad_high_codes", true, {{0x80, 0}}, "\x80", 0},
        key_case{"alt_keypad_fe", true, {{0xFE, 0}}, "\xFE", 0},
        key_case{"alt_keypad_ff", true, {{0xFF, 0}}, "\xFF", 0},
        key_case{"standard_services_e0_is_a_character", false, {{0xE0, 0x48}}, "\xE0", 0},
        key_case{"typed_ahead_keys_wait", true, {{'y', 0x15}, {'n', 0x31}}, "y", 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(read_key, RedirectedInputGivesEveryByteUntranslated) {
  program_fixture p;
  p.machine.dos.redirect(platform::handle_input);
  p.keys.start(true);
  // The length of 5 is needed because the data starts with a NUL, which would otherwise end the
  // string at once.
  p.machine.dos.input = std::string("\x00\xE0\xFD\xFFy", 5);
  p.machine.keyboard.type('k', 0x25);
  for (const char expected : std::string("\x00\xE0\xFD\xFFy", 5)) {
    EXPECT_EQ(p.keys.read_key(), byte_string(1, expected));
  }
  EXPECT_EQ(p.machine.keyboard.buffer.size(), 1u) << "the keyboard is not read";
  // All five bytes are used up, so the sixth read ends the program instead of falling back to the
  // waiting k.
  EXPECT_THROW(p.keys.read_key(), program_ended);
  EXPECT_EQ(p.control.ends, 1);
}

TEST(read_key, HeldOutputIsWrittenBeforeTheWait) {
  program_fixture p;
  p.flags.output_redirected = true;
  p.machine.dos.redirect(platform::handle_output);
  p.machine.dos.redirect(platform::handle_input);
  p.keys.start(true);
  p.machine.dos.input = "n";
  p.screen.print_text("Do you wish to spin again? Y/N");
  EXPECT_EQ(p.machine.dos.output, "") << "held within its line";
  (void)p.keys.read_key();
  EXPECT_EQ(p.machine.dos.output, "Do you wish to spin again? Y/N");
}

}  // namespace
}  // namespace quintaravel::testing
