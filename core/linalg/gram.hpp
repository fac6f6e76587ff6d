#pragma once
// Squared distances inside a block of rows from one Gram product: both leaf
// stages (the build's leaf GEMM and the kNN-graph route's leaf neighbours)
// gather a leaf's rows, take the upper triangle of X X^T with the BLAS and
// read D[i][j] = (q[i] + q[j]) - 2 G[i][j] off it.
#include <cstdint>
#include <span>
#include <vector>

namespace velnor {

// The upper triangle of the Gram matrix of rows ids[0], ids[1], ... of
// `rows` (dim floats each), in rows `ld` apart (ld >= ids.size()), by the
// BLAS on one thread; the rows are first copied side by side into
// `gathered`. Entries below the diagonal are left as they were, except for
// rows of no values, whose first ids.size() rows of `gram` are all zero.
void gram_upper(const float* rows, std::uint64_t dim, std::span<const std::uint32_t> ids,
                std::uint64_t ld, std::vector<float>& gathered, float* gram);

// The squared distance of two rows from their squared norms and their
// product: (qi + qj) - (g + g), never negative (the maximum maps a
// cancellation below zero, and NaN, to 0). Symmetric in qi and qj to the bit.
inline float gram_sq_dist(float qi, float qj, float g) {
  const float v = (qi + qj) - (g + g);
  return v > 0.0f ? v : 0.0f;
}

}  // namespace velnor
