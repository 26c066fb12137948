#pragma once
// The samples SDL's file driver writes: 16-bit signed, mono, read as
// fractions of full scale.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace quintaravel::testing {

inline std::vector<float> read_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> samples;
  std::int16_t s = 0;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(static_cast<float>(s) / 32767.0f);
  return samples;
}

}  // namespace quintaravel::testing
