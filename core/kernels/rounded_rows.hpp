#pragma once
// Rows rounded to bfloat16 for walking the graph: half the bytes of the
// float32 rows, so a search bound by memory reads each row in half the cache
// lines. Their distances only rank the nodes a search visits; what it keeps
// is measured again on the rows themselves. One of the reduced-precision
// row stores of encoded_rows.hpp: dense n x d rows (stride d) in huge pages,
// the layout the index file keeps them in.
#include <cstddef>
#include <cstdint>

#include "core/base/memory.hpp"
#include "core/kernels/encoded_rows.hpp"

namespace velnor {

// rows (n x d, row-major) rounded to bfloat16, to nearest with ties to even.
HugeVector<std::uint16_t> round_rows(const float* rows, std::uint64_t n, std::uint64_t d);

// out[r] = squared distance from `query` (d float32 values) to the rounded
// row rows[r], summed in float32. Each row's sum is its own: a row gives the
// same bits whichever rows are measured with it, including itself repeated.
void rounded_sq_l2_x4(const float* query, const std::uint16_t* const rows[4], std::size_t d,
                      float out[4]);

// out[j] = rounded_sq_l2_x4's distance from `query` to row ids[j] of
// `rows`, for j < count: the same bits whichever rows are asked for together.
inline void rounded_sq_l2(const float* query, const EncodedRows<std::uint16_t>& rows,
                          std::size_t d, const std::uint32_t* ids, std::size_t count, float* out) {
  in_fours(rows, ids, count, [&](std::size_t j, const std::uint16_t* const group[4]) {
    float dist[4];
    rounded_sq_l2_x4(query, group, d, dist);
    std::copy_n(dist, std::min<std::size_t>(4, count - j), out + j);
  });
}

}  // namespace velnor
