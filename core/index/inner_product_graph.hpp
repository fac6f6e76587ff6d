#pragma once
// The kNN graph under InnerProduct. The local joins of the kNN-graph route
// rest on the triangle inequality's "a neighbour's neighbour is near", and
// the largest inner products break it (a row of large norm is a top match
// of rows in many directions, and a row is not always its own best match);
// so the graph comes from an index over the lifted rows
// (inner_product.hpp), every row queried for its largest inner products.
#include <cstdint>

#include "core/base/dataset.hpp"
#include "core/base/knn_result.hpp"
#include "core/knn/recall_ladder.hpp"

namespace velnor::index {

// Search width of the graph's queries when no recall target is given.
inline constexpr std::uint64_t kGraphBeam = 48;

// Rows of min(k + 1, n) entries: the row itself with its own inner product
// |x|^2, then the k other rows of the largest inner products with it found
// by searches of width `beam`, largest first (a row short of rows repeats
// its last). The index's partitions are drawn from `seed`. The dataset's
// metric must be InnerProduct.
KnnResult inner_product_knn_graph(const Dataset& dataset, std::uint64_t k, std::uint64_t seed,
                                  std::uint64_t beam = kGraphBeam);

// The graph of the first search width, kGraphBeam doubled up to 16 times
// that, whose recall@k on min(knn::kRecallSample, n) rows drawn from `seed`
// reaches `target` (a row found counts when its inner product is at least
// the exact k-th largest with another row); when none does, the widest's,
// with met false. The index is built once. Throws InvalidArgument for a
// target outside (0, 1] and k >= n (k = 0 measures nothing: recall 1).
knn::RecallGraph inner_product_knn_graph_to_recall(const Dataset& dataset, std::uint64_t k,
                                                   std::uint64_t seed, double target);

}  // namespace velnor::index
