#pragma once
// Largest inner product first, as a Euclidean search. Each row x is lifted
// to (x, sqrt(M^2 - |x|^2)), M the largest row norm, and each query q to
// (q, 0): then |q' - x'|^2 = |q|^2 + M^2 - 2 q.x, so the nearest lifted rows
// are the rows of the largest inner products with q, and a graph built and
// searched over the lifted rows serves inner-product queries. The lifted
// distance is far from the inner product in rounding (it carries M^2), so
// the rows a search keeps are scored again by their exact inner products.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/knn_result.hpp"
#include "core/search/search_index.hpp"

namespace velnor::index {

// The dataset's n rows lifted: n x (d + 1) values, row i's first d those of
// row i. The added value is computed in double from the row's norm.
std::vector<float> lift_rows(const Dataset& dataset);

// The squared length, in double, the rows `lifted` (d + 1 values each) are
// lifted to: the largest of their squared lengths, and of their first d
// values' (so that a row lifted by rounding to a shade below its own
// norm still counts).
double lifted_length(std::span<const float> lifted, std::uint64_t d);

// `rows` (d values each) lifted into `lifted` to the squared length `top`,
// or, when one is longer, to the largest squared norm among them, which is
// returned (top otherwise).
double lift_more_rows(std::span<const float> rows, std::uint64_t d, double top,
                      std::vector<float>& lifted);

// The added value of each of the rows `lifted` (d + 1 values each) set
// anew for the squared length `top`, at least each row's squared norm.
void relift_rows(std::span<float> lifted, std::uint64_t d, double top);

// The n_q queries of d values each with a 0 appended: n_q x (d + 1). (A
// query scaled by any positive factor ranks the rows alike, and a beam
// search only compares distances: scaling would change no answer.)
std::vector<float> lift_queries(std::span<const float> queries, std::uint64_t n_q,
                                std::uint64_t d);

// Rows `stride` values apart, of which the first d count in the inner
// product (an index's lifted rows by node, or a dataset's by row).
struct RowsView {
  const float* data = nullptr;
  std::uint64_t stride = 0;
  std::uint64_t d = 0;

  const float* row(std::uint32_t i) const { return data + std::uint64_t{i} * stride; }
};

// Rows of the largest norms that every inner-product answer measures
// besides what its search found: a 48th of the rows, at least 128 (all of
// them below) and at most 4096. In the lifted space these rows lie apart
// from the rest (their own values are far larger), so few graph edges lead
// to them, yet they hold most of the largest inner products: for sentence
// embeddings scaled by log-normal factors (spread 0.5, 50,000 rows) the
// median answer is the 65th largest norm and the 90th percentile the
// 745th. Measuring the 1024 largest raised recall@10 at width 32 from 0.76
// to 0.97, where the euclidean index gets 0.98 on the unscaled rows.
std::uint64_t hub_count(std::uint64_t n);

// The hub_count(n) nodes of the largest norms (smallest added value) of an
// index's n lifted rows, `stride` values a row, ties by lower node.
std::vector<std::uint32_t> hub_nodes(const float* lifted, std::uint64_t n, std::uint64_t stride);

// For each row of `found` (original row ids of `index`, whose rows are
// lifted), the `keep` rows of the largest inner products with query q (d
// values at queries + q * d) among those it holds and the hub nodes that
// `allowed` lets through (by original row), each
// once, largest first (equal values by lower id), with those inner
// products as the values; a row of fewer repeats its last. The searches ask
// for more rows than are kept: a lifted distance carries M^2, whose
// rounding can swap rows of nearly equal inner products.
KnnResult best_inner_products(const KnnResult& found, const float* queries,
                              const SearchIndex& index, std::uint64_t d, std::uint64_t keep,
                              std::span<const std::uint32_t> hubs, const RowPredicate& allowed);

// For each sampled row, the k-th largest inner product of it with the other
// n - 1 rows (1 <= k < n), by dot() against every row, on the current pool.
std::vector<float> kth_inner_products(const RowsView& rows, std::uint64_t n,
                                      std::span<const std::uint32_t> sample, std::uint64_t k);

// The share of the sample.size() x k slots of `found` (row i's k at i * k)
// that hold a distinct row, not the sampled one, whose inner product with
// it is at least its entry of `kth` (so ties count as hits).
double inner_product_recall(const RowsView& rows, std::span<const std::uint32_t> sample,
                            std::span<const std::uint32_t> found, std::span<const float> kth,
                            std::uint64_t k);

}  // namespace velnor::index
