#include "platform/host/host_clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using quintaravel::platform::time_of_day;
using quintaravel::platform::host::host_clock;

// Sets TZ for the test and puts the one found back afterwards. Rules are
// given in POSIX form, so no time-zone files need be installed.
class time_zone_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* found = ::getenv("TZ")) saved_ = found;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

time_of_day expected_at(const timespec& instant) {
  std::tm local{};
  EXPECT_NE(::localtime_r(&instant.tv_sec, &local), nullptr);
  return {static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
          static_cast<std::uint8_t>(local.tm_sec), static_cast<std::uint8_t>(instant.tv_nsec / 10'000'000)};
}

void expect_same(const time_of_day& got, const time_of_day& expected, const std::string& where) {
  EXPECT_EQ(got.hour, expected.hour) << where;
  EXPECT_EQ(got.minute, expected.minute) << where;
  EXPECT_EQ(got.second, expected.second) << where;
  EXPECT_EQ(got.hundredth, expected.hundredth) << where;
}

constexpr const char* zones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",  // Central Europe
    "EST5EDT,M3.2.0,M11.1.0",      // US Eastern
    "<+0530>-5:30",                // a half-hour offset
    "<+0545>-5:45",                // a quarter-hour one
    "<-0930>9:30",                 // west of UTC, half-hour
};

TEST_F(time_zone_test, NowAgreesWithTheSystemsLocalTime) {
  for (const char* zone : zones) {
    use_zone(zone);
    host_clock clock;
    // Read until the system's readings on both sides fall in the same second,
    // so the one between them has the same hour, minute and second.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 100) << zone;
      timespec before{}, after{};
      ::clock_gettime(CLOCK_REALTIME, &before);
      const time_of_day got = clock.now();
      ::clock_gettime(CLOCK_REALTIME, &after);
      if (before.tv_sec != after.tv_sec) continue;
      const time_of_day low = expected_at(before), high = expected_at(after);
      EXPECT_EQ(got.hour, low.hour) << zone;
      EXPECT_EQ(got.minute, low.minute) << zone;
      EXPECT_EQ(got.second, low.second) << zone;
      EXPECT_GE(got.hundredth, low.hundredth) << zone;
      EXPECT_LE(got.hundredth, high.hundredth) << zone;
      break;
    }
  }
}

// Instants around a change of the offset from UTC, read one after another
// from one clock, as the program reads them: the conversion kept from one
// second must not outlive it.
TEST_F(time_zone_test, ReadingsAcrossOffsetChangesAgreeWithTheSystem) {
  const struct {
    const char* zone;
    std::time_t change;  // the first second of the new offset, UTC
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1774746000},  // 2026-03-29 01:00:00 UTC: 02:00 CET becomes 03:00 CEST
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1792890000},  // 2026-10-25 01:00:00 UTC: 03:00 CEST becomes 02:00 CET
      {"EST5EDT,M3.2.0,M11.1.0", 1772953200},      // 2026-03-08 07:00:00 UTC: 02:00 EST becomes 03:00 EDT
      {"EST5EDT,M3.2.0,M11.1.0", 1793512800},      // 2026-11-01 06:00:00 UTC: 02:00 EDT becomes 01:00 EST
      {"UTC0", 1767225600},                        // 2026-01-01: midnight with no change at all
  };
  for (const auto& c : cases) {
    use_zone(c.zone);
    host_clock clock;
    for (const std::time_t second : {c.change - 2, c.change - 1, c.change, c.change + 1}) {
      for (const long nanoseconds : {0L, 9'999'999L, 10'000'000L, 500'000'000L, 999'999'999L}) {
        const timespec instant{second, nanoseconds};
        expect_same(clock.at(instant), expected_at(instant),
                    std::string(c.zone) + " at " + std::to_string(second) + "." + std::to_string(nanoseconds));
      }
    }
    // And back again, as after the system clock is set back.
    const timespec earlier{c.change - 1, 990'000'000};
    expect_same(clock.at(earlier), expected_at(earlier), std::string(c.zone) + " set back");
  }
}

TEST_F(time_zone_test, TheOffsetChangesTheHourAtTheChange) {
  use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  host_clock clock;
  const time_of_day last_winter = clock.at({1774746000 - 1, 990'000'000});
  const time_of_day first_summer = clock.at({1774746000, 0});
  expect_same(last_winter, {1, 59, 59, 99}, "last second of winter time");
  expect_same(first_summer, {3, 0, 0, 0}, "first second of summer time");
}

}  // namespace
