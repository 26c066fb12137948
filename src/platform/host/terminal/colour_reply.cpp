/*
 * Works out which 24-bit foreground is in force after a list of SGR parameters. The text is first
 * split into fields and parts, then walked in order, so a later colour or reset replaces an
 * earlier one. Any other character, or more than the arrays hold, gives -1 for the whole text.
 */
#include "platform/host/terminal/colour_reply.h"

#include <array>
#include <cstdint>

namespace quintaravel::platform::host {

int sgr_direct_foreground(std::string_view text) {
  int foreground = -1;
  // Each field split at ';', each into up to six parts split at ':'.
  std::array<std::array<int, 6>, 16> fields{};
  std::array<std::uint8_t, 16> parts{};
  std::size_t count = 0;
  std::size_t part = 0;
  bool fresh = true;
  for (const char c : text) {
    if (fresh) {
      if (count == fields.size()) return -1;
      fields[count] = {};
      parts[count] = 1;
      ++count;
      part = 0;
      fresh = false;
    }
    if (c == ';') {
      fresh = true;
    } else if (c == ':') {
      if (++part == fields[0].size()) return -1;
      parts[count - 1] = static_cast<std::uint8_t>(part + 1);
    } else if (c >= '0' && c <= '9') {
      int& value = fields[count - 1][part];
      value = value * 10 + (c - '0');
      // Checked after each digit, so value * 10 cannot overflow an int.
      if (value > 0xFFFF) return -1;
    } else {
      return -1;
    }
  }
  const auto channel = [](int value) { return value >= 0 && value <= 255; };
  const auto pack = [&](int red, int green, int blue) {
    return channel(red) && channel(green) && channel(blue) ? (red << 16) | (green << 8) | blue : -1;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::array<int, 6>& field = fields[i];
    const int code = field[0];
    // Background (48) and underline colour (58) are parsed too, so that their operands are not
    // taken for codes.
    if (code == 38 || code == 48 || code == 58) {
      int colour = -1;
      if (parts[i] > 1) {
        // One field with its parts; of six, the third is the colour space.
        if (field[1] == 2 && parts[i] >= 5) {
          // 38:2::1:2:3 has six parts and starts at 3, 38:2:1:2:3 has five and starts at 2; both
          // give 0x010203.
          const std::size_t first = parts[i] == 6 ? 3 : 2;
          colour = pack(field[first], field[first + 1], field[first + 2]);
        }
      } else if (i + 1 < count && fields[i + 1][0] == 2) {
        if (i + 4 < count) colour = pack(fields[i + 2][0], fields[i + 3][0], fields[i + 4][0]);
        // Without this skip, the zeros of 38;2;0;0;0 would read as resets.
        i += 4;
      } else if (i + 1 < count && fields[i + 1][0] == 5) {
        i += 2;
      }
      // A palette colour (38;5;n) arrives here as -1 and clears an earlier 24-bit one.
      if (code == 38) foreground = colour;
    } else if (code == 0 || code == 39 || (code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
      foreground = -1;
    }
  }
  return foreground;
}

}  // namespace quintaravel::platform::host
