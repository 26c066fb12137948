#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/host/terminal/key_decoder.h"
#include "platform/host/stand_in_keys.h"

namespace {

using namespace quintaravel::platform;
using namespace quintaravel::platform::host;

// This is a view, not a copy, so the string must live until feed() returns. The length comes from
// size(), which keeps NUL bytes inside the text.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------- legacy terminals

struct expected_press {
  // Two scan codes are checked because modifiers change the keystroke but not the key: Ctrl+Left
  // expects 0x73 in code and 0x4B in key. Keys that have no character expect 0 here.
  std::uint8_t character;
  std::uint8_t code;  // scan code of the keystroke
  std::uint8_t key;   // scan code of the key pressed
  bool ctrl = false;
  bool alt = false;
};

// One row of the legacy table. An empty list of presses states that the bytes must yield nothing.
struct decoder_case {
  const char* name;
  std::vector<std::string> chunks;  // fed one after the other
  bool expire = false;              // the escape timeout passes at the end
  std::vector<expected_press> presses;
};

// Chunks go in one by one to mimic separate reads, and all results gather in one list in order.
// The decoder belongs to the caller, so what it remembers carries over to the next call.
decoded_input decode_all(key_decoder& decoder, const std::vector<std::string>& chunks, bool expire) {
  decoded_input out;
  for (const std::string& chunk : chunks) decoder.feed(bytes_of(chunk), out);
  if (expire) decoder.expire(out);
  return out;
}

// For tests concerned with keys alone; replies from the terminal are discarded here.
std::vector<key_event> decode(key_decoder& decoder, const std::vector<std::string>& chunks, bool expire) {
  return decode_all(decoder, chunks, expire).keys;
}

// Covers what terminals without key releases send. Some literals are split, as in "\x1b" "a",
// because a hex escape would otherwise swallow the following letter as another digit. The case
// with Ctrl+2 gives its length, since a string built from a plain literal would end at the NUL.
const std::vector<decoder_case>& decoder_cases() {
  // The modifier parameter is 1 plus Shift 1, Alt 2 and Ctrl 4, so 5 means Ctrl and 7 means Ctrl
  // with Alt. When both are held the Alt code wins: F5 with 7 expects 0x6C, while both flags stay
  // set on the event. Characters typed beyond ASCII have no known key and expect scan code 0.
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
      {"alt+shift+P, which also opens a terminal's answer", {"\x1bP"}, true, {{0, 0x19, 0x19, false, true}}},
      {"an answer cut short at an escape of its own", {"\x1bP1$r", "\x1b"}, true, {{0x1B, 0x01, 0x01}}},
      {"an answer cut short is dropped", {"\x1bP1$r38;2"}, true, {}},
      {"alt as an extra escape before a sequence", {"\x1b\x1b[A"}, false, {{0, 0x98, 0x48, false, true}}},

      {"typed text in code page 437", {"\xc3\xa9\xe2\x98\xba\xc2\xbd"}, false,
       {{0x82, 0, 0}, {0x01, 0, 0}, {0xAB, 0, 0}}},
      {"a character the code page lacks is ignored", {"\xe2\x82\xac" "b"}, false, {{'b', 0x30, 0x30}}},
      {"unfinished character then timeout", {"\xe2\x96"}, true, {}},
      {"cut-short character gives way to the next byte", {"\xc3("}, false, {{'(', 0x0A, 0x0A}}},
      {"surrogates and overlong forms are dropped", {"\xed\xa0\x80\xc0\xaf\xff"}, false, {}},

      {"unknown sequences are dropped", {"\x1b[99~\x1b[?1;2c\x1b[200~\x1b[1;5;7A\x1b[1;300A\x1bOx" "c"}, false,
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
    // A new decoder for each case, so that an unfinished sequence in one cannot spoil the next.
    key_decoder decoder;
    const std::vector<key_event> events = decode(decoder, c.chunks, c.expire);
    // A wrong count must stop the test here, as the loop below indexes both lists together.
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
      // These byte forms carry no releases, so a press is all they can report.
      EXPECT_FALSE(got.release);
    }
    // After the timeout nothing may be left waiting. Cases without it may end in the middle of a
    // sequence, as the lone escape does.
    if (c.expire) {
      EXPECT_FALSE(decoder.pending());
    }
  }
}

TEST(KeyDecoder, KeyWithoutBiosCodeStillReachesTheHook) {
  key_decoder decoder;
  // Parameter 3 is 1 + 2, Alt alone.
  const std::vector<key_event> events = decode(decoder, {"\x1b[1;3E"}, false);  // Alt+keypad 5
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].scan, 0x4C);
  EXPECT_TRUE(events[0].alt);
  // The event exists for the hook's sake; with no keystroke in it there is nothing to buffer.
  EXPECT_FALSE(events[0].produces.has_value());
}

// Any byte sequence: no crash or hang, a bounded number of keys per byte, and
// after the timeout the decoder is back at rest and reads the next key right.
TEST(KeyDecoder, SurvivesByteSoup) {
  // A fixed seed makes a failing run repeat exactly.
  std::mt19937 random(20240611);
  // The escape stands three times so that sequences start often; the rest are bytes that continue
  // or end them.
  const std::string likely = "\x1b\x1b\x1b[[O;;;::0123456789~ABCDEFHPQRSZuc?<:\x7f\r\t\x03\x1e";
  const auto next_byte = [&]() -> std::uint8_t {
    // One byte in four is arbitrary, one in four is 0x80 or above to stir the UTF-8 path, and half
    // come from the likely set.
    switch (random() % 4) {
      case 0: return static_cast<std::uint8_t>(random());
      case 1: return static_cast<std::uint8_t>(0x80 + random() % 0x80);
      default: return static_cast<std::uint8_t>(likely[random() % likely.size()]);
    }
  };
  key_decoder decoder;
  decoded_input in;
  // An alias for in.keys, so clearing `in` empties it as well.
  std::vector<key_event>& out = in.keys;
  std::vector<std::uint8_t> chunk;
  for (int round = 0; round < 20000; ++round) {
    chunk.clear();
    // Lengths run from 0 to 23, which makes an empty chunk part of the test.
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) chunk.push_back(next_byte());
    in.clear();
    decoder.feed(chunk, in);
    // A sequence left over from the last chunk may end here: the Pause key is four events.
    ASSERT_LE(out.size(), 2 * chunk.size() + 4);
    ASSERT_LE(in.replies.size(), chunk.size());
    // The timeout strikes in about one round of eight; in the others an unfinished sequence runs
    // on into the next chunk.
    if (random() % 8 == 0) {
      in.clear();
      decoder.expire(in);
      // Whatever was left over, the timeout can turn it into one key at most.
      ASSERT_LE(out.size(), 1u);
      ASSERT_FALSE(decoder.pending());
      in.clear();
      // An ordinary letter right after the timeout shows that no leftover state changes how the
      // next byte is read.
      decoder.feed(static_cast<std::uint8_t>('x'), in);
      ASSERT_EQ(out.size(), 1u);
      ASSERT_TRUE(out.back().produces.has_value());
      EXPECT_EQ(out.back().produces->character, 'x');
      EXPECT_EQ(out.back().produces->scan, 0x2D);
      EXPECT_FALSE(decoder.pending());
    }
  }
  // Brings the decoder to rest, so that the cursor key below is not taken as the rest of an older
  // sequence.
  in.clear();
  decoder.expire(in);
  out = decode(decoder, {"\x1b[A"}, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].produces->scan, 0x48);
}

// ---------------------------------------------------------------- kitty keyboard protocol

constexpr int ctrl = 1, alt = 2;

// Builds an expected press. `held` is a mask of the two constants above, not the protocol's
// modifier number, and states what was down before this key: a Ctrl press on its own therefore
// carries no ctrl flag.
key_event down(std::uint8_t key, std::optional<keystroke> produces, int held = 0) {
  return {.scan = key, .release = false, .ctrl = (held & ctrl) != 0, .alt = (held & alt) != 0, .produces = produces};
}
// A press the hook sees but the keyboard buffer does not, as with modifier and lock keys.
key_event bare(std::uint8_t key, int held = 0) { return down(key, std::nullopt, held); }
// A release never has a keystroke. Its flags also show the state before the event, so releasing
// Ctrl is up(0x1D, ctrl).
key_event up(std::uint8_t key, int held = 0) {
  return {.scan = key, .release = true, .ctrl = (held & ctrl) != 0, .alt = (held & alt) != 0, .produces = {}};
}
keystroke ks(std::uint8_t character, std::uint8_t code) { return {character, code}; }

// The Pause key as the PC's keyboard sends it: E1 1D 45 E1 9D C5, all at the press.
const std::vector<key_event> pause_key = {bare(0x1D), bare(0x45, ctrl), up(0x45, ctrl), up(0x1D, ctrl)};
// The same Ctrl wrapping as Pause, around key 0x46, which the table below also expects for Scroll
// Lock.
const std::vector<key_event> break_key = {bare(0x1D), bare(0x46, ctrl), up(0x46, ctrl), up(0x1D, ctrl)};
// Of the three sequences this alone holds a keystroke, character 0 with code 0x72, as Ctrl+Print
// Screen does.
const std::vector<key_event> echo_key = {bare(0x1D), down(0x37, ks(0x00, 0x72), ctrl), up(0x37, ctrl), up(0x1D, ctrl)};

// Unlike decoder_case, this lists whole events, so releases and presses without a keystroke can be
// expected too. There is no timeout flag, because each case must finish on its own bytes.
struct event_case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<key_event> events;
};

// Strings event lists together in order, so that cases can reuse the named sequences.
std::vector<key_event> joined(std::initializer_list<std::vector<key_event>> parts) {
  std::vector<key_event> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Covers the protocol's form of key, shifted key and base key, then modifiers and event type, then
// text. Modifiers are again 1 plus bits, with Caps Lock 64 and Num Lock 128: 66 is Caps Lock with
// Shift and gives a small letter, 133 is Ctrl with Num Lock. Event type 2 is a repeat, expected as
// another press, and 3 is a release.
const std::vector<event_case>& kitty_cases() {
  // With another layout the base key decides the scan code and the key the character: 122::121
  // with Ctrl expects 0x1A from z at 0x15, the place of y. Text of several characters gives the
  // first one the key's scan code and the others 0, and only the first four of six are kept.
  static const std::vector<event_case> cases = {
      {"letter", {"\x1b[97u"}, {down(0x1E, ks('a', 0x1E))}},
      {"shift gives the capital", {"\x1b[97;2u"}, {down(0x1E, ks('A', 0x1E))}},
      {"caps lock gives the capital", {"\x1b[97;65u"}, {down(0x1E, ks('A', 0x1E))}},
      {"caps lock and shift give the small letter", {"\x1b[97;66u"}, {down(0x1E, ks('a', 0x1E))}},
      {"caps lock leaves digits alone", {"\x1b[49;65u"}, {down(0x02, ks('1', 0x02))}},
      {"shift on the US layout", {"\x1b[49;2u\x1b[47;2u"}, {down(0x02, ks('!', 0x02)), down(0x35, ks('?', 0x35))}},
      {"shifted key and base key of another layout", {"\x1b[38:49:49;2u\x1b[38::49u"},
       {down(0x02, ks('1', 0x02)), down(0x02, ks('&', 0x02))}},
      {"text field", {"\x1b[97;2;65u"}, {down(0x1E, ks('A', 0x1E))}},
      {"text beyond ASCII to the code page", {"\x1b[233::50;1;233u"}, {down(0x03, ks(0x82, 0x03))}},
      {"key beyond ASCII without text", {"\x1b[233u"}, {down(0x00, ks(0x82, 0x00))}},
      {"text the code page lacks: the key without a keystroke", {"\x1b[8364::101;1;8364u\x1b[8364;1;8364u"},
       {bare(0x12)}},
      {"text of two characters", {"\x1b[97;1;97:98u"}, {down(0x1E, ks('a', 0x1E)), down(0x00, ks('b', 0x00))}},
      {"release makes no keystroke", {"\x1b[97;1:3u"}, {up(0x1E)}},
      {"repeat is a press again", {"\x1b[97u\x1b[97;1:2u\x1b[97;1:2u\x1b[97;1:3u"},
       {down(0x1E, ks('a', 0x1E)), down(0x1E, ks('a', 0x1E)), down(0x1E, ks('a', 0x1E)), up(0x1E)}},
      {"ctrl and alt with letters and digits", {"\x1b[97;5u\x1b[97;3u\x1b[49;3u\x1b[54;6u\x1b[97;7u"},
       {down(0x1E, ks(0x01, 0x1E), ctrl), down(0x1E, ks(0x00, 0x1E), alt), down(0x02, ks(0x00, 0x78), alt),
        down(0x07, ks(0x1E, 0x07), ctrl), down(0x1E, ks(0x00, 0x1E), ctrl | alt)}},
      {"ctrl goes by the letter, the scan code by the place", {"\x1b[122::121;5u"}, {down(0x15, ks(0x1A, 0x15), ctrl)}},
      {"ctrl with a key the BIOS has no code for", {"\x1b[49;5u"}, {bare(0x02, ctrl)}},
      {"enter, tab, backspace and escape", {"\x1b[13u\x1b[9u\x1b[127u\x1b[27u"},
       {down(0x1C, ks(0x0D, 0x1C)), down(0x0F, ks(0x09, 0x0F)), down(0x0E, ks(0x08, 0x0E)),
        down(0x01, ks(0x1B, 0x01))}},
      {"shift+tab, ctrl+enter, alt+backspace", {"\x1b[9;2u\x1b[13;5u\x1b[127;3u"},
       {down(0x0F, ks(0x00, 0x0F)), down(0x1C, ks(0x0A, 0x1C), ctrl), down(0x0E, ks(0x00, 0x0E), alt)}},

      {"pause", {"\x1b[57362u"}, pause_key},
      {"pause neither repeats nor releases", {"\x1b[57362;1:2u\x1b[57362;1:3u"}, {}},
      {"ctrl+pause is break", {"\x1b[57362;5u\x1b[57362;5:3u"}, {bare(0x46, ctrl), up(0x46, ctrl)}},
      {"scroll lock and ctrl+scroll lock", {"\x1b[57359u\x1b[57359;1:3u\x1b[57359;5u\x1b[57359;5:3u"},
       {bare(0x46), up(0x46), bare(0x46, ctrl), up(0x46, ctrl)}},
      {"print screen and ctrl+print screen", {"\x1b[57361u\x1b[57361;1:3u\x1b[57361;5u\x1b[57361;5:2u\x1b[57361;5:3u"},
       {bare(0x37), up(0x37), down(0x37, ks(0x00, 0x72), ctrl), down(0x37, ks(0x00, 0x72), ctrl), up(0x37, ctrl)}},
      {"ctrl+alt+print screen buffers nothing", {"\x1b[57361;7u\x1b[57361;7:3u"}, {bare(0x37, ctrl | alt), up(0x37, ctrl | alt)}},
      {"num lock and ctrl+num lock", {"\x1b[57360u\x1b[57360;129:3u\x1b[57360;133u"},
       {bare(0x45), up(0x45), bare(0x45, ctrl)}},
      {"caps lock", {"\x1b[57358u\x1b[57358;65:3u"}, {bare(0x3A), up(0x3A)}},
      {"insert with its release", {"\x1b[2~\x1b[2;1:3~"}, {down(0x52, ks(0x00, 0x52)), up(0x52)}},
      {"ctrl+up with its release", {"\x1b[1;5A\x1b[1;5:3A"}, {down(0x48, ks(0x00, 0x8D), ctrl), up(0x48, ctrl)}},
      {"lock keys in a legacy form; the super key is not alt", {"\x1b[1;69A\x1b[3;129~\x1b[1;9:1B"},
       {down(0x48, ks(0x00, 0x8D), ctrl), down(0x53, ks(0x00, 0x53)), down(0x50, ks(0x00, 0x50))}},
      {"F1, F3 and F12 in kitty's forms", {"\x1b[P\x1b[13~\x1b[24;1:3~\x1b[57366;2u\x1b[57375;5:3u"},
       {down(0x3B, ks(0x00, 0x3B)), down(0x3D, ks(0x00, 0x3D)), up(0x58), down(0x3D, ks(0x00, 0x56)), up(0x58, ctrl)}},

      {"ctrl key press and release", {"\x1b[57442;5u\x1b[57442;1:3u"}, {bare(0x1D), up(0x1D, ctrl)}},
      {"both shift keys", {"\x1b[57441;2u\x1b[57447;2u\x1b[57447;2:3u\x1b[57441;1:3u"},
       {bare(0x2A), bare(0x36), up(0x36), up(0x2A)}},
      {"both alt keys", {"\x1b[57443;3u\x1b[57449;3u\x1b[57449;3:3u\x1b[57443;1:3u"},
       {bare(0x38), bare(0x38, alt), up(0x38, alt), up(0x38, alt)}},
      {"right ctrl is Ctrl too", {"\x1b[57448;5u\x1b[57448;1:3u"}, {bare(0x1D), up(0x1D, ctrl)}},
      {"held ctrl repeats", {"\x1b[57442;5u\x1b[57442;5:2u"}, {bare(0x1D), bare(0x1D, ctrl)}},
      {"keys the PC lacks are dropped", {"\x1b[57444;9u\x1b[57376u\x1b[57428u\x1b[57363u\x1b[57415u\x1b[57453u"}, {}},

      {"keypad digits and operators", {"\x1b[57400;129u\x1b[57410u\x1b[57411u\x1b[57412u\x1b[57413u\x1b[57414u"},
       {down(0x4F, ks('1', 0x4F)), down(0x35, ks('/', 0xE0)), down(0x37, ks('*', 0x37)),
        down(0x4A, ks('-', 0x4A)), down(0x4E, ks('+', 0x4E)), down(0x1C, ks(0x0D, 0xE0))}},
      {"keypad cursor keys", {"\x1b[57417u\x1b[57423u\x1b[57406;133u"},
       {down(0x4B, ks(0x00, 0x4B)), down(0x47, ks(0x00, 0x47)), down(0x47, ks(0x00, 0x77), ctrl)}},
      {"keypad with alt enters a code: no keystroke of its own", {"\x1b[57401;131u\x1b[57401;131:3u"},
       {bare(0x50, alt), up(0x50, alt)}},

      {"escape needs no timeout", {"\x1b[27u"}, {down(0x01, ks(0x1B, 0x01))}},
      {"split byte by byte", {"\x1b", "[", "5", "7", "3", "6", "2", "u"}, pause_key},
      {"bad event types and modifiers are dropped", {"\x1b[97;1:4u\x1b[97;300u\x1b[97;1:2:3u\x1b[u" "c"},
       {down(0x2E, ks('c', 0x2E))}},
      {"a long text field is cut, not the key", {"\x1b[97;1;97:98:99:100:101:102u"},
       {down(0x1E, ks('a', 0x1E)), down(0, ks('b', 0)), down(0, ks('c', 0)), down(0, ks('d', 0))}},
  };
  return cases;
}

void expect_events(const std::vector<key_event>& got, const std::vector<key_event>& want) {
  // Ends only this helper when the counts differ, before the loop could run past the shorter list;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].scan, want[i].scan);
    EXPECT_EQ(got[i].release, want[i].release);
    EXPECT_EQ(got[i].ctrl, want[i].ctrl);
    EXPECT_EQ(got[i].alt, want[i].alt);
    // A mismatch stops here, so the dereferences below touch only keystrokes that exist.
    ASSERT_EQ(got[i].produces.has_value(), want[i].produces.has_value());
    if (want[i].produces) {
      EXPECT_EQ(got[i].produces->character, want[i].produces->character);
      EXPECT_EQ(got[i].produces->scan, want[i].produces->scan);
    }
  }
}

TEST(KeyDecoder, DecodesKittyEvents) {
  for (const event_case& c : kitty_cases()) {
    SCOPED_TRACE(c.name);
    key_decoder decoder;
    // No timeout is applied: each of these sequences has a clear end, Escape included.
    const decoded_input in = decode_all(decoder, c.chunks, false);
    expect_events(in.keys, c.events);
    // Key sequences and replies share much of their syntax, so a key must not be taken for a reply
    // as well.
    EXPECT_TRUE(in.replies.empty());
    // Dropped sequences must leave nothing behind either.
    EXPECT_FALSE(decoder.pending());
  }
}

// ---------------------------------------------------------------- shift state

TEST(KeyDecoder, TracksModifierKeysWhereReleasesAreReported) {
  key_decoder decoder;
  // Left Ctrl down, right Ctrl down, left up: Ctrl is still held.
  expect_events(decode(decoder, {"\x1b[57442;5u\x1b[57448;5u\x1b[57442;5:3u"}, false),
                {bare(0x1D), bare(0x1D, ctrl), up(0x1D, ctrl)});
  // Both Ctrl keys report scan code 0x1D, so the decoder has to keep them apart inside to know
  // that the right one is still down.
  EXPECT_TRUE(decoder.held().ctrl);
  expect_events(decode(decoder, {"\x1b[57448;1:3u"}, false), {up(0x1D, ctrl)});
  EXPECT_FALSE(decoder.held().ctrl);

  // Shift and Alt are tracked the same way.
  decode(decoder, {"\x1b[57441;2u\x1b[57443;4u"}, false);
  // Parameter 4 is 1 + 1 + 2, Shift and Alt together.
  EXPECT_EQ(decoder.held(), (key_decoder::held_keys{.shift = true, .ctrl = false, .alt = true}));
  // The Alt release still carries Shift as held; the Shift release after it leaves nothing held.
  decode(decoder, {"\x1b[57443;2:3u\x1b[57441;1:3u"}, false);
  EXPECT_EQ(decoder.held(), key_decoder::held_keys{});
}

TEST(KeyDecoder, AnOrdinaryKeyMendsALostRelease) {
  key_decoder decoder;
  // Alt+Tab to another window: the terminal sees Alt go down, never up.
  decode(decoder, {"\x1b[57443;3u"}, false);
  EXPECT_TRUE(decoder.held().alt);
  // The y arrives without the Alt modifier, which contradicts the remembered state, and the key
  // wins. Alt is cleared quietly: the expected list holds the y alone, without an Alt flag and
  // without an added release.
  expect_events(decode(decoder, {"\x1b[121u"}, false), {down(0x15, ks('y', 0x15))});
  EXPECT_FALSE(decoder.held().alt);
  // The next Alt release after its press is the ordinary one again.
  expect_events(decode(decoder, {"\x1b[57443;3u\x1b[57443;1:3u"}, false), {bare(0x38), up(0x38, alt)});

  // And Ctrl held since before the program: the key says so.
  expect_events(decode(decoder, {"\x1b[99;5u\x1b[57442;1:3u"}, false), {down(0x2E, ks(0x03, 0x2E), ctrl), up(0x1D, ctrl)});
  // The release counts even though the decoder never saw the matching press.
  EXPECT_FALSE(decoder.held().ctrl);
}

TEST(KeyDecoder, AltWithKeypadDigitsEntersACharacterCode) {
  // Alt down, keypad 2 5 3 (with Num Lock off the keys say Down, Page Down, Page Down), Alt up.
  const std::string alt_down = "\x1b[57443;3u", alt_up = "\x1b[57443;1:3u";
  // Yields one keypad key pressed and released. 131 is 1 + 2 + 128, Alt with Num Lock, and 3 marks
  // the release.
  const auto digit = [](int code) {
    return "\x1b[" + std::to_string(code) + ";131u\x1b[" + std::to_string(code) + ";131:3u";
  };
  // The number is kept modulo 256: the digits 1, 0, 0, 0 make 1000, and 1000 - 3 * 256 is 232, or
  // 0xE8. Zero, another key in between, a second Alt still held or Ctrl held as well all leave
  // nothing to enter.
  const struct {
    const char* name;
    std::string keys;
    // Empty when releasing Alt must not produce a character.
    std::optional<std::uint8_t> entered;
  } cases[] = {
      {"253", alt_down + digit(57401) + digit(57404) + digit(57402) + alt_up, 253},
      {"digits as cursor keys", alt_down + digit(57420) + digit(57422) + digit(57422) + alt_up, 233},
      {"modulo 256", alt_down + digit(57400) + digit(57399) + digit(57399) + digit(57399) + alt_up, 0xE8},
      {"zero enters nothing", alt_down + digit(57399) + alt_up, std::nullopt},
      {"another key ends the number", alt_down + digit(57401) + "\x1b[120;3u" + alt_up, std::nullopt},
      {"other Alt still held", alt_down + "\x1b[57449;3u" + digit(57401) + alt_up, std::nullopt},
      {"with Ctrl too", "\x1b[57442;5u\x1b[57443;7u\x1b[57401;135u\x1b[57401;135:3u\x1b[57443;5:3u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key_decoder decoder;
    const std::vector<key_event> events = decode(decoder, {c.keys}, false);
    ASSERT_FALSE(events.empty());
    if (c.entered) {
      // The entered character follows the release of Alt as an event of its own, with scan code 0
      // since no single key stands for it.
      expect_events({events.end() - 2, events.end()}, {up(0x38, alt), down(0x00, ks(*c.entered, 0x00))});
    } else {
      // With nothing entered, the release of Alt is the last event.
      EXPECT_TRUE(events.back().release);
    }
    // No keypad key buffers anything of its own while Alt is held.
    for (const key_event& event : events) {
      // Leaves out the entered character, whose scan code is 0, and the x of one case, which as
      // Alt+X has a keystroke by right.
      if (event.scan != 0 && event.scan != 0x2D) {
        EXPECT_FALSE(event.produces.has_value()) << int(event.scan);
      }
    }
  }
}

TEST(KeyDecoder, PauseKeyLeavesTheHeldKeysAlone) {
  key_decoder decoder;
  // The Ctrl inside the Pause sequence is part of that key's own codes, so the events carry ctrl
  // while held() stays empty.
  expect_events(decode(decoder, {"\x1b[57362u"}, false), pause_key);
  EXPECT_EQ(decoder.held(), key_decoder::held_keys{});
  // With Alt held the PC sends the same codes; Alt stays down for them all.
  expect_events(decode(decoder, {"\x1b[57443;3u\x1b[57362;3u"}, false),
                {bare(0x38), bare(0x1D, alt), bare(0x45, ctrl | alt), up(0x45, ctrl | alt), up(0x1D, ctrl | alt)});
  // The Alt that was really pressed is still held after the sequence, and no Ctrl has been added
  // to it.
  EXPECT_EQ(decoder.held(), (key_decoder::held_keys{.shift = false, .ctrl = false, .alt = true}));
}

TEST(KeyDecoder, LegacyKeysCarryTheirOwnModifiers) {
  key_decoder decoder;
  // Ctrl+Up, Up, Alt+A and a plain a in turn: each modifier applies to its own key and does not
  // leak into the next.
  expect_events(decode(decoder, {"\x1b[1;5A\x1b[A\x1b" "a" "a"}, false),
                {down(0x48, ks(0x00, 0x8D), ctrl), down(0x48, ks(0x00, 0x48)), down(0x1E, ks(0x00, 0x1E), alt),
                 down(0x1E, ks('a', 0x1E))});
  // Legacy bytes report no modifier releases, so remembering their modifiers as held would leave
  // them stuck.
  EXPECT_EQ(decoder.held(), key_decoder::held_keys{});
}

// ---------------------------------------------------------------- replies

struct reply_case {
  // Keys and replies are compared apart, so a case can show that typing around a reply survives. A
  // reply is written as its kind and two numbers, and kinds with a single value leave the second
  // at 0.
  const char* name;
  std::vector<std::string> chunks;
  // Needed because the same bytes can mean two things: ESC [ 1 ; 2 R is Shift+F3 or a cursor at
  // row 1, column 2.
  bool cursor_expected;
  std::vector<terminal_reply> replies;
  std::vector<key_event> keys;
};

TEST(KeyDecoder, SwallowsAndReportsReplies) {
  using kind = terminal_reply::kind;
  // Device attributes keep only their first number, so 62;22 gives 62. A pen colour packs its
  // channels into one value: 1, 2, 255 become 0x0102FF. It gives -1 when a later 39 or 0 resets
  // it, when it comes from a palette, when a channel exceeds 255 or when the request is refused.
  const std::vector<reply_case> cases = {
      {"kitty flags then device attributes", {"\x1b[?0u\x1b[?62;22c"}, false,
       {{kind::keyboard_flags, 0, 0}, {kind::device_attributes, 62, 0}}, {}},
      {"flags after a push", {"\x1b[?31u"}, false, {{kind::keyboard_flags, 31, 0}}, {}},
      {"device attributes alone", {"\x1b[?1;2c"}, false, {{kind::device_attributes, 1, 0}}, {}},
      {"device attributes with many features", {"\x1b[?64;1;2;6;9;15;16;17;18;21;22;28c"}, false,
       {{kind::device_attributes, 64, 0}}, {}},
      {"device attributes longer than any key", {"\x1b[?65" + std::string(200, ';') + "1c" "d"}, false,
       {{kind::device_attributes, 65, 0}}, {down(0x20, ks('d', 0x20))}},
      {"split across reads, keys around", {"a\x1b[?6", "2;1;4c", "b"}, false, {{kind::device_attributes, 62, 0}},
       {down(0x1E, ks('a', 0x1E)), down(0x30, ks('b', 0x30))}},
      {"cursor position while one is expected", {"\x1b[24;80R\x1b[1;2R"}, true, {{kind::cursor_position, 24, 80}},
       {down(0x3D, ks(0x00, 0x56))}},
      {"shift+F3 when none is expected", {"\x1b[1;2R"}, false, {}, {down(0x3D, ks(0x00, 0x56))}},
      {"a key before the cursor report is still a key", {"q\x1b[3;1R"}, true, {{kind::cursor_position, 3, 1}},
       {down(0x10, ks('q', 0x10))}},
      {"other private answers are dropped", {"\x1b[>1;10;0c\x1b[?1;2$y\x1b[?1:2u\x1b[=1u" "c"}, false, {},
       {down(0x2E, ks('c', 0x2E))}},
      // The pen as terminals report it: 0xRRGGBB of a 24-bit foreground, or -1.
      {"pen with semicolons", {"\x1bP1$r0;38;2;1;2;3m\x1b\\"}, false, {{kind::pen, 0x010203, 0}}, {}},
      {"pen with colons", {"\x1bP1$r38:2:1:2:3m\x1b\\"}, false, {{kind::pen, 0x010203, 0}}, {}},
      {"pen with a colour space and a background", {"\x1bP1$r0;38:2::1:2:3;48;5;0m\x1b\\"}, false,
       {{kind::pen, 0x010203, 0}}, {}},
      {"pen after the background's 24-bit colour", {"\x1bP1$r48;2;9;9;9;38;2;1;2;255m\x1b\\"}, false,
       {{kind::pen, 0x0102FF, 0}}, {}},
      {"pen put in a palette", {"\x1bP1$r0;38;5;16m\x1b\\"}, false, {{kind::pen, -1, 0}}, {}},
      {"pen reset after the colour", {"\x1bP1$r38;2;1;2;3;39m\x1b\\"}, false, {{kind::pen, -1, 0}}, {}},
      {"pen reset whole after the colour", {"\x1bP1$r38;2;1;2;3;0m\x1b\\"}, false, {{kind::pen, -1, 0}}, {}},
      {"pen with a channel out of range", {"\x1bP1$r38;2;1;2;256m\x1b\\"}, false, {{kind::pen, -1, 0}}, {}},
      {"pen request refused", {"\x1bP0$r\x1b\\"}, false, {{kind::pen, -1, 0}}, {}},
      {"pen split across reads, keys around", {"a\x1bP1$r38;2;", "1;2;3m\x1b", "\\b"}, false,
       {{kind::pen, 0x010203, 0}}, {down(0x1E, ks('a', 0x1E)), down(0x30, ks('b', 0x30))}},
      {"other control strings are dropped", {"\x1bP1+r524742\x1b\\\x1bP>|xterm(379)\x1b\\" "c"}, false, {},
       {down(0x2E, ks('c', 0x2E))}},
      {"a control string cancelled", {"\x1bP1$r38;2\x18" "d"}, false, {}, {down(0x20, ks('d', 0x20))}},
      {"a control string cut off by a key's sequence", {"\x1bP1$r\x1b[A"}, false, {}, {down(0x48, ks(0x00, 0x48))}},
      {"a control string longer than any answer", {"\x1bP1$r" + std::string(200, '1') + "m\x1b\\" "e"}, false,
       {}, {down(0x12, ks('e', 0x12))}},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    key_decoder decoder;
    // The expectation covers a single report: in the case with two R sequences the second is
    // Shift+F3 again.
    if (c.cursor_expected) decoder.expect_cursor_report();
    const decoded_input in = decode_all(decoder, c.chunks, false);
    EXPECT_EQ(in.replies, c.replies);
    expect_events(in.keys, c.keys);
    // Holds for all cases: either no report was expected or the one that came has used up the
    // expectation.
    EXPECT_FALSE(decoder.cursor_report_expected());
  }

  // A terminal that never answers: once the wait is given up, Shift+F3 is a key again.
  key_decoder decoder;
  decoder.expect_cursor_report();
  // Withdraws the expectation before any report has come.
  decoder.expect_cursor_report(false);
  expect_events(decode(decoder, {"\x1b[1;2R"}, false), {down(0x3D, ks(0x00, 0x56))});
}

// ---------------------------------------------------------------- stand-ins

struct stand_in_case {
  const char* name;
  std::vector<std::string> chunks;  // through the decoder, then the filter
  std::vector<key_event> events;
  // True when the input ends right after the prefix, with the filter still waiting for the key
  // that decides.
  bool prefixed_after = false;
};

std::vector<key_event> through_filter(stand_in_keys& filter, const std::vector<key_event>& events) {
  std::vector<key_event> out;
  for (const key_event& event : events) filter.filter(event, out);
  return out;
}

TEST(StandInKeys, StandForTheControlKeys) {
  // Byte 0x1E, Ctrl+^, is the prefix, and b, p or e after it selects a sequence. The releases of
  // keys the filter took are taken too: in the case with three events for b, the press and its
  // first release vanish and only the second release passes. While Ctrl is still down, break
  // leaves out its own Ctrl press and release.
  const std::vector<stand_in_case> cases = {
      {"break", {"\x1e", "b"}, break_key},
      {"pause", {"\x1ep"}, pause_key},
      {"echo", {"\x1e" "e"}, echo_key},
      {"capitals too", {"\x1e" "B\x1e" "P"}, joined({break_key, pause_key})},
      {"twice is one ctrl+^", {"\x1e\x1e"}, {down(0x07, ks(0x1E, 0x07), ctrl)}},
      {"then any other key is that key", {"\x1ex\x1e\x1b[A"}, {down(0x2D, ks('x', 0x2D)), down(0x48, ks(0x00, 0x48))}},
      {"alt+b is no stand-in", {"\x1e\x1b" "b"}, {down(0x30, ks(0x00, 0x30), alt)}},
      {"ctrl still held: ctrl is not pressed again", {"\x1e\x02"}, {bare(0x46, ctrl), up(0x46, ctrl)}},
      {"the prefix waits", {"\x1e"}, {}, true},
      {"kitty: releases and modifier keys between",
       {"\x1b[57442;5u", "\x1b[54;5u", "\x1b[54;5:3u", "\x1b[57442;1:3u", "\x1b[57441;2u", "\x1b[112;2u",
        "\x1b[112;2:3u", "\x1b[57441;1:3u"},
       joined({{bare(0x1D), up(0x1D, ctrl), bare(0x2A)}, pause_key, {up(0x2A)}})},
      {"kitty: other keys' releases pass", {"\x1b[97u\x1e\x1b[97;1:3u\x1b[98u\x1b[98;1:3u\x1b[98;1:3u"},
       joined({{down(0x1E, ks('a', 0x1E)), up(0x1E)}, break_key, {up(0x30)}})},
      {"kitty: ctrl+^ twice", {"\x1b[54;5u\x1b[54;5:3u\x1b[54;5u\x1b[54;5:3u"},
       {down(0x07, ks(0x1E, 0x07), ctrl), up(0x07, ctrl)}},
  };
  for (const stand_in_case& c : cases) {
    SCOPED_TRACE(c.name);
    key_decoder decoder;
    stand_in_keys filter;
    // All chunks are decoded before the filter sees the first event, which changes nothing in the
    // result because the filter works event by event.
    expect_events(through_filter(filter, decode(decoder, c.chunks, false)), c.events);
    EXPECT_EQ(filter.prefixed(), c.prefixed_after);
  }
}

TEST(StandInKeys, InjectedKeysMatchTheStandIns) {
  std::vector<key_event> injected;
  append_break_keys(injected);
  expect_events(injected, break_key);
  // These functions add to the list, so it is emptied between the checks.
  injected.clear();
  append_pause_keys(injected);
  expect_events(injected, pause_key);
  injected.clear();
  append_echo_keys(injected);
  expect_events(injected, echo_key);
}

// The real keys from a kitty terminal and their stand-ins reach the hook alike.
TEST(StandInKeys, RealKeysAndStandInsAreAlike) {
  key_decoder decoder;
  stand_in_keys filter;
  // The order in which the two arguments are evaluated is unspecified, though both use the same
  // decoder and filter. Either order works, because each input leaves both at rest.
  expect_events(through_filter(filter, decode(decoder, {"\x1b[57362u"}, false)),
                through_filter(filter, decode(decoder, {"\x1ep"}, false)));
  expect_events(through_filter(filter, decode(decoder, {"\x1b[57442;5u\x1b[57361;5u\x1b[57361;5:3u\x1b[57442;1:3u"}, false)),
                through_filter(filter, decode(decoder, {"\x1e" "e"}, false)));
}

}  // namespace
