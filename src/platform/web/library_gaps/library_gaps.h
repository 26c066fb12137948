#pragma once
// What C++20 code of ours needs and the libc++ of Debian's emscripten (14)
// does not have yet, included ahead of every file of the web build. Each
// piece stands aside once the library has its own.

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 15000

namespace std {

#if !defined(__cpp_lib_bit_cast)
template <class To, class From>
  requires(sizeof(To) == sizeof(From) && is_trivially_copyable_v<To> && is_trivially_copyable_v<From>)
constexpr To bit_cast(const From& from) noexcept {
  return __builtin_bit_cast(To, from);
}
#endif

// Scientific notation with a precision: musl's printf rounds correctly, as
// the standard's to_chars does.
inline to_chars_result to_chars(char* first, char* last, double value, chars_format format, int precision) {
  if (format != chars_format::scientific) return {last, errc::value_too_large};
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*e", precision, value);
  if (n < 0 || n > last - first) return {last, errc::value_too_large};
  std::memcpy(first, text, static_cast<std::size_t>(n));
  return {first + n, errc{}};
}

}  // namespace std

#endif
