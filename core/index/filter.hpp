#pragma once
// Queries restricted to a set of allowed rows. Below a share of the rows a
// search walks mostly through rows it may not return, and so is widened by
// the share; where measuring every allowed row costs less than such a
// search, the allowed rows are measured instead, which is exact.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/knn_result.hpp"
#include "core/base/metric.hpp"
#include "core/search/search_index.hpp"

namespace velnor::index {

// How a query over m allowed rows of n runs.
struct FilterPlan {
  bool scan = false;      // measure every allowed row
  std::uint64_t beam = 0;  // else search with this width
};

// The plan for m allowed rows of n (1 <= m <= n), k answers and width
// beam_l: the search widened to max(k, beam_l) * sqrt(n / m) (at most n),
// or the scan when m is at most kScanRowsPerWidth times that width. (A
// tenth allowed, default width: recall@10 0.969 on the sentence
// embeddings, 0.9965 on the synthetic rows, where unfiltered searches get
// 0.979 and 0.997; without the widening 0.850 and 0.980.)
FilterPlan plan_filter(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t beam_l);

// Rows a scan may measure for each unit of the widened search width it
// replaces. Measured on two cores: sentence embeddings (50,000 x 384,
// cosine), 2,500 rows allowed, width 143: the search 692 queries/s at
// recall@10 0.951, the scan of all 2,500 about 1,000/s; 100,000 x 128
// synthetic rows, 5,000 allowed, width 143: the search 3,086/s at 0.982,
// the scan about 1,300/s. The two cross between 17 and 35 rows per unit.
inline constexpr std::uint64_t kScanRowsPerWidth = 24;

// The min(k, rows.size()) allowed rows (original row ids of `search`) of
// each of the n_q queries (d values each, in the index's stored form)
// nearest, by measuring every one: ascending by squared distance in the
// metric's reported form, or under InnerProduct (rows lifted, d values
// counting) largest inner product first with the inner products; equal
// values by lower row.
KnnResult scan_rows(const SearchIndex& search, Metric metric, std::span<const float> queries,
                    std::uint64_t n_q, std::uint64_t d, std::span<const std::uint32_t> rows,
                    std::uint64_t k);

}  // namespace velnor::index
