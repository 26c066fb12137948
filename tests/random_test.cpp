/*
 * Checks the 24-bit random generator, its reseeding from the time of day, and the floor and
 * rounding conversions that turn a draw into a whole number. A scripted clock supplies the times,
 * and most tests run in both arithmetic modes and expect the same results. Expected values come
 * from fixed bit patterns or from integer formulas kept apart from the code under test. The
 * broadest test steps through all 2^24 states and compares each way of evaluating the two random
 * expressions with those formulas. Tests set the generator's public state directly, so a draw
 * depends only on the state written just before it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "runtime/run_time_error.h"
#include "platform/clock.h"
#include "random/random_generator.h"

namespace {

using quintaravel::runtime::error_number;
using quintaravel::runtime::run_time_error;
using quintaravel::platform::time_of_day;
using quintaravel::random::arithmetic;
using quintaravel::random::floor_whole;
using quintaravel::random::random_generator;
using quintaravel::random::real;
using quintaravel::random::round_to_int16;
using quintaravel::random::seconds_from_time;

// Hands out the given times one per reading.
class scripted_clock : public quintaravel::platform::clock {
 public:
  // Holds no times, so any reading at all fails the test. Tests that pass such a clock also check
  // that drawing and explicit reseeding leave the clock alone.
  scripted_clock() = default;
  explicit scripted_clock(std::vector<time_of_day> times) : times_(std::move(times)) {}
  // Past the end of the script this records a failure and returns midnight without advancing, so
  // the test carries on and readings() still counts only the times handed out.
  time_of_day now() override {
    if (next_ >= times_.size()) {
      ADD_FAILURE() << "clock read more often than scripted";
      return {};
    }
    return times_[next_++];
  }
  std::size_t readings() const { return next_; }

 private:
  std::vector<time_of_day> times_;
  std::size_t next_ = 0;
};

// 2^24, the number of generator states. Dividing a state by it in double is exact, so results can
// be compared with plain equality.
constexpr double two_24 = 16777216.0;
constexpr arithmetic both_modes[] = {arithmetic::extended, arithmetic::software};

const char* name_of(arithmetic mode) { return mode == arithmetic::extended ? "extended" : "software"; }

// The state that steps to n, so a test can draw a chosen state through next_random.
std::uint32_t state_before(std::uint32_t n) {
  // Solves n = a * s + 12820163 modulo 2^24 for s by multiplying with the inverse of a. The
  // inverse exists because a is odd. For n = 12820163 the difference is 0, so the state before it
  // is 0.
  constexpr std::uint32_t a = 16598013;
  std::uint32_t inverse = a;  // right to 3 bits for any odd a; each round doubles that
  // Newton's step on wrapping 32-bit arithmetic: the correct low bits go from 3 to 6, 12, 24 and
  // then past 32, which covers the 24 bits needed.
  for (int i = 0; i < 5; ++i) inverse *= 2 - a * inverse;
  // The subtraction may wrap below zero. That is harmless, because 2^24 divides 2^32 and the mask
  // reduces the product to the right residue.
  return ((n - 12820163u) * inverse) & 0xFFFFFFu;
}

// Overwrites the generator's state and takes one real step, so r comes from next_random itself and
// not from a division made here. The check on the state also proves that state_before inverted the
// step correctly.
float draw_state(random_generator& generator, std::uint32_t n) {
  generator.state.random_seed = state_before(n);
  const float r = generator.next_random();
  EXPECT_EQ(generator.state.random_seed, n);
  return r;
}

// Floor of (r + 1) * 200 + 0. The arguments after r are the addend before the multiplication, the
// factor and the addend after it. For r in [0, 1) the result runs from 200 to 399.
real revolution_limit(const random_generator& generator, float r) {
  return generator.floor_whole_scaled(r, 1, 200, 0);
}
// Floor of r * 49 + 1, which is 1 to 49 for r in [0, 1). The value is already whole when it
// reaches round_to_int16, so the conversion cannot shift it.
std::int16_t drawn_number(const random_generator& generator, float r) {
  return round_to_int16(generator.floor_whole_scaled(r, 0, 49, 1));
}
// The one-step form the draw uses.
std::int16_t drawn_number_at_once(const random_generator& generator, float r) {
  // Takes the floor and narrows to 16 bits in a single call, and must match drawn_number for each
  // state.
  return generator.floor_whole_scaled_int16(r, 0, 49, 1);
}

// The two expressions evaluated as reals, whatever the generator would take:
// the proof that the whole-number forms may stand for them.
real real_limit(float r) { return floor_whole(quintaravel::random::detail::scaled_extended(r, 1, 200, 0)); }
real real_number(float r) { return floor_whole(quintaravel::random::detail::scaled_extended(r, 0, 49, 1)); }

// The same two expressions with every operation rounded to single.
static_assert(FLT_EVAL_METHOD == 0, "float expressions must round at each operation");
// r + 1 can need 25 significant bits, one more than a single has. For r = 16777215 / 2^24 the sum
// rounds up to 2, and the result is 400 where the exact one is 399.
float single_limit(float r) {
  const float sum = r + 1.0f;
  const float product = sum * 200.0f;
  return std::floor(product);
}
// The product can round up onto a whole number. For state 4451098 the exact product lies 6 / 2^24
// below 13, less than half a single's spacing there, so it becomes 13 and the result is 14, not
// 13.
float single_number(float r) {
  const float product = r * 49.0f;
  const float sum = product + 1.0f;
  return std::floor(sum);
}

// Turns the thrown error into a value, so that a table can hold success and failure side by side.
// An empty result means the conversion succeeded; exceptions of other types pass through.
std::optional<error_number> error_from_round(real x) {
  try {
    round_to_int16(x);
  } catch (const run_time_error& error) {
    return error.number();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Generator step and reseeding

TEST(NextRandom, FirstValuesFromStartState) {
  scripted_clock clock;
  random_generator generator(clock);
  EXPECT_EQ(generator.state.random_seed, 327680u);
  const struct {
    std::uint32_t state;
    double value;
  } expected[] = {
      {0xB49EC3, 0.705547511577606201171875},
      {0x888E7A, 0.53342401981353759765625},
      {0x945B55, 0.579518616199493408203125},
  };
  // The generator is not reset between rows, so each row depends on the one before. A 24-bit state
  // fits a single's significand, so state / 2^24 has no rounding and equality is the right test.
  for (const auto& step : expected) {
    const float r = generator.next_random();
    EXPECT_EQ(generator.state.random_seed, step.state);
    EXPECT_EQ(static_cast<double>(r), step.value);
    EXPECT_EQ(static_cast<double>(r), step.state / two_24);
  }
}

// The pattern's top 16 bits are XORed with the next 16 and the result lands in bits 8 to 23 of the
// state, while the low byte stays. For 3600.5 that is 0x40AC ^ 0x2100 = 0x61AC, giving 0x61AC00
// when the low byte was 0.
TEST(Reseed, ReplacesBits8To23WithMixOfPatternHalves) {
  const struct {
    std::uint64_t pattern;
    std::uint32_t before;
    std::uint32_t after;
  } cases[] = {
      {0x0000000000000000, 0x050000, 0x000000},  // 0.0
      {0x40AC210000000000, 0x050000, 0x61AC00},  // 3600.5
      {0x8000000000000000, 0x0000C3, 0x8000C3},  // -0.0: the sign bit counts
      {0xBFF0000000000000, 0x1234AB, 0xBFF0AB},  // -1.0
      {0x123456789ABCDEF0, 0xFFFFFF, 0x444CFF},  // bits 31..0 play no part
      {0x3FB999999999999A, 0x000055, 0xA62055},  // 0.1, not a widened single
      {0x40F00000C0000000, 0xABCDEF, 0x40F0EF},  // 65536.046875
  };
  scripted_clock clock;
  random_generator generator(clock);
  for (const auto& c : cases) {
    generator.state.random_seed = c.before;
    // The pattern is cast bit for bit, since the sign of -0.0 and the exact low bits matter and a
    // decimal literal would hide them.
    generator.reseed(std::bit_cast<double>(c.pattern));
    EXPECT_EQ(generator.state.random_seed, c.after) << std::hex << "pattern 0x" << c.pattern;
  }
}

// The start state 0x050000 has a zero low byte and 0.0 has an all-zero pattern, so the state
// becomes 0. The next state is then the step's constant 12820163, r is about 0.7641, and (r + 1) *
// 200 is about 352.8, whose floor is 352.
TEST(Reseed, ZeroFromStartStateGivesStateZeroAndLimit352) {
  scripted_clock clock;
  for (const arithmetic mode : both_modes) {
    random_generator generator(clock, mode);
    generator.reseed(0.0);
    EXPECT_EQ(generator.state.random_seed, 0u);
    const float r = generator.next_random();
    EXPECT_EQ(static_cast<double>(r), 0.764141261577606201171875);
    EXPECT_EQ(revolution_limit(generator, r), 352) << name_of(mode);
  }
}

TEST(Reseed, FromClockAtOneOClockAndAHalfSecond) {
  for (const arithmetic mode : both_modes) {
    // Built inside the loop because the script holds one reading and each mode uses it up.
    scripted_clock clock({{1, 0, 0, 50}});
    random_generator generator(clock, mode);
    const float t = generator.seconds_since_midnight();
    EXPECT_EQ(t, 3600.5f);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(static_cast<double>(t)), 0x40AC210000000000u);
    // The single widens to double without change, so the reseed sees the pattern checked above.
    // Its halves mix to 0x61AC over a zero low byte, which gives 0x61AC00 = 6401024.
    generator.reseed(t);
    EXPECT_EQ(generator.state.random_seed, 6401024u);
    const float r = generator.next_random();
    EXPECT_EQ(static_cast<double>(r), 0.307048976421356201171875);
    EXPECT_EQ(revolution_limit(generator, r), 261) << name_of(mode);
  }
}

// In the step, carries move only upward, so the low byte depends on nothing but the low byte
// before it. Reseeding writes bits 8 to 23 alone. The low byte therefore follows its own cycle of
// 256 values, whatever times are fed in.
TEST(LowByte, RunsThroughAll256ValuesWhateverTheReseeds) {
  scripted_clock clock;
  random_generator generator(clock);
  const std::uint32_t first[] = {0, 195, 122, 85, 196, 119, 94, 169};
  std::uint32_t low = generator.state.random_seed & 0xFF;
  std::vector<bool> seen(256);
  for (int draw = 0; draw < 256; ++draw) {
    if (draw < 8) {
      EXPECT_EQ(low, first[draw]) << "draw " << draw;
    }
    EXPECT_FALSE(seen[low]) << "low byte " << low << " repeats at draw " << draw;
    seen[low] = true;
    // Reseeding in between must leave the low byte's course alone.
    if (draw % 3 == 0) generator.reseed(1000.0 + draw * 0.37);
    EXPECT_EQ(generator.state.random_seed & 0xFF, low);
    generator.next_random();
    // 253 and 195 are the low bytes of the step's multiplier and addend. From 0 this gives 195,
    // then 253 * 195 + 195 = 49530, which is 122 modulo 256.
    low = (253 * low + 195) % 256;
    EXPECT_EQ(generator.state.random_seed & 0xFF, low);
  }
  // With 256 different values seen, coming back to the starting 0 shows that the cycle closes
  // after exactly 256 draws.
  EXPECT_EQ(low, 0u) << "period is not 256";
}

// Reseeding fixes the upper 16 bits from the time, so two reseeds with the same time can differ
// only in the low byte. That byte returns to its old value after 0, 256, 512, 768 and 1024 draws,
// and at no count between.
TEST(Reseed, SameTimeTwiceGivesSameStateOnlyAfterMultipleOf256Draws) {
  scripted_clock clock;
  const double t = 3600.5;
  for (int draws = 0; draws <= 1024; ++draws) {
    random_generator generator(clock);
    generator.reseed(t);
    const std::uint32_t first = generator.state.random_seed;
    for (int i = 0; i < draws; ++i) generator.next_random();
    generator.reseed(t);
    EXPECT_EQ(generator.state.random_seed == first, draws % 256 == 0) << draws << " draws";
  }
}

// ---------------------------------------------------------------------------
// Time of day

TEST(SecondsSinceMidnight, NearestSingleForClockReadings) {
  const struct {
    time_of_day time;
    double seconds;
  } cases[] = {
      {{0, 0, 0, 0}, 0.0},
      {{0, 0, 0, 1}, 0.00999999977648258209228515625},
      {{1, 0, 0, 50}, 3600.5},
      {{18, 12, 16, 5}, 65536.046875},
      {{23, 59, 59, 99}, 86399.9921875},
  };
  std::vector<time_of_day> times;
  for (const auto& c : cases) times.push_back(c.time);
  scripted_clock clock(times);
  random_generator generator(clock);
  // Goes through the cases in the order in which the clock was loaded, since each call to
  // seconds_since_midnight takes the next scripted time.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<double>(seconds_from_time(c.time)), c.seconds);
    // Read afresh each call: a cached reading would repeat the first time.
    EXPECT_EQ(static_cast<double>(generator.seconds_since_midnight()), c.seconds);
  }
  EXPECT_EQ(clock.readings(), std::size(cases));
}

// The single nearest to hundredths / 100, by whole-number arithmetic alone.
double nearest_single_of_hundredths(std::uint64_t hundredths) {
  if (hundredths == 0) return 0.0;
  // Scale by 2^k so the quotient has 24 bits before the point.
  int k = 0;
  while ((hundredths << k) < (100ull << 23)) ++k;
  const std::uint64_t scaled = hundredths << k;
  std::uint64_t significand = scaled / 100;
  const std::uint64_t twice_remainder = 2 * (scaled % 100);
  // Rounds to nearest, with an exact half going to the even significand. If the increment reaches
  // 2^24, that is still a single, so no second adjustment is needed.
  if (twice_remainder > 100 || (twice_remainder == 100 && (significand & 1) != 0)) ++significand;
  return std::ldexp(static_cast<double>(significand), -k);
}

TEST(SecondsSinceMidnight, EveryHundredthOfTheDayIsTheNearestSingle) {
  std::uint64_t hundredths = 0;
  int wrong = 0;
  for (int hour = 0; hour < 24; ++hour)
    for (int minute = 0; minute < 60; ++minute)
      for (int second = 0; second < 60; ++second)
        for (int hundredth = 0; hundredth < 100; ++hundredth, ++hundredths) {
          const time_of_day time{static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                                 static_cast<std::uint8_t>(second),
                                 static_cast<std::uint8_t>(hundredth)};
          const double got = seconds_from_time(time);
          const double expected = nearest_single_of_hundredths(hundredths);
          // The count rises only on a mismatch, and only the first five are printed. The total is
          // checked after the loops, so a wide failure does not flood the log.
          if (got != expected && ++wrong <= 5) {
            ADD_FAILURE() << hundredths << " hundredths gave " << got << ", nearest is " << expected;
          }
        }
  EXPECT_EQ(hundredths, 8640000u);
  EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------
// The main loop's two random expressions

TEST(RandomExpressions, StatesWhereSingleRoundingWouldDiffer) {
  // In the second row 200 * 83886 = 16777200 is 16 short of 2^24, so the exact limit stays at 200
  // while single rounding lifts it to 201. The last row is the largest state, where r is just
  // below 1.
  const struct {
    std::uint32_t state;
    real limit;
    std::int16_t number;
    float single_limit;
    float single_number;
  } cases[] = {
      {0, 200, 1, 200, 1},
      {83886, 200, 1, 201, 1},
      {4451098, 253, 13, 253, 14},
      {16777215, 399, 49, 400, 49},
  };
  scripted_clock clock;
  for (const arithmetic mode : both_modes) {
    random_generator generator(clock, mode);
    for (const auto& c : cases) {
      const float r = draw_state(generator, c.state);
      EXPECT_EQ(static_cast<double>(r), c.state / two_24);
      EXPECT_EQ(revolution_limit(generator, r), c.limit) << name_of(mode) << " state " << c.state;
      EXPECT_EQ(drawn_number(generator, r), c.number) << name_of(mode) << " state " << c.state;
      EXPECT_EQ(single_limit(r), c.single_limit) << "state " << c.state;
      EXPECT_EQ(single_number(r), c.single_number) << "state " << c.state;
    }
  }
}

TEST(RandomExpressions, EveryStateAgreesWithWholeNumberFormsInBothModes) {
  scripted_clock clock;
  random_generator stepper(clock, arithmetic::extended);
  const random_generator software(clock, arithmetic::software);
  // Keeps a count and the first failing state, so that a fault affecting millions of states gives
  // one message with a state to start from.
  struct tally {
    int count = 0;
    std::uint32_t first_state = 0;
    void add(std::uint32_t state) {
      if (count++ == 0) first_state = state;
    }
  };
  // The one-step forms, stepped from the same state as the stepper.
  random_generator one_step_extended(clock, arithmetic::extended);
  random_generator one_step_software(clock, arithmetic::software);
  // Puts the state back before each draw, because a one-step draw advances it. Without this the
  // second expression would be drawn from the following state and compared with the wrong n.
  const auto one_step = [](random_generator& generator, std::uint32_t before, auto draw) {
    generator.state.random_seed = before;
    return draw(generator);
  };
  const auto one_step_limit = [](random_generator& g) { return g.next_floor_whole_scaled(1, 200, 0); };
  const auto one_step_number = [](random_generator& g) { return g.next_floor_whole_scaled_int16(0, 49, 1); };
  tally repeated_state, wrong_value, extended_limit, extended_number, software_limit,
      software_number, extended_at_once, software_at_once, single_limit_differs, single_number_differs,
      one_step_differs, reals_limit_differs, reals_number_differs;
  std::vector<bool> seen(1u << 24);
  // The generator has full period, so 2^24 steps visit every state once.
  for (std::uint32_t step = 0; step < (1u << 24); ++step) {
    // Saved before the step so that the one-step generators can repeat the same step. The other
    // evaluations below take r and leave the stepper's state alone.
    const std::uint32_t before = stepper.state.random_seed;
    const float r = stepper.next_random();
    const std::uint32_t n = stepper.state.random_seed;
    if (seen[n]) repeated_state.add(n);
    seen[n] = true;
    if (static_cast<double>(r) != n / two_24) wrong_value.add(n);

    // (n / 2^24 + 1) * 200 written in whole numbers. Integer division equals the floor because n
    // is not negative, and 64 bits are needed because 200 * n can pass 2^31.
    const std::int64_t limit = 200 + (std::int64_t{200} * n) / (1 << 24);
    const std::int64_t number = 1 + (std::int64_t{49} * n) / (1 << 24);
    if (real_limit(r) != limit) reals_limit_differs.add(n);
    if (real_number(r) != number) reals_number_differs.add(n);
    if (revolution_limit(stepper, r) != limit) extended_limit.add(n);
    if (drawn_number(stepper, r) != number) extended_number.add(n);
    if (revolution_limit(software, r) != limit) software_limit.add(n);
    if (drawn_number(software, r) != number) software_number.add(n);
    if (drawn_number_at_once(stepper, r) != number) extended_at_once.add(n);
    if (drawn_number_at_once(software, r) != number) software_at_once.add(n);
    for (random_generator* g : {&one_step_extended, &one_step_software}) {
      // The state is compared last, after the number draw, which shows that a one-step draw
      // advances the generator by exactly one step.
      if (one_step(*g, before, one_step_limit) != limit || one_step(*g, before, one_step_number) != number ||
          g->state.random_seed != n) {
        one_step_differs.add(n);
      }
    }
    // Differences are expected from here on: the totals are pinned below, not required to be zero.
    if (single_limit(r) != limit) single_limit_differs.add(n);
    if (single_number(r) != number) single_number_differs.add(n);
  }
  // Returning to the start after 2^24 steps, with no state repeated, means the loop covered every
  // state exactly once.
  EXPECT_EQ(stepper.state.random_seed, 327680u) << "did not come back to the start state";
  EXPECT_EQ(repeated_state.count, 0) << "first at " << repeated_state.first_state;
  EXPECT_EQ(wrong_value.count, 0) << "first at " << wrong_value.first_state;
  EXPECT_EQ(reals_limit_differs.count, 0) << "first at " << reals_limit_differs.first_state;
  EXPECT_EQ(reals_number_differs.count, 0) << "first at " << reals_number_differs.first_state;
  EXPECT_EQ(extended_limit.count, 0) << "first at " << extended_limit.first_state;
  EXPECT_EQ(extended_number.count, 0) << "first at " << extended_number.first_state;
  EXPECT_EQ(software_limit.count, 0) << "first at " << software_limit.first_state;
  EXPECT_EQ(software_number.count, 0) << "first at " << software_number.first_state;
  EXPECT_EQ(extended_at_once.count, 0) << "first at " << extended_at_once.first_state;
  EXPECT_EQ(software_at_once.count, 0) << "first at " << software_at_once.first_state;
  EXPECT_EQ(one_step_differs.count, 0) << "first at " << one_step_differs.first_state;
  // Why the expressions must not be evaluated in single precision.
  EXPECT_EQ(single_limit_differs.count, 240);
  EXPECT_EQ(single_number_differs.count, 17);
}

TEST(FloorWholeScaled, ArgumentsOutsideTheMainLoopsAgreeInBothModes) {
  // The expected value is the floor of (r + before) * factor + after. In the row with three times
  // 2147483647 the exact value ends in .5 just below 2^62, so it needs about 63 significant bits,
  // and rounding to double on the way would lose the low digits.
  const struct {
    float r;
    std::int32_t before, factor, after;
    real expected;
  } cases[] = {
      {0x1p-25f, 0, 1 << 25, 0, 1},          // r is not a whole number of 2^-24 steps
      {0x1.8p-26f, 0, 1 << 26, 0, 1},        // nor this: 1.5
      {0.5f, 0, -3, 0, -2},                  // negative factor floors downward
      {0.25f, -1, -7, 3, 8},                 // -0.75 * -7 + 3 = 8.25
      {0.75f, -1, 5, 0, -2},                 // -1.25
      {1.5f, 1, 200, 0, 500},                // outside [0, 1)
      {-0.25f, 0, 49, 1, -12},               // -11.25
      {0.0f, -5, 7, 2, -33},
      {0.5f, 2147483647, 2147483647, 2147483647, 4611686017353646079.0L},
      {0.5f, -2147483647 - 1, -2147483647 - 1, 2147483647, 4611686019501129727.0L},
  };
  scripted_clock clock;
  for (const arithmetic mode : both_modes) {
    const random_generator generator(clock, mode);
    for (const auto& c : cases) {
      EXPECT_EQ(generator.floor_whole_scaled(c.r, c.before, c.factor, c.after), c.expected)
          << name_of(mode) << " r=" << c.r << " (" << c.before << ", " << c.factor << ", "
          << c.after << ")";
    }
  }
}

// The one-step forms against next_random followed by the two-step ones, also
// for arguments where the reals are not exact and the modes part ways.
TEST(FloorWholeScaled, OneStepFormsAgreeWithNextRandomThenTwoSteps) {
  const struct {
    std::int32_t before, factor, after;
  } cases[] = {
      {1, 200, 0},
      {0, 49, 1},
      {-1, -7, 3},
      {4095, 4095, (1 << 24) - 1},  // the largest still exact in reals
      {-4095, -4095, -(1 << 24) + 1},
      {4095, -4095, (1 << 24) - 1},
      {4096, 4096, 0},
      {0, 1 << 20, 0},
      {2147483647, 2147483647, 2147483647},
      {-2147483647 - 1, 2147483647, -2147483647 - 1},
  };
  scripted_clock clock;
  for (const arithmetic mode : both_modes) {
    random_generator stepped(clock, mode);
    random_generator one_step(clock, mode);
    for (const auto& c : cases) {
      for (const std::uint32_t state : {0u, 1u, 83886u, 4451098u, 0x800000u, 16777215u, 0x5A5A5Au}) {
        // Both generators restart from the same state for each row, since each has advanced by one
        // step in the row before.
        stepped.state.random_seed = one_step.state.random_seed = state;
        const float r = stepped.next_random();
        EXPECT_EQ(one_step.next_floor_whole_scaled(c.before, c.factor, c.after),
                  stepped.floor_whole_scaled(r, c.before, c.factor, c.after))
            << name_of(mode) << " state " << state << " (" << c.before << ", " << c.factor << ", " << c.after << ")";
        EXPECT_EQ(one_step.state.random_seed, stepped.state.random_seed);
        // The whole-number form takes the state after the step, the n behind r = n / 2^24. It is
        // compared with the reals only for arguments this predicate accepts.
        if (quintaravel::random::detail::exact_for_generator_values(c.before, c.factor, c.after)) {
          // Where the whole-number form stands in for the reals, they must agree.
          EXPECT_EQ(floor_whole(quintaravel::random::detail::scaled_extended(r, c.before, c.factor, c.after)),
                    quintaravel::random::detail::floor_whole_form(stepped.state.random_seed, c.before, c.factor,
                                                                  c.after))
              << "state " << state << " (" << c.before << ", " << c.factor << ", " << c.after << ")";
        }
      }
    }
  }
}

TEST(FloorWholeScaled, ModeCanBeSwitched) {
  scripted_clock clock;
  random_generator generator(clock);
  EXPECT_EQ(generator.mode(), arithmetic::extended);
  generator.set_mode(arithmetic::software);
  EXPECT_EQ(generator.mode(), arithmetic::software);
}

// ---------------------------------------------------------------------------
// Conversions

TEST(FloorWhole, RoundsTowardMinusInfinityKeepingTheFullSignificand) {
  // 2^62 + 0.5 uses the last bit of a 64-bit significand, so any loss of width would show there.
  // The values of 1e30 lie far beyond a 64-bit integer, so the floor must not go through one.
  const struct {
    real x;
    real expected;
  } cases[] = {
      {-0.5L, -1},
      {2.75L, 2},
      {3, 3},
      {-3, -3},
      {std::nextafter(3.0L, 0.0L), 2},
      {0x1p62L + 0.5L, 0x1p62L},
      {-0x1p62L - 0.5L, -0x1p62L - 1},
      {1e30L, 1e30L},
      {-1e30L, -1e30L},
  };
  for (const auto& c : cases) EXPECT_EQ(floor_whole(c.x), c.expected) << c.x;
  // Not representable as a double; going through one would give 5.
  const real just_below_five = 5.0L - 0x1p-60L;
  // Where real is no wider than double, the subtraction itself rounds to 5 and there is nothing
  // left to test.
  if (just_below_five != 5.0L) {
    EXPECT_EQ(floor_whole(just_below_five), 4);
  }
}

TEST(RoundToInt16, NearestWithHalvesToEvenAndOverflowOutsideRange) {
  constexpr real infinity = std::numeric_limits<real>::infinity();
  // Halves go to the even neighbour before the range is checked. So -32768.5 becomes -32768 and
  // fits, while 32767.5 becomes 32768 and overflows. Infinities and NaN count as overflow too.
  const struct {
    real x;
    std::optional<std::int16_t> expected;  // none: Overflow
  } cases[] = {
      {2.5L, 2},
      {3.5L, 4},
      {-2.5L, -2},
      {-3.5L, -4},
      {0.5L, 0},
      {-0.5L, 0},
      {1.5L, 2},
      {std::nextafter(0.5L, 0.0L), 0},
      {std::nextafter(0.5L, 1.0L), 1},
      {2.75L, 3},
      {-2.75L, -3},
      {7, 7},
      {32767, 32767},
      {32767.4L, 32767},
      {-32768, -32768},
      {-32768.5L, -32768},
      {32767.5L, std::nullopt},
      {32768, std::nullopt},
      {std::nextafter(-32768.5L, -infinity), std::nullopt},
      {-32769, std::nullopt},
      {1e10L, std::nullopt},
      {infinity, std::nullopt},
      {-infinity, std::nullopt},
      {std::numeric_limits<real>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    // A single's own conversion must agree wherever the value is one.
    const auto single = static_cast<float>(c.x);
    // Skips values that change when narrowed, such as the neighbours of 0.5, which would turn into
    // an exact half. NaN never equals itself, so it has to be let in separately.
    if (static_cast<real>(single) == c.x || std::isnan(c.x)) {
      std::optional<error_number> single_error;
      try {
        // In the overflow rows the call is expected to throw before the comparison, so the 0
        // matters only if no error comes, and the check after the block then reports that.
        EXPECT_EQ(round_to_int16(single), c.expected.value_or(0)) << "single " << single;
      } catch (const run_time_error& error) {
        single_error = error.number();
      }
      EXPECT_EQ(single_error, c.expected ? std::nullopt : std::optional(error_number::overflow)) << single;
    }
    if (c.expected) {
      EXPECT_EQ(error_from_round(c.x), std::nullopt) << c.x;
      // Converts again only when no error came, since an exception here would end the test and
      // leave the remaining rows unchecked.
      if (!error_from_round(c.x)) {
        EXPECT_EQ(round_to_int16(c.x), *c.expected) << c.x;
      }
    } else {
      EXPECT_EQ(error_from_round(c.x), error_number::overflow) << c.x;
    }
  }
}

}  // namespace

namespace {

// Tests both ends of the 16-bit range: 0.5 * 65534 = 32767 and (0.5 - 1) * 65536 = -32768 fit. The
// value -0.75 must floor to -1, not be cut to 0.
TEST(FloorWholeScaled, OneStepConversionChecksTheRangeInBothModes) {
  scripted_clock clock;
  for (const arithmetic mode : {arithmetic::extended, arithmetic::software}) {
    const random_generator generator(clock, mode);
    EXPECT_EQ(generator.floor_whole_scaled_int16(0.5f, 0, 65534, 0), 32767);
    EXPECT_EQ(generator.floor_whole_scaled_int16(0.5f, -1, 65536, 0), -32768);
    EXPECT_EQ(generator.floor_whole_scaled_int16(0.25f, 0, -3, 0), -1);
    // Factor 65536 gives 32768, one past the top. Factor 2^30 gives 2^29, whose low 16 bits are
    // all zero, so a conversion that merely cut off the upper bits would return a plausible 0
    // instead of an error.
    for (const std::int32_t factor : {65536, 1 << 30}) {
      try {
        (void)generator.floor_whole_scaled_int16(0.5f, 0, factor, 0);
        ADD_FAILURE() << "no overflow for factor " << factor;
      } catch (const quintaravel::runtime::run_time_error& error) {
        EXPECT_EQ(error.number(), quintaravel::runtime::error_number::overflow);
      }
    }
  }
}

}  // namespace
