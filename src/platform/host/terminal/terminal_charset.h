#pragma once
// The terminal's own character set, as the user's locale names it: how the
// bytes typed in it become code page 437, and how code page 437 is written in
// it. UTF-8 where the locale says so or names none (the C locale); other sets
// through the C library's converters, with a stand-in for each glyph the set
// lacks.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quintaravel::platform::host {

class terminal_charset {
 public:
  // UTF-8.
  terminal_charset();
  // A set by its name as the C library knows it ("ISO-8859-1", "KOI8-R", ...);
  // one it cannot convert is taken as ASCII, every glyph beyond it a stand-in.
  static terminal_charset named(std::string_view name);
  // The user's: LC_ALL, LC_CTYPE or LANG, as setlocale(LC_CTYPE, "") reads
  // them, without changing the program's own locale. A locale not installed
  // still names its set after the dot.
  static terminal_charset from_environment();

  const std::string& name() const { return name_; }
  bool utf8() const { return utf8_; }
  // A typed byte of a single-byte set that is not ASCII: its code page 437
  // code, or none where the code page lacks it (or the set has many bytes to
  // a character, whose text beyond ASCII is not read).
  std::optional<std::uint8_t> typed(std::uint8_t byte) const {
    const std::uint8_t code = typed_[byte];
    if (code == 0) return std::nullopt;
    return code;
  }
  // The bytes that show a code page 437 code beyond ASCII (and the pictures
  // of codes 1 to 31 and 127) in this set.
  std::string_view shown(std::uint8_t code) const {
    return std::string_view(shown_[code].bytes.data(), shown_[code].length);
  }

  // What stands in for a glyph a set lacks: lines for the box drawing codes,
  // # for the blocks and shades, the arrows' and triangles' ASCII look-alikes,
  // ? for the rest.
  static char stand_in(char32_t character);

 private:
  struct bytes {
    std::array<char, 6> bytes{};
    std::uint8_t length = 0;
  };
  std::string name_ = "UTF-8";
  bool utf8_ = true;
  std::array<std::uint8_t, 256> typed_{};  // 0: none
  std::array<bytes, 256> shown_{};
};

// The user's terminal's set, found from the locale the first time anything
// beyond ASCII is shown or typed: most runs never need it, and their start
// does not pay for reading the locale.
class lazy_charset {
 public:
  lazy_charset() = default;
  const terminal_charset& get() const {
    std::call_once(found_, [this] { set_ = terminal_charset::from_environment(); });
    return set_;
  }

 private:
  mutable std::once_flag found_;
  mutable terminal_charset set_;
};

}  // namespace quintaravel::platform::host
