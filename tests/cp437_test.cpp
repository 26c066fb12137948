// Code page 437 and Unicode, both ways.

#include <gtest/gtest.h>

#include <string>

#include "platform/host/cp437.h"

namespace {

using namespace quintaravel::platform::host;

// Passing for all 256 codes also proves that no two codes share a character.
TEST(CodePage437, RoundTripsAllCodes) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const char32_t character = cp437_to_unicode(static_cast<std::uint8_t>(code));
    const std::optional<std::uint8_t> back = unicode_to_cp437(character);
    // Stops here, as reading an empty optional is undefined.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
}

TEST(CodePage437, MapsPicturesAndLetters) {
  // Codes below 0x20 map to pictures, not control characters: 0x0D is a note, not a carriage
  // return.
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
  // One way only: 0xE1 itself maps to U+00DF.
  EXPECT_EQ(unicode_to_cp437(U'\u03B2'), 0xE1);  // beta typed for the sharp s
}

TEST(CodePage437, EncodesUtf8) {
  std::string out;
  // One character for each UTF-8 length, 1 to 4 bytes, appended to the same string: 10 bytes in
  // all.
  append_utf8(out, U'A');
  append_utf8(out, U'\u00E9');
  append_utf8(out, U'\u2591');
  append_utf8(out, U'\U0001F600');
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x96\x91\xf0\x9f\x98\x80");
}

}  // namespace
