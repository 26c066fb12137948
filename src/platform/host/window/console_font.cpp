/*
 * Builds the pixel rows of the PC's 256 character codes from the compressed PSF console fonts in a
 * folder. Each candidate is read through zlib, which is loaded at run time, and parsed into
 * bitmaps plus a map from Unicode character to glyph number. The font that covers the most codes
 * supplies the shapes, a second one fills gaps, and a look-alike character is the last resort. A
 * file that cannot be read or parsed is skipped; the load fails as a whole when zlib is absent or
 * no candidate is usable.
 */
#include "platform/host/window/console_font.h"

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/host/cp437.h"
#include "platform/host/library_names.h"
#include "platform/host/shared_library.h"

// zlib is loaded with the window's fonts, so that a start in a terminal maps none of it.
#define QUINTARAVEL_ZLIB_FUNCTIONS(X) \
  X(gzopen)                           \
  X(gzread)                           \
  X(gzclose)

namespace quintaravel::platform::host {

namespace {

QUINTARAVEL_LIBRARY_TABLE(zlib_functions, QUINTARAVEL_ZLIB_FUNCTIONS);

constexpr const char* zlib_name = zlib_soname;
const zlib_functions* zlib_library() { return library_table<zlib_functions>(zlib_name); }

// Does no bounds check: the caller must have at + 3 inside the span. parse_psf2 asks for 32 bytes
// first, which covers its last field at offset 28.
std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void map_glyph(psf_font& font, char32_t character, std::size_t glyph) {
  font.glyph_of.try_emplace(character, glyph);  // the first glyph that claims it keeps it
}

// PSF 1: a 4-byte header; per glyph, 16-bit characters up to FFFF, with
// sequences (FFFE first) that name no single character.
std::optional<psf_font> parse_psf1(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint8_t mode = bytes[2];
  psf_font font;
  font.width = 8;
  font.height = bytes[3];
  font.glyph_bytes = bytes[3];
  const std::size_t count = (mode & 0x01) != 0 ? 512 : 256;
  // The character table follows the bitmaps: at height 16, 256 glyphs put it at 4 + 256 * 16 =
  // 4100, and 512 glyphs at 8196.
  const std::size_t table = 4 + count * font.glyph_bytes;
  if (font.height == 0 || bytes.size() < table) return std::nullopt;
  font.bitmaps.assign(bytes.begin() + 4, bytes.begin() + static_cast<std::ptrdiff_t>(table));
  // Without a character table glyph_of stays empty, and load_cp437_glyphs passes over such a font.
  if ((mode & 0x06) == 0) return font;
  std::size_t glyph = 0;
  bool in_sequence = false;
  // Stopping at count keeps every mapped glyph number inside the bitmaps, however long the table
  // runs. A table cut short leaves the later glyphs unmapped, and an odd last byte is ignored.
  for (std::size_t at = table; at + 1 < bytes.size() && glyph < count; at += 2) {
    const char32_t value = static_cast<char32_t>(bytes[at] | bytes[at + 1] << 8);
    if (value == 0xFFFF) {
      ++glyph;
      in_sequence = false;
    } else if (value == 0xFFFE) {
      // Skips everything up to the next FFFF: mapping the parts of a sequence one by one would
      // give a plain letter the shape of the combined character.
      in_sequence = true;
    } else if (!in_sequence) {
      map_glyph(font, value, glyph);
    }
  }
  return font;
}

// PSF 2: a header of its own size; per glyph, UTF-8 characters up to FF, with
// sequences (FE first) that name no single character.
std::optional<psf_font> parse_psf2(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 32) return std::nullopt;
  const std::uint32_t header = little_endian(bytes, 8), flags = little_endian(bytes, 12),
                      count = little_endian(bytes, 16), glyph_bytes = little_endian(bytes, 20),
                      height = little_endian(bytes, 24), width = little_endian(bytes, 28);
  // These limits come before any arithmetic on the fields. The largest font they allow has 65536
  // glyphs of 64 * 8 = 512 bytes, 32 MiB, so neither the glyph size nor the table offset below can
  // overflow.
  if (width == 0 || height == 0 || width > 64 || height > 64 || count > 65536) return std::nullopt;
  // Rows are padded to whole bytes: a glyph 9 wide and 16 high takes 16 * 2 = 32 bytes. A header
  // longer than 32 bytes is accepted, and the bitmaps start after all of it.
  if (glyph_bytes != height * ((width + 7) / 8) || header < 32 || header > bytes.size()) return std::nullopt;
  const std::size_t table = header + static_cast<std::size_t>(count) * glyph_bytes;
  if (bytes.size() < table) return std::nullopt;
  psf_font font;
  font.width = static_cast<int>(width);
  font.height = static_cast<int>(height);
  font.glyph_bytes = glyph_bytes;
  font.bitmaps.assign(bytes.begin() + header, bytes.begin() + static_cast<std::ptrdiff_t>(table));
  if ((flags & 0x01) == 0) return font;
  std::size_t glyph = 0;
  bool in_sequence = false;
  std::size_t at = table;
  while (at < bytes.size() && glyph < count) {
    const std::uint8_t lead = bytes[at];
    if (lead == 0xFF) {
      ++glyph;
      in_sequence = false;
      ++at;
      continue;
    }
    if (lead == 0xFE) {
      in_sequence = true;
      ++at;
      continue;
    }
    // The lead byte gives the length of the character; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                             : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > bytes.size()) {
      ++at;  // not UTF-8: skipped
      continue;
    }
    // The mask keeps the lead byte's payload bits, 0x0F for a length of 3. E2 96 BA starts as 2,
    // becomes 0x96 with the second byte and 0x25BA with the third.
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (std::size_t i = 1; i < length; ++i) {
      if ((bytes[at + i] & 0xC0) != 0x80) valid = false;
      value = value << 6 | (bytes[at + i] & 0x3F);
    }
    if (valid && !in_sequence) map_glyph(font, value, glyph);
    // After a malformed character only the lead byte is skipped, so an FF among the bytes it
    // claimed still ends the glyph and the numbering stays in step.
    at += valid ? length : 1;
  }
  return font;
}

// What stands in for a character no font has: the triangles that the
// console fonts draw for the PC's pointers.
char32_t look_alike(char32_t character) {
  switch (character) {
    case 0x25BA: return 0x25B6;  // code 10h
    case 0x25C4: return 0x25C0;  // code 11h
    default: return 0;
  }
}

bool is_candidate(std::string_view name) {
  // The VGA's own shapes; the Terminus fonts are another design.
  return name.ends_with("-VGA16.psf.gz") && name.find("Terminus") == std::string_view::npos;
}

}  // namespace

std::optional<glyph_rows> psf_font::glyph(char32_t character) const {
  // At 8 pixels wide a row is one byte, so glyph 3 of a 16-high font starts at byte 48. Other
  // sizes do not fit glyph_rows and give no glyph.
  if (width != 8 || height != 16) return std::nullopt;
  const auto found = glyph_of.find(character);
  if (found == glyph_of.end()) return std::nullopt;
  glyph_rows rows{};
  std::copy_n(bitmaps.begin() + static_cast<std::ptrdiff_t>(found->second * glyph_bytes), rows.size(), rows.begin());
  return rows;
}

std::optional<psf_font> parse_psf(std::span<const std::uint8_t> bytes) {
  // The leading magic bytes choose the parser. Each parser checks the header length again, so a
  // file cut off just after its magic gives nullopt.
  if (bytes.size() >= 2 && bytes[0] == 0x36 && bytes[1] == 0x04) return parse_psf1(bytes);
  if (bytes.size() >= 4 && bytes[0] == 0x72 && bytes[1] == 0xB5 && bytes[2] == 0x4A && bytes[3] == 0x86) {
    return parse_psf2(bytes);
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> read_compressed_file(const std::string& path) {
  const zlib_functions* const zlib = zlib_library();
  if (zlib == nullptr) return std::nullopt;
  gzFile file = zlib->gzopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> contents;
  std::array<std::uint8_t, 16384> chunk{};
  // A console font is a few kilobytes; anything far larger is not one.
  constexpr std::size_t largest = 4 << 20;
  for (;;) {
    const int n = zlib->gzread(file, chunk.data(), static_cast<unsigned>(chunk.size()));
    // The limit applies to the decompressed size and is tested before the chunk is appended, so
    // contents can pass 4 MiB by at most one chunk. The next round then refuses the file, even if
    // that chunk was the last.
    if (n < 0 || contents.size() > largest) {
      zlib->gzclose(file);
      return std::nullopt;
    }
    if (n == 0) break;
    contents.insert(contents.end(), chunk.begin(), chunk.begin() + n);
  }
  zlib->gzclose(file);
  return contents;
}

std::string console_font_folder() {
  const char* chosen = std::getenv("QUINTARAVEL_CONSOLE_FONTS");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/share/consolefonts";
}

std::optional<cp437_glyphs> load_cp437_glyphs(const std::string& folder, std::string& error) {
  struct candidate {
    std::string name;
    psf_font font;
    int covered = 0;
  };
  // Tested up front so that the error names zlib; otherwise every read would fail and the message
  // would blame the folder.
  if (zlib_library() == nullptr) {
    error = std::string("cannot load ") + zlib_name + ", which the console fonts are compressed with";
    return std::nullopt;
  }
  std::vector<candidate> candidates;
  // A folder that cannot be opened leaves the list empty and ends in the same error as one without
  // fonts.
  if (DIR* listing = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (!is_candidate(name)) continue;
      const std::optional<std::vector<std::uint8_t>> bytes = read_compressed_file(folder + "/" + name);
      if (!bytes) continue;
      std::optional<psf_font> font = parse_psf(*bytes);
      // A font with no character map is useless here, as glyphs are looked up by character.
      if (!font || font->width != 8 || font->height != 16 || font->glyph_of.empty()) continue;
      candidate found{name, std::move(*font), 0};
      for (int code = 1; code < 256; ++code) {
        if (found.font.glyph_of.contains(cp437_to_unicode(static_cast<std::uint8_t>(code)))) ++found.covered;
      }
      candidates.push_back(std::move(found));
    }
    ::closedir(listing);
  }
  if (candidates.empty()) {
    error = "no 8x16 VGA console font in " + folder +
            " (the window draws the PC's characters from them: install Debian's console-setup-linux)";
    return std::nullopt;
  }
  // The most codes first; the name decides a tie, so every start picks the same.
  std::sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    return a.covered != b.covered ? a.covered > b.covered : a.name < b.name;
  });
  // From here on main_font and second point into candidates, so the vector must not be sorted or
  // resized again.
  const candidate& main_font = candidates.front();
  // Counts the codes another font would add to the main one, not its own coverage: a font with 200
  // codes the main font also has gives 0, one with 5 others gives 5.
  const auto lacks = [&main_font](const candidate& other) {
    int count = 0;
    for (int code = 1; code < 256; ++code) {
      const char32_t character = cp437_to_unicode(static_cast<std::uint8_t>(code));
      if (!main_font.font.glyph_of.contains(character) && other.font.glyph_of.contains(character)) ++count;
    }
    return count;
  };
  const candidate* second = nullptr;
  int second_gives = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const int gives = lacks(candidates[i]);
    // Strictly greater, so a tie keeps the earlier font in the sorted order, and second stays null
    // when no font adds anything.
    if (gives > second_gives) {
      second = &candidates[i];
      second_gives = gives;
    }
  }

  cp437_glyphs glyphs;
  glyphs.fonts.push_back(folder + "/" + main_font.name);
  if (second != nullptr) glyphs.fonts.push_back(folder + "/" + second->name);
  for (int code = 1; code < 256; ++code) {
    const char32_t character = cp437_to_unicode(static_cast<std::uint8_t>(code));
    std::optional<glyph_rows> rows = main_font.font.glyph(character);
    if (!rows && second != nullptr) rows = second->font.glyph(character);
    // Reached once both fonts lack the real character, so a true shape in the second font is
    // preferred to a look-alike in the main one.
    if (!rows && look_alike(character) != 0) {
      rows = main_font.font.glyph(look_alike(character));
      if (!rows && second != nullptr) rows = second->font.glyph(look_alike(character));
    }
    if (rows) {
      // FFh is left out of the missing count because its rows are cleared below in any case.
      glyphs.rows[static_cast<std::size_t>(code)] = *rows;
    } else if (code != 0xFF) {
      ++glyphs.missing;
    }
  }
  // 00h and FFh are blank on the PC whatever a font puts there.
  glyphs.rows[0] = {};
  glyphs.rows[0xFF] = {};
  return glyphs;
}

}  // namespace quintaravel::platform::host
