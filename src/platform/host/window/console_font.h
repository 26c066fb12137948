#pragma once
// The VGA's glyphs, read from the system's console fonts (PSF 1 or 2,
// gzip-compressed, 8 x 16): the font whose Unicode table covers the most of
// code page 437 gives each code its glyph, a second one gives what the first
// lacks. Nothing of a font is kept in the program itself.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quintaravel::platform::host {

// A glyph's 16 rows, the leftmost pixel in bit 7.
using glyph_rows = std::array<std::uint8_t, 16>;

// One console font as its file gives it.
struct psf_font {
  int width = 0;
  int height = 0;
  std::size_t glyph_bytes = 0;
  std::vector<std::uint8_t> bitmaps;
  std::unordered_map<char32_t, std::size_t> glyph_of;  // from the Unicode table

  // The glyph for a character, when the font has one (8 x 16 fonts only).
  std::optional<glyph_rows> glyph(char32_t character) const;
};

// From a file's bytes, uncompressed; nullopt for what is not PSF.
std::optional<psf_font> parse_psf(std::span<const std::uint8_t> bytes);
// A gzip-compressed (or plain) file's contents; nullopt when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_compressed_file(const std::string& path);

// The 256 glyphs of code page 437, 0 and 255 blank as on the PC.
struct cp437_glyphs {
  std::array<glyph_rows, 256> rows{};
  std::vector<std::string> fonts;  // the files the glyphs came from, the first the main one
  int missing = 0;                 // codes no font had a glyph for (drawn blank)
};

// Where Debian's console fonts are, unless QUINTARAVEL_CONSOLE_FONTS names another folder.
std::string console_font_folder();
// Reads the folder's 8 x 16 VGA fonts and takes the best two; nullopt, with
// a message for the user in `error`, when there is none.
std::optional<cp437_glyphs> load_cp437_glyphs(const std::string& folder, std::string& error);

}  // namespace quintaravel::platform::host
