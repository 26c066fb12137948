#include "platform/host/terminal/terminal_charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/cp437.h"

namespace quintaravel::platform::host {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  // "UTF-8", "utf8", "UTF8": case and dashes aside.
  const auto plain = [](std::string_view s) {
    std::string out;
    for (const char c : s) {
      if (c != '-' && c != '_') out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out;
  };
  return plain(a) == plain(b);
}

// Only what a set's name is made of: nothing else reaches the converters.
bool plausible_name(std::string_view name) {
  return !name.empty() && name.size() < 40 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

// One conversion of a few bytes, or none where the converter takes them not
// whole (a byte that only starts a character, one with no place in the set).
std::optional<std::string> convert(iconv_t converter, std::string_view in) {
  ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
  char output[16];
  char* in_at = const_cast<char*>(in.data());
  std::size_t in_left = in.size();
  char* out_at = output;
  std::size_t out_left = sizeof output;
  if (::iconv(converter, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) {
    return std::nullopt;
  }
  // A set with shift states ends its text with a return to the first.
  if (::iconv(converter, nullptr, nullptr, &out_at, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
  return std::string(output, static_cast<std::size_t>(out_at - output));
}

std::string utf32(char32_t character) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((character >> (8 * i)) & 0xFF);
  return out;
}

std::optional<char32_t> from_utf32(std::string_view bytes) {
  if (bytes.size() != 4) return std::nullopt;
  char32_t character = 0;
  for (int i = 3; i >= 0; --i) character = (character << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
  return character;
}

}  // namespace

char terminal_charset::stand_in(char32_t c) {
  switch (c) {
    case 0x2500: case 0x2501: case 0x254C: case 0x254D: return '-';
    case 0x2550: return '=';
    case 0x2502: case 0x2503: case 0x2551: case 0x254E: case 0x254F: return '|';
    case 0x2191: case 0x25B2: return '^';
    case 0x2193: case 0x25BC: return 'v';
    case 0x2192: case 0x25BA: return '>';
    case 0x2190: case 0x25C4: return '<';
    case 0x2194: case 0x25AC: return '-';
    case 0x2195: case 0x21A8: return '|';
    case 0x2022: case 0x2219: case 0x00B7: return '*';
    case 0x25CB: return 'o';
    case 0x00A0: return ' ';
    default: break;
  }
  if (c >= 0x2500 && c <= 0x257F) return '+';
  if ((c >= 0x2580 && c <= 0x259F) || c == 0x25A0 || c == 0x25D8 || c == 0x25D9) return '#';
  return '?';
}

terminal_charset::terminal_charset() {
  for (int code = 0; code < 256; ++code) {
    std::string text;
    append_utf8(text, cp437_to_unicode(static_cast<std::uint8_t>(code)));
    bytes& out = shown_[static_cast<std::size_t>(code)];
    std::copy(text.begin(), text.end(), out.bytes.begin());
    out.length = static_cast<std::uint8_t>(text.size());
  }
}

terminal_charset terminal_charset::named(std::string_view name) {
  terminal_charset set;
  if (same_name(name, "UTF-8")) return set;
  set.name_ = std::string(name);
  set.utf8_ = false;
  const std::string known = plausible_name(name) ? set.name_ : std::string();
  const iconv_t to_set = known.empty() ? reinterpret_cast<iconv_t>(-1) : ::iconv_open(known.c_str(), "UTF-32LE");
  const iconv_t from_set = known.empty() ? reinterpret_cast<iconv_t>(-1) : ::iconv_open("UTF-32LE", known.c_str());
  const bool converts = to_set != reinterpret_cast<iconv_t>(-1) && from_set != reinterpret_cast<iconv_t>(-1);

  // Typed: each byte that is a character of its own. In a set of many bytes
  // to a character none beyond ASCII is.
  bool single_byte = converts;
  for (int byte = 0x80; converts && byte < 0x100; ++byte) {
    const char typed_byte = static_cast<char>(byte);
    const std::optional<std::string> text = convert(from_set, std::string_view(&typed_byte, 1));
    if (!text) {
      if (errno == EINVAL) single_byte = false;  // it only starts a character
      continue;
    }
    if (const std::optional<char32_t> character = from_utf32(*text)) {
      if (const std::optional<std::uint8_t> code = unicode_to_cp437(*character); code && *code != 0) {
        set.typed_[static_cast<std::size_t>(byte)] = *code;
      }
    }
  }
  if (!single_byte) set.typed_.fill(0);

  // Shown: what the set has of each glyph, else its stand-in.
  for (int code = 0; code < 256; ++code) {
    if (code >= 0x20 && code < 0x7F) continue;  // ASCII is written as it is
    const char32_t character = cp437_to_unicode(static_cast<std::uint8_t>(code));
    std::string text;
    if (converts) text = convert(to_set, utf32(character)).value_or(std::string());
    // A set that would need its shift states for it is not used for it; nor
    // is a conversion that gives nothing.
    if (text.empty() || text.size() > 4 || text.find('\x1b') != std::string::npos ||
        static_cast<std::uint8_t>(text[0]) < 0x20) {
      text.assign(1, code == 0 ? ' ' : stand_in(character));
    }
    bytes& out = set.shown_[static_cast<std::size_t>(code)];
    out = {};
    std::copy(text.begin(), text.end(), out.bytes.begin());
    out.length = static_cast<std::uint8_t>(text.size());
  }
  if (to_set != reinterpret_cast<iconv_t>(-1)) ::iconv_close(to_set);
  if (from_set != reinterpret_cast<iconv_t>(-1)) ::iconv_close(from_set);
  return set;
}

terminal_charset terminal_charset::from_environment() {
  // The locale's set, read without setting the program's locale (which the
  // libraries it loads would feel).
  std::string name;
  if (const locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    name = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
  } else {
    // Not installed: the name says what the terminal was set up for ("en_US.ISO-8859-1@euro").
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(variable);
      if (value == nullptr || *value == '\0') continue;
      std::string_view locale_name(value);
      const std::size_t dot = locale_name.find('.');
      if (dot != std::string_view::npos) {
        locale_name.remove_prefix(dot + 1);
        name = std::string(locale_name.substr(0, locale_name.find('@')));
      }
      break;
    }
  }
  // The C locale names no terminal's set: UTF-8 is what nearly all of them speak.
  if (name.empty() || same_name(name, "ANSI_X3.4-1968") || same_name(name, "ASCII")) return terminal_charset();
  return named(name);
}

}  // namespace quintaravel::platform::host
