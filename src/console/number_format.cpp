#include "console/number_format.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace quintaravel::console {

namespace {

template <std::size_t count>
constexpr std::array<std::uint64_t, count> powers_of(std::uint64_t base) {
  std::array<std::uint64_t, count> table{};
  std::uint64_t power = 1;
  for (auto& entry : table) {
    entry = power;
    power *= base;
  }
  return table;
}

constexpr auto powers_of_ten = powers_of<20>(10);
// 5^27 is the largest power of five that fits in 64 bits.
constexpr auto powers_of_five = powers_of<28>(5);

int decimal_length(std::uint64_t value) {
  int length = 1;
  while (length < 20 && value >= powers_of_ten[static_cast<std::size_t>(length)]) ++length;
  return length;
}

char* put_text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* put_zeros(char* out, int count) {
  for (; count > 0; --count) *out++ = '0';
  return out;
}

// |value| = digits × 10^exponent exactly, or already correctly rounded to 16
// significant digits. Performs the cut to seven digits and lays out the form.
printed_number finish(bool negative, std::uint64_t digits, int exponent) {
  int length = decimal_length(digits);
  if (length > 16) {
    // Correct rounding to 16 digits, ties to even like the digit generator
    // of the general path (for singles the tie rule never reaches the
    // seventh digit, but both paths should agree digit for digit).
    const int cut = length - 16;
    const std::uint64_t unit = powers_of_ten[static_cast<std::size_t>(cut)];
    const std::uint64_t rest = digits % unit;
    digits /= unit;
    exponent += cut;
    if (rest > unit / 2 || (rest == unit / 2 && (digits & 1U) != 0)) ++digits;
    length = decimal_length(digits);
  }
  if (length > 7) {
    // Decided by the eighth digit alone; what lies past it was settled by
    // the 16-digit rounding above.
    const int cut = length - 8;
    const std::uint64_t eight = digits / powers_of_ten[static_cast<std::size_t>(cut)];
    digits = eight / 10 + (eight % 10 >= 5 ? 1 : 0);
    exponent += cut + 1;
  }
  if (digits != 0) {
    while (digits % 10 == 0) {
      digits /= 10;
      ++exponent;
    }
  }

  // At most seven digits remain. They are written into seven places from the
  // right, a loop bounded by the buffer itself, since that bound rests on the
  // rounding above and is not visible where the digits are stored.
  constexpr int places = 7;
  char text[places];
  const int count = decimal_length(digits);
  for (int i = places - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + digits % 10);
    digits /= 10;
  }
  const std::string_view all = std::string_view(text, places).substr(static_cast<std::size_t>(places - count));

  printed_number form;
  char* out = form.characters.data();
  *out++ = negative ? '-' : ' ';
  const int before_point = exponent + count;
  if (exponent > 7 || exponent < -7 || before_point > 7) {
    *out++ = all.front();
    if (count > 1) {
      *out++ = '.';
      out = put_text(out, all.substr(1));
    }
    const int power = before_point - 1;
    const int magnitude = power < 0 ? -power : power;
    *out++ = 'E';
    *out++ = power < 0 ? '-' : '+';
    if (magnitude >= 100) *out++ = static_cast<char>('0' + magnitude / 100);
    *out++ = static_cast<char>('0' + magnitude / 10 % 10);
    *out++ = static_cast<char>('0' + magnitude % 10);
  } else if (before_point <= 0) {
    *out++ = '.';
    out = put_zeros(out, -before_point);
    out = put_text(out, all);
  } else if (before_point < count) {
    const auto whole = static_cast<std::size_t>(before_point);
    out = put_text(out, all.substr(0, whole));
    *out++ = '.';
    out = put_text(out, all.substr(whole));
  } else {
    out = put_text(out, all);
    out = put_zeros(out, before_point - count);
  }
  *out++ = ' ';
  form.length = static_cast<std::uint8_t>(out - form.characters.data());
  return form;
}

printed_number fixed_text(std::string_view text) {
  printed_number form;
  std::memcpy(form.characters.data(), text.data(), text.size());
  form.length = static_cast<std::uint8_t>(text.size());
  return form;
}

// The printed forms of 0 to 99, built once: the drawn numbers come from here
// without a division or a digit-count branch on the draw's path.
constexpr std::size_t small_count = 100;
static_assert(has_ready_form(small_count - 1) && !has_ready_form(small_count));
constexpr auto small_forms = [] {
  std::array<printed_number, small_count> forms{};
  for (std::size_t value = 0; value < small_count; ++value) {
    printed_number& form = forms[value];
    std::size_t at = 0;
    form.characters[at++] = ' ';
    if (value >= 10) form.characters[at++] = static_cast<char>('0' + value / 10);
    form.characters[at++] = static_cast<char>('0' + value % 10);
    form.characters[at++] = ' ';
    form.length = static_cast<std::uint8_t>(at);
  }
  return forms;
}();

}  // namespace

std::string_view ready_form(std::int16_t value) { return small_forms[static_cast<std::size_t>(value)].view(); }

printed_number printed_form(std::int16_t value) {
  if (has_ready_form(value)) [[likely]] return small_forms[static_cast<std::size_t>(value)];
  const std::int32_t wide = value;
  std::uint32_t magnitude = static_cast<std::uint32_t>(wide < 0 ? -wide : wide);
  const int count = magnitude >= 10000 ? 5
                    : magnitude >= 1000 ? 4
                    : magnitude >= 100  ? 3
                    : magnitude >= 10   ? 2
                                        : 1;
  printed_number form;
  char* const chars = form.characters.data();
  chars[0] = wide < 0 ? '-' : ' ';
  for (int i = count; i >= 1; --i) {
    chars[i] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  chars[count + 1] = ' ';
  form.length = static_cast<std::uint8_t>(count + 2);
  return form;
}

printed_number printed_form(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  const std::uint32_t biased = (bits >> 23) & 0xFFU;
  const std::uint32_t fraction = bits & 0x7FFFFFU;

  if (biased == 0xFF) {
    // The x87/SSE default NaN, produced by invalid operations, has its own name.
    if (bits == 0xFFC00000U) return fixed_text("-1.#IND ");
    if (fraction == 0) return fixed_text(negative ? "-1.#INF " : " 1.#INF ");
    return fixed_text(negative ? "-1.#NAN " : " 1.#NAN ");
  }
  if (biased == 0 && fraction == 0) return fixed_text(" 0 ");

  // |value| = mantissa × 2^power. Whenever that is a 64-bit integer times a
  // power of ten (whole numbers, short binary fractions) the digits are exact
  // and no digit generator is needed.
  std::uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000U);
  int power = biased == 0 ? -149 : static_cast<int>(biased) - 150;
  const int trailing = std::countr_zero(mantissa);
  mantissa >>= trailing;
  power += trailing;
  if (power >= 0) {
    if (std::bit_width(mantissa) + power <= 64) return finish(negative, mantissa << power, 0);
  } else if (-power < static_cast<int>(powers_of_five.size())) {
    const std::uint64_t five = powers_of_five[static_cast<std::size_t>(-power)];
    if (mantissa <= std::numeric_limits<std::uint64_t>::max() / five) {
      return finish(negative, mantissa * five, power);
    }
  }

  // 16 significant digits, correctly rounded: "d.ddddddddddddddde±xx".
  char text[32];
  const double magnitude = value < 0 ? -static_cast<double>(value) : static_cast<double>(value);
  const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, 15);
  std::uint64_t digits = static_cast<std::uint64_t>(text[0] - '0');
  for (int i = 2; i < 17; ++i) digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
  int exponent = 0;
  for (const char* p = text + 19; p < result.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (text[18] == '-') exponent = -exponent;
  return finish(negative, digits, exponent - 15);
}

}  // namespace quintaravel::console
