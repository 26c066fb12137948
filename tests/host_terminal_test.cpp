#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/cp437.h"
#include "platform/host/key_decoder.h"
#include "platform/memory_display.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- decoder

struct expected_press {
  std::uint8_t character;
  std::uint8_t code;  // scan code of the keystroke
  std::uint8_t key;   // scan code of the key pressed
  bool ctrl = false;
  bool alt = false;
};

struct decoder_case {
  const char* name;
  std::vector<std::string> chunks;  // fed one after the other
  bool expire = false;              // the escape timeout passes at the end
  std::vector<expected_press> presses;
};

std::vector<key_event> decode(key_decoder& decoder, const std::vector<std::string>& chunks, bool expire) {
  std::vector<key_event> out;
  for (const std::string& chunk : chunks) {
    decoder.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()), out);
  }
  if (expire) decoder.expire(out);
  return out;
}

const std::vector<decoder_case>& decoder_cases() {
  static const std::vector<decoder_case> cases = {
      {"lower letter", {"a"}, false, {{'a', 0x1E, 0x1E}}},
      {"upper letter", {"Q"}, false, {{'Q', 0x10, 0x10}}},
      {"digit and its shifted sign", {"1!"}, false, {{'1', 0x02, 0x02}, {'!', 0x02, 0x02}}},
      {"punctuation", {" ~\\/"}, false, {{' ', 0x39, 0x39}, {'~', 0x29, 0x29}, {'\\', 0x2B, 0x2B}, {'/', 0x35, 0x35}}},
      {"enter", {"\r"}, false, {{0x0D, 0x1C, 0x1C}}},
      {"backspace as DEL and as BS", {"\x7f\x08"}, false, {{0x08, 0x0E, 0x0E}, {0x08, 0x0E, 0x0E}}},
      {"tab", {"\t"}, false, {{0x09, 0x0F, 0x0F}}},
      {"ctrl keys that are signals or flow control elsewhere",
       {"\x03\x13\x11\x1a\x1c"},
       false,
       {{0x03, 0x2E, 0x2E, true}, {0x13, 0x1F, 0x1F, true}, {0x11, 0x10, 0x10, true}, {0x1A, 0x2C, 0x2C, true},
        {0x1C, 0x2B, 0x2B, true}}},
      {"ctrl+2 and ctrl+6", {std::string("\0\x1e", 2)}, false, {{0x00, 0x03, 0x03, true}, {0x1E, 0x07, 0x07, true}}},
      {"lone escape after the timeout", {"\x1b"}, true, {{0x1B, 0x01, 0x01}}},
      {"escape waits for the timeout", {"\x1b"}, false, {}},

      {"cursor keys, CSI form", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, false,
       {{0, 0x48, 0x48}, {0, 0x50, 0x50}, {0, 0x4D, 0x4D}, {0, 0x4B, 0x4B}}},
      {"cursor keys, SS3 form", {"\x1bOA\x1bOD\x1bOH\x1bOF"}, false,
       {{0, 0x48, 0x48}, {0, 0x4B, 0x4B}, {0, 0x47, 0x47}, {0, 0x4F, 0x4F}}},
      {"ctrl with the cursor block", {"\x1b[1;5D\x1b[1;5C\x1b[1;5H\x1b[1;5F\x1b[5;5~\x1b[6;5~\x1b[1;5A"}, false,
       {{0, 0x73, 0x4B, true}, {0, 0x74, 0x4D, true}, {0, 0x77, 0x47, true}, {0, 0x75, 0x4F, true},
        {0, 0x84, 0x49, true}, {0, 0x76, 0x51, true}, {0, 0x8D, 0x48, true}}},
      {"shift leaves the grey keys alone", {"\x1b[1;2A\x1b[3;2~"}, false, {{0, 0x48, 0x48}, {0, 0x53, 0x53}}},
      {"alt with the cursor block", {"\x1b[1;3A\x1b[3;3~"}, false, {{0, 0x98, 0x48, false, true}, {0, 0xA3, 0x53, false, true}}},
      {"editing keys", {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~\x1b[6~"}, false,
       {{0, 0x47, 0x47}, {0, 0x4F, 0x4F}, {0, 0x47, 0x47}, {0, 0x4F, 0x4F}, {0, 0x52, 0x52}, {0, 0x53, 0x53},
        {0, 0x49, 0x49}, {0, 0x51, 0x51}}},
      {"ctrl+delete", {"\x1b[3;5~"}, false, {{0, 0x93, 0x53, true}}},

      {"F1 to F4, SS3", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, false,
       {{0, 0x3B, 0x3B}, {0, 0x3C, 0x3C}, {0, 0x3D, 0x3D}, {0, 0x3E, 0x3E}}},
      {"F5 to F12", {"\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~"}, false,
       {{0, 0x3F, 0x3F}, {0, 0x40, 0x40}, {0, 0x44, 0x44}, {0, 0x85, 0x57}, {0, 0x86, 0x58}}},
      {"F1 in the VT220 form", {"\x1b[11~"}, false, {{0, 0x3B, 0x3B}}},
      {"shift with function keys", {"\x1b[1;2P\x1b[15;2~\x1b[21;2~\x1b[23;2~\x1b[24;2~"}, false,
       {{0, 0x54, 0x3B}, {0, 0x58, 0x3F}, {0, 0x5D, 0x44}, {0, 0x87, 0x57}, {0, 0x88, 0x58}}},
      {"ctrl with function keys", {"\x1b[1;5Q\x1b[21;5~\x1b[23;5~\x1b[24;5~"}, false,
       {{0, 0x5F, 0x3C, true}, {0, 0x67, 0x44, true}, {0, 0x89, 0x57, true}, {0, 0x8A, 0x58, true}}},
      {"alt with function keys", {"\x1b[1;3R\x1b[21;3~\x1b[23;3~\x1b[24;3~"}, false,
       {{0, 0x6A, 0x3D, false, true}, {0, 0x71, 0x44, false, true}, {0, 0x8B, 0x57, false, true},
        {0, 0x8C, 0x58, false, true}}},
      {"alt before ctrl", {"\x1b[15;7~"}, false, {{0, 0x6C, 0x3F, true, true}}},
      {"older xterm modifier after SS3", {"\x1bO5P"}, false, {{0, 0x5E, 0x3B, true}}},
      {"Linux console F1 to F5", {"\x1b[[A\x1b[[E"}, false, {{0, 0x3B, 0x3B}, {0, 0x3F, 0x3F}}},
      {"shift+tab", {"\x1b[Z"}, false, {{0, 0x0F, 0x0F}}},

      {"alt with letters, all three rows", {"\x1bq\x1bp\x1b" "a\x1bl\x1bz\x1bm\x1bQ"}, false,
       {{0, 0x10, 0x10, false, true}, {0, 0x19, 0x19, false, true}, {0, 0x1E, 0x1E, false, true},
        {0, 0x26, 0x26, false, true}, {0, 0x2C, 0x2C, false, true}, {0, 0x32, 0x32, false, true},
        {0, 0x10, 0x10, false, true}}},
      {"alt with the digit row", {"\x1b" "1\x1b" "0\x1b-\x1b="}, false,
       {{0, 0x78, 0x02, false, true}, {0, 0x81, 0x0B, false, true}, {0, 0x82, 0x0C, false, true},
        {0, 0x83, 0x0D, false, true}}},
      {"alt with enter, backspace, tab", {"\x1b\r\x1b\x7f\x1b\t"}, false,
       {{0, 0x1C, 0x1C, false, true}, {0, 0x0E, 0x0E, false, true}, {0, 0xA5, 0x0F, false, true}}},
      {"alt+escape", {"\x1b\x1b"}, true, {{0, 0x01, 0x01, false, true}}},
      {"alt+[ and alt+O once the timeout passes", {"\x1b["}, true, {{0, 0x1A, 0x1A, false, true}}},
      {"alt+O", {"\x1bO"}, true, {{0, 0x18, 0x18, false, true}}},
      {"alt as an extra escape before a sequence", {"\x1b\x1b[A"}, false, {{0, 0x98, 0x48, false, true}}},

      {"typed text in code page 437", {"\xc3\xa9\xe2\x98\xba\xc2\xbd"}, false,
       {{0x82, 0, 0}, {0x01, 0, 0}, {0xAB, 0, 0}}},
      {"a character the code page lacks is ignored", {"\xe2\x82\xac" "b"}, false, {{'b', 0x30, 0x30}}},
      {"unfinished character then timeout", {"\xe2\x96"}, true, {}},
      {"cut-short character gives way to the next byte", {"\xc3("}, false, {{'(', 0x0A, 0x0A}}},
      {"surrogates and overlong forms are dropped", {"\xed\xa0\x80\xc0\xaf\xff"}, false, {}},

      {"unknown sequences are dropped", {"\x1b[99~\x1b[?1;2c\x1b[200~\x1b[1;5;7A\x1b[1;99A\x1bOx" "c"}, false,
       {{'c', 0x2E, 0x2E}}},
      {"over-long parameters are dropped", {"\x1b[" + std::string(40, '1') + "A" + "d"}, false, {{'d', 0x20, 0x20}}},
      {"a control byte cuts a sequence short and stands", {"\x1b[1;\x03"}, false, {{0x03, 0x2E, 0x2E, true}}},
      {"an escape cuts a sequence short and starts anew", {"\x1b[1\x1b[B"}, false, {{0, 0x50, 0x50}}},

      {"split: CSI across reads", {"\x1b[1;", "5D"}, false, {{0, 0x73, 0x4B, true}}},
      {"split: after the escape", {"\x1b", "[A"}, false, {{0, 0x48, 0x48}}},
      {"split: SS3", {"\x1bO", "P"}, false, {{0, 0x3B, 0x3B}}},
      {"split: inside a character", {"\xc3", "\xa9"}, false, {{0x82, 0, 0}}},
      {"split: byte by byte", {"\x1b", "[", "2", "4", ";", "5", "~"}, false, {{0, 0x8A, 0x58, true}}},
  };
  return cases;
}

TEST(KeyDecoder, DecodesTable) {
  for (const decoder_case& c : decoder_cases()) {
    SCOPED_TRACE(c.name);
    key_decoder decoder;
    const std::vector<key_event> events = decode(decoder, c.chunks, c.expire);
    ASSERT_EQ(events.size(), c.presses.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      const key_event& got = events[i];
      const expected_press& want = c.presses[i];
      ASSERT_TRUE(got.produces.has_value());
      EXPECT_EQ(got.produces->character, want.character);
      EXPECT_EQ(got.produces->scan, want.code);
      EXPECT_EQ(got.scan, want.key);
      EXPECT_EQ(got.ctrl, want.ctrl);
      EXPECT_EQ(got.alt, want.alt);
      EXPECT_FALSE(got.release);
    }
    if (c.expire) {
      EXPECT_FALSE(decoder.pending());
    }
  }
}

TEST(KeyDecoder, KeyWithoutBiosCodeStillReachesTheHook) {
  key_decoder decoder;
  const std::vector<key_event> events = decode(decoder, {"\x1b[1;3E"}, false);  // Alt+keypad 5
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].scan, 0x4C);
  EXPECT_TRUE(events[0].alt);
  EXPECT_FALSE(events[0].produces.has_value());
}

// Any byte sequence: no crash or hang, a bounded number of keys per byte, and
// after the timeout the decoder is back at rest and reads the next key right.
TEST(KeyDecoder, SurvivesByteSoup) {
  std::mt19937 random(20240611);
  const std::string likely = "\x1b\x1b\x1b[[O;;0123456789~ABCDEFHPQRSZu?<:\x7f\r\t\x03";
  const auto next_byte = [&]() -> std::uint8_t {
    switch (random() % 4) {
      case 0: return static_cast<std::uint8_t>(random());
      case 1: return static_cast<std::uint8_t>(0x80 + random() % 0x80);
      default: return static_cast<std::uint8_t>(likely[random() % likely.size()]);
    }
  };
  key_decoder decoder;
  std::vector<key_event> out;
  std::vector<std::uint8_t> chunk;
  for (int round = 0; round < 20000; ++round) {
    chunk.clear();
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) chunk.push_back(next_byte());
    out.clear();
    decoder.feed(chunk, out);
    ASSERT_LE(out.size(), 2 * chunk.size());
    if (random() % 8 == 0) {
      out.clear();
      decoder.expire(out);
      ASSERT_LE(out.size(), 1u);
      ASSERT_FALSE(decoder.pending());
      out.clear();
      decoder.feed(static_cast<std::uint8_t>('x'), out);
      ASSERT_EQ(out.size(), 1u);
      ASSERT_TRUE(out.back().produces.has_value());
      EXPECT_EQ(out.back().produces->character, 'x');
      EXPECT_EQ(out.back().produces->scan, 0x2D);
      EXPECT_FALSE(decoder.pending());
    }
  }
  out.clear();
  decoder.expire(out);
  out.clear();
  decode(decoder, {"\x1b[A"}, false).swap(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].produces->scan, 0x48);
}

// ---------------------------------------------------------------- code page

TEST(CodePage437, RoundTripsAllCodes) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const char32_t character = cp437_to_unicode(static_cast<std::uint8_t>(code));
    const std::optional<std::uint8_t> back = unicode_to_cp437(character);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
}

TEST(CodePage437, MapsPicturesAndLetters) {
  const std::pair<std::uint8_t, char32_t> known[] = {
      {0x01, U'\u263A'}, {0x0D, U'\u266A'}, {0x1F, U'\u25BC'}, {'A', U'A'},     {0x7F, U'\u2302'},
      {0x80, U'\u00C7'}, {0x9E, U'\u20A7'}, {0xB0, U'\u2591'}, {0xDB, U'\u2588'}, {0xE1, U'\u00DF'},
      {0xE6, U'\u00B5'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
  };
  for (const auto& [code, character] : known) {
    EXPECT_EQ(cp437_to_unicode(code), character) << int(code);
  }
  EXPECT_FALSE(unicode_to_cp437(U'\u20AC').has_value());
  EXPECT_FALSE(unicode_to_cp437(U'\U0001F600').has_value());
  EXPECT_EQ(unicode_to_cp437(U'\u03B2'), 0xE1);  // beta typed for the sharp s
}

TEST(CodePage437, EncodesUtf8) {
  std::string out;
  append_utf8(out, U'A');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u2591');
  append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x96\x91\xf0\x9f\x98\x80");
}

}  // namespace
