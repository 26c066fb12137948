#pragma once
// The PC's character set (code page 437) and Unicode, both ways.

#include <cstdint>
#include <optional>
#include <string>

namespace quintaravel::platform::host {

// The glyph the PC shows for a code, the pictures of 1 to 31 and 127 included.
// Code 0 maps to U+0000; whoever draws it shows a blank.
char32_t cp437_to_unicode(std::uint8_t code);

// The code whose glyph is this character, if the code page has one.
std::optional<std::uint8_t> unicode_to_cp437(char32_t character);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t character);

}  // namespace quintaravel::platform::host
