#pragma once
// Sums and means of rows in float32, in a fixed order (results are fixed to
// the last bit).
#include <algorithm>
#include <cstdint>

namespace velnor {

// dst += src, component-wise.
inline void add_row(float* dst, const float* src, std::uint64_t d) {
  for (std::uint64_t k = 0; k < d; ++k) dst[k] = dst[k] + src[k];
}

// A sum of `count` rows made their mean: multiplied by 1 / count (by 1 when
// count is 0).
inline void divide_by_count(float* v, std::uint64_t d, std::uint64_t count) {
  const float inv = 1.0f / static_cast<float>(std::max<std::uint64_t>(count, 1));
  for (std::uint64_t k = 0; k < d; ++k) v[k] = v[k] * inv;
}

}  // namespace velnor
