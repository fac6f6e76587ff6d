/*
 * Builds and fills the flat k-NN table: zeroed sizes it, and write_row copies one row's candidates
 * in reported form and pads the rest.
 */
#include "core/base/knn_result.hpp"

#include <cstddef>

#include "core/base/error.hpp"

namespace velnor {

KnnResult KnnResult::zeroed(std::uint64_t rows, std::uint64_t stride) {
  KnnResult result;
  result.stride = stride;
  // Checked by division before multiplying, so a wrapping rows * stride throws instead.
  VELNOR_ASSERT(stride == 0 || rows <= SIZE_MAX / stride, "k-NN table too large");
  result.indices.assign(rows * stride, 0);
  result.distances.assign(rows * stride, 0.0f);
  return result;
}

void KnnResult::write_row(std::uint64_t row, Metric metric, std::span<const Candidate> entries,
                          Candidate pad) {
  std::uint32_t* ids = indices.data() + row * stride;
  float* dists = distances.data() + row * stride;
  std::uint64_t m = 0;
  for (; m < entries.size() && m < stride; ++m) {
    ids[m] = entries[m].id;
    dists[m] = metric.reported(entries[m].dist);
  }
  // With 3 entries and stride 5, slots 3 and 4 get pad.
  for (; m < stride; ++m) {
    ids[m] = pad.id;
    dists[m] = metric.reported(pad.dist);
  }
}

}  // namespace velnor
