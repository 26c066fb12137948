/*
 * Replays a spin from a generator and a supply of clock readings, and renders it as the expected
 * output text. One generator is passed by reference through the whole spin, so each reseed, limit
 * and draw must happen in the same order as here for the numbers to match.
 */
#pragma once
// The game written out again from its rules with whole numbers only, to check
// the program against.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace quintaravel::testing {

struct model_generator {
  std::uint32_t seed = 327680;
  std::uint32_t step() { return seed = (seed * 16598013u + 12820163u) & 0xFFFFFFu; }
  // Replaces the upper 16 bits of the seed and keeps its low byte, so earlier draws still affect
  // the result. One second past midnight is 0x3FF00000 in the double's high word; its halves XOR
  // to 0x3FF0, and seed 327680 becomes 0x3FF000.
  void reseed_from(const platform::time_of_day& t) {
    const int n = ((t.hour * 60 + t.minute) * 60 + t.second) * 100 + t.hundredth;
    const auto seconds = static_cast<float>(n / 100.0);
    const auto pattern = std::bit_cast<std::uint64_t>(static_cast<double>(seconds));
    const auto x = static_cast<std::uint32_t>(((pattern >> 32) ^ (pattern >> 48)) & 0xFFFF);
    seed = (seed & 0xFF) | (x << 8);
  }
  // Scales the 24-bit state down to 0 to 48, hence 1 to 49.
  int draw() { return 1 + static_cast<int>((static_cast<std::uint64_t>(step()) * 49) >> 24); }
  int limit() { return 200 + static_cast<int>((static_cast<std::uint64_t>(step()) * 200) >> 24); }
};

struct model_revolution {
  int numbers[6];
  std::vector<std::pair<int, int>> tones;  // frequency, duration, in request order
  int redraws = 0;
};

inline model_revolution model_draw(model_generator& g) {
  model_revolution r;
  for (int slot = 7; slot <= 12; ++slot) {
    int n = g.draw();
    const auto repeated = [&](int v) {
      for (int s = 7; s < slot; ++s)
        if (r.numbers[s - 7] == v) return true;
      return false;
    };
    while (repeated(n)) {
      n = g.draw();
      // Each rejected draw requests a tone, so slot 8 with one repeat gives {3600, 10} and then
      // {0, 0}.
      r.tones.push_back({450 * slot, 10});
      ++r.redraws;
    }
    r.numbers[slot - 7] = n;
    r.tones.push_back({0, 0});
  }
  return r;
}

struct model_spin {
  int limit = 0;
  std::vector<model_revolution> revolutions;
};

// One spin; next_time gives the clock reading for each reseed in turn.
template <class Clock>
model_spin model_run_spin(model_generator& g, Clock&& next_time) {
  model_spin s;
  g.reseed_from(next_time());
  s.limit = g.limit();
  // The bound is inclusive: a limit of 200 runs 101 revolutions and takes 102 clock readings.
  for (int revolution = 100; revolution <= s.limit; ++revolution) {
    g.reseed_from(next_time());
    s.revolutions.push_back(model_draw(g));
  }
  return s;
}

// The bytes a spin writes to a redirected standard output.
inline std::string model_stream(const model_spin& s) {
  std::string out = "Quintaravel\r\n";
  for (const model_revolution& r : s.revolutions)
    for (const int n : r.numbers) out += " " + std::to_string(n) + " \r\n";
  out += "Quintaravel\r\n";
  out += "Number of Revolutions:  " + std::to_string(s.limit + 1) + " \r\n";
  out += "Good Luck\r\n";
  out += "Do you wish to spin again? Y/N\r\n";
  return out;
}

}  // namespace quintaravel::testing
