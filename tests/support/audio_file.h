#pragma once
// The samples SDL's file driver writes: 32-bit float, mono.

#include <filesystem>
#include <fstream>
#include <vector>

namespace quintaravel::testing {

inline std::vector<float> read_samples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> samples;
  float s = 0;
  while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
  return samples;
}

}  // namespace quintaravel::testing
