/*
 * Builds the kNN graph under inner product from one Index over the dataset, querying every row
 * against it. graph_of turns the index's answers into table rows that start with the row itself.
 * inner_product_knn_graph searches at a single width. The recall variant first computes the exact
 * k-th inner products of a sample, once. It then doubles the search width from kGraphBeam and
 * rebuilds the table at each width, until the sampled recall meets the target or the width reaches
 * kWidestBeam.
 */
#include "core/index/inner_product_graph.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/rng.hpp"
#include "core/base/stages.hpp"
#include "core/index/index.hpp"
#include "core/index/inner_product.hpp"
#include "core/kernels/dot.hpp"

namespace velnor::index {

namespace {

// Keeps the sample's draws apart from the partitions' streams of the same
// seed (the kNN graph's recall sample draws the same way).
constexpr std::uint64_t kSampleSeedMix = 0x5245434C;

// Widest search of the recall ladder, in multiples of kGraphBeam.
constexpr std::uint64_t kWidestBeam = 16 * kGraphBeam;

// The graph table from the index's answers to every row: the row itself
// first, then its answers less itself (less their last when it is not among
// them).
KnnResult graph_of(const Index& index, const Dataset& dataset, std::uint64_t k,
                   std::uint64_t beam) {
  const std::uint64_t n = dataset.n(), d = dataset.d();
  const std::uint64_t stride = self_stride(n, k);
  // Every row is copied in as a query, asking the index for its own largest inner products.
  std::vector<float> queries(dataset.data(), dataset.data() + n * d);
  // Asks for stride answers. Dropping the row itself leaves stride - 1, and when the row is absent
  // the kept < stride bound drops the last answer.
  const IdResult answers = index.query(queries, n, stride, beam);  // ids are row numbers
  KnnResult out = KnnResult::zeroed(n, stride);
  parallel_for(
      n,
      [&](std::size_t i) {
        const std::int64_t* found = answers.ids.data() + i * answers.stride;
        const float* values = answers.distances.data() + i * answers.stride;
        std::uint32_t* ids = out.indices.data() + i * stride;
        float* row_values = out.distances.data() + i * stride;
        ids[0] = static_cast<std::uint32_t>(i);
        // Slot 0 holds the row's exact inner product with itself, |x|^2.
        row_values[0] = dot(dataset.row(i), dataset.row(i), d);
        std::uint64_t kept = 1;
        for (std::uint64_t j = 0; j < answers.stride && kept < stride; ++j) {
          // The row's own id is skipped wherever it appears, so it sits only at slot 0.
          if (found[j] == static_cast<std::int64_t>(i)) continue;
          ids[kept] = static_cast<std::uint32_t>(found[j]);
          row_values[kept++] = values[j];
        }
      },
      {.chunk = 256});
  return out;
}

void require_inner_product(const Dataset& dataset) {
  VELNOR_ASSERT(dataset.metric() == Metric::InnerProduct,
                "the inner-product kNN graph needs an InnerProduct dataset");
}

}  // namespace

KnnResult inner_product_knn_graph(const Dataset& dataset, std::uint64_t k, std::uint64_t seed,
                                  std::uint64_t beam) {
  require_inner_product(dataset);
  const Index index(dataset, IndexParams{}, seed);
  return graph_of(index, dataset, k, beam);
}

knn::RecallGraph inner_product_knn_graph_to_recall(const Dataset& dataset, std::uint64_t k,
                                                   std::uint64_t seed, double target) {
  require_inner_product(dataset);
  // The test is negated so that a NaN target is rejected as well.
  if (!(target > 0.0 && target <= 1.0)) throw InvalidArgument("target recall must be in (0, 1]");
  const std::uint64_t n = dataset.n(), d = dataset.d();
  knn::RecallGraph out;
  const Index index(dataset, IndexParams{}, seed);
  if (k == 0) {  // only the rows themselves: nothing to miss
    out.graph = graph_of(index, dataset, k, kGraphBeam);
    return out;
  }
  if (k >= n) throw InvalidArgument("a recall needs fewer neighbours than rows");
  ChaCha8 rng(seed ^ kSampleSeedMix);
  out.sample = distinct_below(rng, n, std::min(knn::kRecallSample, n));
  const RowsView rows{dataset.data(), d, d};
  StageLines stages;
  stages.begin("exact sample", 0, " of " + std::to_string(out.sample.size()) + " rows");
  // Computed once, before the ladder, since the exact values do not depend on the width; each one
  // scans all n rows.
  const std::vector<float> kth = kth_inner_products(rows, n, out.sample, k);
  stages.end();
  std::vector<std::uint32_t> found(out.sample.size() * k);
  // Widths run 48, 96, 192, 384, 768, and rung rises by one with each doubling.
  for (std::uint64_t beam = kGraphBeam;; beam *= 2, ++out.rung) {
    out.graph = graph_of(index, dataset, k, beam);
    const std::uint64_t stride = out.graph.stride;
    for (std::size_t s = 0; s < out.sample.size(); ++s) {
      // Slot 0 is the row itself, so its k answers start at row + 1.
      const std::uint32_t* row = out.graph.indices.data() + out.sample[s] * stride;
      std::copy(row + 1, row + 1 + k, found.begin() + static_cast<std::ptrdiff_t>(s * k));
    }
    out.recall = inner_product_recall(rows, out.sample, found, kth, k);
    out.met = out.recall >= target;
    if (out.met || beam >= kWidestBeam) return out;
  }
}

}  // namespace velnor::index
