// The printed form of singles from any bit patterns, against a second
// formulation of the same rules: each four bytes of the input are one single.
// A single that holds a whole number of the 16-bit range must also print
// exactly as that integer does.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/number_format.h"
#include "number_format_reference.h"

namespace {

using quintaravel::console::printed_form;
using quintaravel::testing::reference_form;

void check(float value) {
  const quintaravel::console::printed_number form = printed_form(value);
  const std::string expected = reference_form(value);
  if (form.view() != expected) {
    std::fprintf(stderr, "bits %08x: printed '%.*s', the reference '%s'\n", std::bit_cast<std::uint32_t>(value),
                 static_cast<int>(form.length), form.characters.data(), expected.c_str());
    std::abort();
  }
  if (std::isfinite(value) && std::trunc(value) == value && value >= -32768.0f && value <= 32767.0f) {
    const auto whole = static_cast<std::int16_t>(value);
    if (printed_form(whole).view() != form.view()) {
      std::fprintf(stderr, "bits %08x: the single and the integer %d print differently\n",
                   std::bit_cast<std::uint32_t>(value), whole);
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, data + at, 4);
    check(std::bit_cast<float>(bits));
  }
  return 0;
}
