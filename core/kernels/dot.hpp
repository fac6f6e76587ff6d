#pragma once
// The inner product of two rows, in a fixed summation order: eight partial
// sums, lane j taking the products at positions j, j + 8, j + 16, ..., the
// leftovers added to lanes 0.. in turn, then the lanes added as
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)). The same rows give the
// same bits wherever it runs, and the compiler keeps the eight lanes in
// vector registers.
#include <cstddef>

namespace velnor {

inline float dot(const float* a, const float* b, std::size_t len) {
  float s[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  }
  for (std::size_t j = 0; i < len; ++i, ++j) s[j] += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace velnor
