#pragma once
// The rows a local join measures, less their mean and rounded to 8-bit
// integers with a scale a row: a quarter of the bytes of the float32 rows,
// and a join reads rows from memory far more than it computes. Its distances
// are estimates within the rounding (half a step of each row's scale a
// value): the lists they fill are measured again exactly after the join.
// One of the reduced-precision row stores of encoded_rows.hpp, its rows
// padded to whole 64-byte vectors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/ordered_rows.hpp"
#include "core/kernels/encoded_rows.hpp"

namespace velnor::knn {

class RoundedJoinRows {
 public:
  // Whether the instruction-set level in use has the 8-bit dot products they
  // need (avx512, with VNNI; on aarch64 neon, where the processor has SDOT),
  // for rows of d values (their sums stay within 32-bit integers up to 65,536
  // values).
  static bool available(std::uint64_t d);

  // The rows of `rows` less their mean, rounded. Needs available(rows.d()).
  explicit RoundedJoinRows(const OrderedRows& rows);

  // out[i] = the squared distance between the rounded rows a and others[i],
  // for i < count (never negative).
  void sq_l2(std::uint32_t a, const std::uint32_t* others, std::size_t count, float* out) const;

  // The rounded rows, `width()` bytes apart (zero past the values), and the
  // value of one step of each.
  const std::int8_t* rows() const { return rows_.codes.data(); }
  std::uint64_t width() const { return rows_.stride; }
  const float* scales() const { return scales_.data(); }

 private:
  EncodedBlock<std::int8_t> rows_;      // n rows of 64-byte multiples: each value over its
                                        // row's scale, rounded
  std::vector<float> scales_;           // per row: the value of one step
  std::vector<std::int32_t> sums_;      // per row: the sum of its rounded values
  std::vector<float> norms_;            // squared norms of the rounded rows
};

}  // namespace velnor::knn
