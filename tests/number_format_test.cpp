#include "console/number_format.h"
#include "number_format_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quintaravel::console {
namespace {

using quintaravel::testing::reference_form;

struct integer_case {
  std::int16_t value;
  const char* form;
};

TEST(PrintedForm, IntegerTable) {
  const integer_case cases[] = {
      {7, " 7 "},         {49, " 49 "},   {0, " 0 "},         {-5, "-5 "},
      {-32768, "-32768 "}, {32767, " 32767 "}, {10, " 10 "}, {-10000, "-10000 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_form(c.value).view(), c.form) << "value " << c.value;
  }
}

// The forms kept ready are the printed forms, and only 0 to 99 have one.
TEST(PrintedForm, ReadyFormsAreThePrintedForms) {
  for (int value = 0; value < 100; ++value) {
    const auto v = static_cast<std::int16_t>(value);
    ASSERT_TRUE(has_ready_form(v)) << value;
    EXPECT_EQ(ready_form(v), reference_form(v)) << "value " << value;
  }
  for (const std::int16_t outside : {-1, 100, -32768, 32767}) EXPECT_FALSE(has_ready_form(outside)) << outside;
}

struct single_case {
  float value;
  const char* form;
};

TEST(PrintedForm, SingleTable) {
  const single_case cases[] = {
      {201.0f, " 201 "},
      {400.0f, " 400 "},
      {0.5f, " .5 "},
      {-1.25f, "-1.25 "},
      {2.0f / 3.0f, " .6666667 "},
      {1234567.0f, " 1234567 "},
      {12345678.0f, " 1.234568E+07 "},
      {10000000.0f, " 1E+07 "},
      {0.0000001f, " .0000001 "},
      {0.00000001f, " 1E-08 "},
      {0.012345678f, " 1.234568E-02 "},
      // Zero of either sign, and the edges of the fixed form.
      {0.0f, " 0 "},
      {-0.0f, " 0 "},
      {9999999.0f, " 9999999 "},
      {0.1234567f, " .1234567 "},
      {0.01234567f, " 1.234567E-02 "},
      {0.0123f, " .0123 "},
      {-12.5f, "-12.5 "},
      {1e20f, " 1E+20 "},
      {std::numeric_limits<float>::max(), " 3.402823E+38 "},
      {-std::numeric_limits<float>::min(), "-1.175494E-38 "},
      {std::numeric_limits<float>::denorm_min(), " 1.401298E-45 "},
      // The largest single below one: its eighth digit is 4, so no carry.
      {std::nextafter(1.0f, 0.0f), " .9999999 "},
      // Carries: 0.7f is .69999998…, and the singles nearest 1e-2, 1e-6 and
      // 1e-37 are 9.9999997…, carried out of the first digit.
      {0.7f, " .7 "},
      {0.01f, " .01 "},
      {0.000001f, " .000001 "},
      {1e-37f, " 1E-37 "},
      {16777216.0f, " 1.677722E+07 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_form(c.value).view(), c.form)
        << "bits " << std::hex << std::bit_cast<std::uint32_t>(c.value);
  }
}

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

TEST(PrintedForm, NonFiniteSingles) {
  const struct {
    std::uint32_t bits;
    const char* form;
  } cases[] = {
      {0x7F800000U, " 1.#INF "},  {0xFF800000U, "-1.#INF "},
      {0xFFC00000U, "-1.#IND "},  // the processor's default not-a-number
      {0x7FC00000U, " 1.#NAN "},  // same payload, other sign: an ordinary NaN
      {0xFFC00001U, "-1.#NAN "},  {0x7F800001U, " 1.#NAN "},
      {0xFFFFFFFFU, "-1.#NAN "},  {0x7FFFFFFFU, " 1.#NAN "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed_form(from_bits(c.bits)).view(), c.form) << std::hex << c.bits;
  }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(PrintedForm, InvalidOperationGivesIndefinite) {
  volatile float infinity = std::numeric_limits<float>::infinity();
  const float invalid = infinity - infinity;
  EXPECT_EQ(printed_form(invalid).view(), "-1.#IND ");
}
#endif

// Every 16-bit integer, against the library's decimal conversion; a single
// holding the same whole number must print the same way.
TEST(PrintedForm, EveryIntegerAndItsSingle) {
  int mismatches = 0;
  for (int v = -32768; v <= 32767; ++v) {
    const std::string expected = reference_form(static_cast<std::int16_t>(v));
    const auto as_integer = printed_form(static_cast<std::int16_t>(v));
    const auto as_single = printed_form(static_cast<float>(v));
    if (as_integer.view() != expected || as_single.view() != expected) {
      if (++mismatches <= 10) {
        ADD_FAILURE() << v << ": integer '" << as_integer.view() << "' single '" << as_single.view()
                      << "' expected '" << expected << "'";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Collects mismatches against the reference; reports the first few in full.
class SingleAgainstReference : public ::testing::Test {
 protected:
  void check(float value) {
    ++checked_;
    const printed_number form = printed_form(value);  // kept: the view points into it
    const std::string_view got = form.view();
    const std::string expected = reference_form(value);
    if (got != expected && ++mismatches_ <= 10) {
      ADD_FAILURE() << "bits " << std::hex << std::bit_cast<std::uint32_t>(value) << ": got '" << got
                    << "' expected '" << expected << "'";
    }
  }
  // The value and its neighbours, `reach` steps either side, both signs.
  void check_around(float value, int reach) {
    float below = std::fabs(value), above = below;
    check(below);
    check(-below);
    for (int i = 0; i < reach; ++i) {
      below = std::nextafter(below, 0.0f);
      above = std::nextafter(above, std::numeric_limits<float>::infinity());
      for (float v : {below, -below, above, -above}) check(v);
    }
  }
  void TearDown() override { EXPECT_EQ(mismatches_, 0) << "of " << checked_ << " values checked"; }

  std::uint64_t next_random() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::uint64_t checked_ = 0;
  std::uint64_t mismatches_ = 0;
  std::uint64_t state_ = 20240607;
};

TEST_F(SingleAgainstReference, EveryExponentBothSigns) {
  for (std::uint32_t biased = 0; biased < 255; ++biased) {
    for (std::uint32_t sign : {0U, 1U}) {
      const std::uint32_t top = sign << 31 | biased << 23;
      for (std::uint32_t fraction : {0U, 1U, 0x400000U, 0x7FFFFFU}) check(from_bits(top | fraction));
      for (int i = 0; i < 4096; ++i) check(from_bits(top | static_cast<std::uint32_t>(next_random() & 0x7FFFFFU)));
    }
  }
}

// Singles next to the points where the eighth digit turns from 4 to 5, in
// every decade: random seven-digit prefixes plus those that carry (…9999995)
// or sit at round numbers.
TEST_F(SingleAgainstReference, NearSevenDigitRoundingPoints) {
  for (int decade = -46; decade <= 38; ++decade) {
    std::vector<long long> prefixes = {1000000, 1000009, 1099999, 1234567, 4999999, 5000000, 9899999, 9999999};
    for (int i = 0; i < 120; ++i) prefixes.push_back(1000000 + static_cast<long long>(next_random() % 9000000));
    for (long long prefix : prefixes) {
      char text[40];
      // prefix followed by 5 as the eighth digit, first digit in 10^decade.
      std::snprintf(text, sizeof text, "%lld5e%d", prefix, decade - 7);
      check_around(static_cast<float>(std::strtod(text, nullptr)), 12);
    }
  }
}

// Where fixed form gives way to exponent form, and where a carry changes
// the number of digits before the point.
TEST_F(SingleAgainstReference, NearFormSwitchAndPowersOfTen) {
  for (float anchor : {1e7f, 9999999.0f, 9999999.5f, 1e-7f, 9.9999995e-8f, 1e-8f, 9.9999995e-9f, 0.99999995f, 0.1f,
                       0.099999995f, 1e8f, 99999995.0f, 1.0f}) {
    check_around(anchor, 4096);
  }
  for (int decade = -45; decade <= 38; ++decade) {
    check_around(static_cast<float>(std::pow(10.0, decade)), 64);
  }
}

TEST_F(SingleAgainstReference, Subnormals) {
  for (std::uint32_t fraction = 1; fraction < 0x800000U; fraction += 3) {
    check(from_bits(fraction));
    check(from_bits(0x80000000U | fraction));
  }
}

TEST_F(SingleAgainstReference, StridedSweepOfAllBitPatterns) {
  // An odd stride visits a spread of every exponent, sign and low-bit pattern.
  constexpr std::uint64_t stride = 613;
  for (std::uint64_t bits = 0; bits < (1ULL << 32); bits += stride) check(from_bits(static_cast<std::uint32_t>(bits)));
}

}  // namespace
}  // namespace quintaravel::console
