#pragma once
// Byte strings of the PC character set and the prompt's string operations.

#include <string>
#include <string_view>

namespace quintaravel::console {

// Bytes with an explicit length; each is a code page 437 character code.
using byte_string = std::string;

// a to z in upper case; every other byte, 80h and up included, unchanged.
byte_string to_upper(std::string_view s);
// Same length and the same bytes: no folding, no trimming.
bool strings_equal(std::string_view a, std::string_view b);
// Byte by byte as unsigned values over the common length, then by length.
int compare_strings(std::string_view a, std::string_view b);

}  // namespace quintaravel::console
