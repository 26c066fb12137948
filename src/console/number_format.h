#pragma once
// The printed form of numbers: a sign place, the digits, one trailing blank.

#include <array>
#include <cstdint>
#include <string_view>

namespace quintaravel::console {

// Fits every form: the longest is "-1.234568E+07 " (14 characters).
struct printed_number {
  std::array<char, 16> characters{};
  std::uint8_t length = 0;
  std::string_view view() const { return {characters.data(), length}; }
};

printed_number printed_form(std::int16_t value);
printed_number printed_form(float value);

// The whole numbers with a printed form kept ready: 0 to 99, every drawn number.
constexpr bool has_ready_form(std::int16_t value) { return value >= 0 && value < 100; }
// That form, read in place, for a value with has_ready_form.
std::string_view ready_form(std::int16_t value);

}  // namespace quintaravel::console
