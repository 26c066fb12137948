/*
 * Upper-cases and orders strings by byte value, without a locale; equality rests on the ordering.
 */
#include "console/strings.h"

#include <algorithm>

namespace quintaravel::console {

byte_string to_upper(std::string_view s) {
  byte_string upper(s);
  for (char& c : upper) {
    // Clearing bit 20h turns 61h into 41h.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c & ~0x20);
  }
  return upper;
}

int compare_strings(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Where plain char is signed, 80h would otherwise sort before 7Fh.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool strings_equal(std::string_view a, std::string_view b) { return compare_strings(a, b) == 0; }

}  // namespace quintaravel::console
