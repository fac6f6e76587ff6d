/*
 * Splits row ids into leaves of at most `leaf_size` rows with random-projection trees, one tree
 * level at a time. Each part is cut at the median of its rows' projections onto the difference of
 * two of its rows chosen at random. Each part's draws depend only on the seed and the part's
 * bounds, and all parts of one level are disjoint ranges of `ids` and `key`, so splitting them in
 * parallel gives the same leaves whatever the scheduling. The leaves are returned in the order of
 * their place in the id array.
 */
#include "core/knn/rp_tree.hpp"

#include <algorithm>
#include <numeric>

#include <cblas.h>

#include "core/linalg/blas.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/prefetch.hpp"
#include "core/base/rng.hpp"

namespace velnor::knn {

namespace {

// Rows projected per parallel task when one part is large.
constexpr std::uint64_t kProjectChunk = 4096;

struct Part {
  // The range is half-open, [begin, end).
  std::uint64_t begin, end;  // a range of the id array
};

// Mixing in the bounds gives each part its own stream, whatever order the parts are split in.
std::uint64_t part_seed(std::uint64_t seed, const Part& part) {
  return seed ^ (part.begin * 0x9E3779B97F4A7C15ull) ^ (part.end * 0xC2B2AE3D27D4EB4Full);
}


}  // namespace

partition::LeafList rp_tree_leaves(const float* rows, std::uint64_t n, std::uint64_t dim,
                                   std::uint64_t leaf_size, std::uint64_t seed) {
  // A part is split only when it is larger than leaf_size, so it has at least three rows, enough
  // to draw two distinct pivots.
  VELNOR_ASSERT(leaf_size >= 2, "leaf size must be at least 2");
  use_single_threaded_blas();
  std::vector<std::uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), 0u);
  std::vector<float> key(n);
  std::vector<std::pair<float, std::uint32_t>> keyed;
  std::vector<Part> parts{{0, n}}, next, leaves_parts;

  const auto split = [&](const Part& part, bool parallel_inside) {
    const std::uint64_t m = part.end - part.begin;
    ChaCha8 rng(part_seed(seed, part));
    const std::uint64_t a = part.begin + rng.bounded(m);
    // b is drawn from m - 1 values and skips a. For example, with m = 5 and a = 2, a draw of 2
    // becomes 3.
    std::uint64_t b = part.begin + rng.bounded(m - 1);
    if (b >= a) ++b;
    // |x - b|^2 - |x - a|^2 = 2 x.(a - b) + |b|^2 - |a|^2: the rows are cut
    // by their projection on a - b.
    const float* ra = rows + std::uint64_t{ids[a]} * dim;
    const float* rb = rows + std::uint64_t{ids[b]} * dim;
    std::vector<float> normal(dim);
    for (std::uint64_t k = 0; k < dim; ++k) normal[k] = ra[k] - rb[k];
    const auto project = [&](std::uint64_t t) {
      prefetch_row_ahead(rows, dim, ids.data(), t, part.end);
      const float* x = rows + std::uint64_t{ids[t]} * dim;
      key[t] = scipy_cblas_sdot(static_cast<blasint>(dim), x, 1, normal.data(), 1);
    };
    if (parallel_inside) {
      // For example, m = 40000 gives 10 chunks, nine of 4096 rows and one of 3136.
      const std::uint64_t chunks = (m + kProjectChunk - 1) / kProjectChunk;
      parallel_for(chunks, [&](std::size_t c) {
        const std::uint64_t lo = part.begin + c * kProjectChunk;
        const std::uint64_t hi = std::min(part.end, lo + kProjectChunk);
        for (std::uint64_t t = lo; t < hi; ++t) project(t);
      });
    } else {
      for (std::uint64_t t = part.begin; t < part.end; ++t) project(t);
    }
    // Median by (key, id), so equal keys still cut deterministically.
    std::vector<std::pair<float, std::uint32_t>> local(m);
    for (std::uint64_t t = 0; t < m; ++t) local[t] = {key[part.begin + t], ids[part.begin + t]};
    const auto mid = local.begin() + static_cast<std::ptrdiff_t>(m / 2);
    // The split puts the m/2 smallest (key, id) pairs before mid, and writing the ids back makes
    // [begin, mid) the lower half. For example, m = 7 gives 3 rows on the left and 4 on the right,
    // the same mid the loop below computes.
    std::nth_element(local.begin(), mid, local.end());
    for (std::uint64_t t = 0; t < m; ++t) ids[part.begin + t] = local[t].second;
  };

  while (!parts.empty()) {
    next.clear();
    // Large parts first, each split with its projections in parallel; then
    // the many small parts of the deeper levels, one per task.
    std::vector<Part> small;
    for (const Part& part : parts) {
      if (part.end - part.begin <= leaf_size) {
        leaves_parts.push_back(part);
      } else if (part.end - part.begin >= 8 * kProjectChunk) {
        split(part, true);
      } else {
        small.push_back(part);
      }
    }
    parallel_for(small.size(), [&](std::size_t i) { split(small[i], false); });
    // The child ranges must use the same m/2 cut as split, so that each half matches what
    // nth_element placed.
    for (const Part& part : parts) {
      if (part.end - part.begin <= leaf_size) continue;
      const std::uint64_t mid = part.begin + (part.end - part.begin) / 2;
      next.push_back({part.begin, mid});
      next.push_back({mid, part.end});
    }
    parts.swap(next);
  }
  // Leaves are found at different levels, so they are sorted by their start to give a fixed output
  // order.
  std::sort(leaves_parts.begin(), leaves_parts.end(),
            [](const Part& x, const Part& y) { return x.begin < y.begin; });
  partition::LeafList leaves;
  leaves.reserve(leaves_parts.size());
  for (const Part& part : leaves_parts)
    leaves.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(part.begin),
                        ids.begin() + static_cast<std::ptrdiff_t>(part.end));
  return leaves;
}

}  // namespace velnor::knn
