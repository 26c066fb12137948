/*
 * Translates single characters between the PC's codes and Unicode, and writes Unicode out as
 * UTF-8. The way out indexes two arrays directly, with ASCII passed through and code 127 held
 * apart. The way back searches a table derived from those same arrays, so a changed glyph is
 * followed in both directions. That table is constant and shared by all calls.
 */
#include "platform/host/cp437.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quintaravel::platform::host {

namespace {

constexpr std::array<char16_t, 32> low_pictures = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

constexpr char16_t house = 0x2302;  // code 127

constexpr std::array<char16_t, 128> high_half = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Characters outside ASCII with their codes, sorted by character, for the way back.
// A few look-alikes that people type for the same glyph come along.
struct reverse_table {
  // Room for 164 pairs, of which 163 are filled, because code 0 is left out; used marks where the
  // filled part ends.
  std::array<std::pair<char16_t, std::uint8_t>, 32 + 1 + 128 + 3> entries{};
  constexpr reverse_table() {
    std::size_t n = 0;
    for (std::size_t code = 1; code < 32; ++code) entries[n++] = {low_pictures[code], static_cast<std::uint8_t>(code)};
    entries[n++] = {house, 0x7F};
    for (std::size_t i = 0; i < 128; ++i) entries[n++] = {high_half[i], static_cast<std::uint8_t>(0x80 + i)};
    entries[n++] = {0x03B2, 0xE1};  // beta for the sharp s
    entries[n++] = {0x03BC, 0xE6};  // Greek mu for the micro sign
    entries[n++] = {0x2126, 0xEA};  // ohm sign for omega
    // The binary search needs this order. The unfilled last slot stays outside it: its zero
    // character at the end would break the sorting.
    std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n));
    used = n;
  }
  std::size_t used = 0;
};

const reverse_table& reverse() {
  // Built and sorted at compile time, so no call pays for it.
  static constexpr reverse_table table;
  return table;
}

}  // namespace

char32_t cp437_to_unicode(std::uint8_t code) {
  if (code < 32) return low_pictures[code];
  if (code < 127) return code;
  if (code == 127) return house;
  // For example, code 0xE1 (225) reads index 97, the sharp s U+00DF.
  return high_half[code - 128];
}

std::optional<std::uint8_t> unicode_to_cp437(char32_t character) {
  // Control characters keep their own numbers rather than being looked up as pictures: U+0001 and
  // U+263A both give code 1.
  if (character < 128) return static_cast<std::uint8_t>(character);
  // Must come before the narrowing to 16 bits below, or U+1263A would be cut to U+263A and wrongly
  // found as code 1.
  if (character > 0xFFFF) return std::nullopt;
  const reverse_table& table = reverse();
  const auto end = table.entries.begin() + static_cast<std::ptrdiff_t>(table.used);
  const auto key = static_cast<char16_t>(character);
  const auto found = std::lower_bound(table.entries.begin(), end, key,
                                      [](const auto& entry, char16_t c) { return entry.first < c; });
  // lower_bound stops at the first entry not below the key, which may be a different character,
  // hence the second test.
  if (found == end || found->first != key) return std::nullopt;
  return found->second;
}

void append_utf8(std::string& out, char32_t c) {
  const auto put = [&out](unsigned value) { out.push_back(static_cast<char>(value)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+2302 becomes E2 8C 82.
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

}  // namespace quintaravel::platform::host
