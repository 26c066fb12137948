// Built and run on the build machine: the window's 256 glyphs, read from the
// console fonts as the window reads them, written out as the page's table
// (C++ for the module) and as plain bytes (16 a glyph, for the page's tests).
//   glyph-table FONT-FOLDER OUT.cpp OUT.bin

#include <cstdio>
#include <string>

#include "platform/host/window/console_font.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: glyph-table FONT-FOLDER OUT.cpp OUT.bin\n");
    return 2;
  }
  std::string error;
  const auto glyphs = quintaravel::platform::host::load_cp437_glyphs(argv[1], error);
  if (!glyphs) {
    std::fprintf(stderr, "glyph-table: %s\n", error.c_str());
    return 1;
  }
  std::FILE* source = std::fopen(argv[2], "w");
  std::FILE* bytes = std::fopen(argv[3], "wb");
  if (source == nullptr || bytes == nullptr) {
    std::perror("glyph-table");
    return 1;
  }
  std::fprintf(source, "// Made by glyph-table from %s", glyphs->fonts.empty() ? "" : glyphs->fonts[0].c_str());
  for (std::size_t i = 1; i < glyphs->fonts.size(); ++i) std::fprintf(source, " and %s", glyphs->fonts[i].c_str());
  std::fprintf(source,
               ".\n#include \"platform/host/window/console_font.h\"\n\n"
               "namespace quintaravel::platform::web {\n\n"
               "const host::cp437_glyphs& built_in_glyphs() {\n"
               "  static const host::cp437_glyphs glyphs{.rows = {{\n");
  for (const auto& rows : glyphs->rows) {
    std::fprintf(source, "      {{");
    for (std::size_t i = 0; i < rows.size(); ++i) std::fprintf(source, "%s0x%02X", i == 0 ? "" : ", ", rows[i]);
    std::fprintf(source, "}},\n");
    std::fwrite(rows.data(), 1, rows.size(), bytes);
  }
  std::fprintf(source, "  }}, .fonts = {}, .missing = %d};\n  return glyphs;\n}\n\n}  // namespace quintaravel::platform::web\n",
               glyphs->missing);
  const bool ok = std::fclose(source) == 0 && std::fclose(bytes) == 0;
  if (!ok) std::perror("glyph-table");
  return ok ? 0 : 1;
}
