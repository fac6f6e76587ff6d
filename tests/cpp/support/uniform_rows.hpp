#pragma once
// Rows of seeded uniform random values for the tests.
#include <cstdint>
#include <vector>

#include "core/base/rng.hpp"

namespace velnor::testdata {

// n x d values, each uniform in [low, high).
inline std::vector<float> uniform_rows(std::uint64_t n, std::uint64_t d, std::uint64_t seed,
                                       float low = 0.0f, float high = 1.0f) {
  ChaCha8 rng(seed);
  std::vector<float> x(n * d);
  for (float& v : x) v = low + (high - low) * rng.uniform_f32();
  return x;
}

}  // namespace velnor::testdata
