/*
 * Answers queries that may return only some rows, in two ways. plan_filter chooses between a graph
 * search whose width grows as the allowed share shrinks and an exact scan of the allowed rows.
 * scan_rows does the scan: it maps the allowed rows to nodes, measures each query against every
 * one of them, and writes the nearest min(k, rows.size()) per query into a KnnResult.
 */
#include "core/index/filter.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/candidate.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/kernels/distance.hpp"
#include "core/kernels/dot.hpp"

namespace velnor::index {

FilterPlan plan_filter(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t beam_l) {
  VELNOR_ASSERT(m >= 1 && m <= n, "a filter allows between one row and all of them");
  // The factor is sqrt(n / m). For example, k=10, beam_l=64, n=100000 and m=10000 give 64 * 3.162
  // = 202.4, so the beam is 203. A scan would need m <= 24 * 203 = 4872, so this query searches.
  const double widened =
      static_cast<double>(std::max(k, beam_l)) * std::sqrt(static_cast<double>(n) / static_cast<double>(m));
  FilterPlan plan;
  plan.beam = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::ceil(widened)));
  plan.scan = m <= kScanRowsPerWidth * plan.beam;
  return plan;
}

KnnResult scan_rows(const SearchIndex& search, Metric metric, std::span<const float> queries,
                    std::uint64_t n_q, std::uint64_t d, std::span<const std::uint32_t> rows,
                    std::uint64_t k) {
  VELNOR_ASSERT(queries.size() == n_q * d, "query data length must equal n_q*d");
  const std::uint64_t stride = std::min<std::uint64_t>(k, rows.size());
  KnnResult out = KnnResult::zeroed(n_q, stride);
  // A k of zero or an empty row set leaves zero answers per query, and nothing is measured.
  if (stride == 0) return out;
  const bool largest = metric == Metric::InnerProduct;
  // The rows in node order, where they lie in memory.
  std::vector<std::uint32_t> nodes(rows.size());
  std::transform(rows.begin(), rows.end(), nodes.begin(), [&](std::uint32_t r) { return search.node_of(r); });
  // Sorting the nodes makes the rows be read in memory order. The answers do not depend on this
  // order, since ties are broken by id.
  std::sort(nodes.begin(), nodes.end());
  const float* values = search.arrays().rows.data();
  const std::uint64_t width = search.d();
  // Ranked as dissimilarities: -x.y under InnerProduct.
  const auto answer = [&](std::vector<Candidate>& all, std::size_t q) {
    const float* query = queries.data() + q * d;
    all.clear();
    for (const std::uint32_t node : nodes) {
      const float* row = values + std::uint64_t{node} * width;
      const float v = largest ? -dot(query, row, d) : sq_l2(query, row, d);
      if (std::isnan(v)) throw Error("NaN distance in a scan: the query or a row holds NaN or infinity");
      all.push_back({search.original(node), v});
    }
    // Only the first stride candidates are ordered. Equal dissimilarities go to the lower original
    // row.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(stride), all.end(), nearer_then_lower_id);
    all.resize(stride);
    out.write_row(q, metric, all, all.back());
  };
  if (SearchIndex::runs_inline(n_q)) {
    std::vector<Candidate> all;
    for (std::uint64_t q = 0; q < n_q; ++q) answer(all, q);
  } else {
    // Each worker gets its own candidate buffer, and each query writes only its own result row.
    parallel_for(n_q, [] { return std::vector<Candidate>(); }, answer, {.chunk = 16});
  }
  return out;
}

}  // namespace velnor::index
