#pragma once
// Rows of seeded, roughly gaussian values for the tests: each value is the
// sum of three uniform draws less 1.5 (mean 0, spread 0.5).
#include <cstdint>
#include <vector>

#include "core/base/rng.hpp"

namespace velnor::testdata {

inline std::vector<float> gaussian_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed) {
  ChaCha8 rng(seed);
  std::vector<float> x(n * d);
  for (float& v : x) v = rng.uniform_f32() + rng.uniform_f32() + rng.uniform_f32() - 1.5f;
  return x;
}

}  // namespace velnor::testdata
