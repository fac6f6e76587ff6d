#pragma once
// The rows a local join measures, less their mean and rounded to bfloat16:
// half the bytes of the float32 rows, and a join reads rows from memory far
// more than it computes. Its distances are estimates within about 2^-8 of
// the rows' norms: the lists they fill are measured again exactly after the
// join.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/knn/ordered_rows.hpp"
#include "core/memory.hpp"

namespace velnor::knn {

class RoundedJoinRows {
 public:
  // Whether this processor has the bfloat16 dot products they need.
  static bool available();

  // The rows of `rows` less their mean, rounded. Needs available().
  explicit RoundedJoinRows(const OrderedRows& rows);

  // out[i] = the squared distance between the rounded rows a and others[i],
  // for i < count (never negative).
  void sq_l2(std::uint32_t a, const std::uint32_t* others, std::size_t count, float* out) const;

 private:
  std::uint64_t width_;                  // bfloat16 values a row, padded to 32
  CacheLineVector<std::uint16_t> rows_;  // n x width_
  std::vector<float> norms_;             // squared norms of the rounded rows
};

}  // namespace velnor::knn
