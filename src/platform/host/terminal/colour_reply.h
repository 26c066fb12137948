#pragma once
// The terminal's answer to a request for its pen (DECRQSS of SGR), which
// says whether a 24-bit colour set before it was kept.

#include <string_view>

namespace quintaravel::platform::host {

// The 24-bit foreground that a list of SGR parameters leaves, as 0xRRGGBB, or
// -1: both 38;2;r;g;b and 38:2:r:g:b, with or without a colour space
// (38:2::r:g:b), as terminals report it.
int sgr_direct_foreground(std::string_view text);

}  // namespace quintaravel::platform::host
