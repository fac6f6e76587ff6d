/*
 * Turns largest-inner-product search into Euclidean search over lifted rows, and scores its
 * answers again exactly. lift_rows, lift_more_rows and relift_rows each set the appended value
 * from a shared top squared length, and lift_queries appends 0. hub_nodes picks the rows of
 * largest norm, which best_inner_products adds to each query's found rows before ranking all of
 * them by exact dot products. kth_inner_products and inner_product_recall work as a pair: exact
 * k-th values by brute force, then the share of found slots that reach them.
 */
#include "core/index/inner_product.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "core/base/candidate.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/kernels/dot.hpp"
#include "core/search/search_index.hpp"

namespace velnor::index {

namespace {

// The squared norm, in double, of the d values at x.
double squared_norm(const float* x, std::uint64_t d) {
  // Summed in double because the lift takes this from top, and float sums over wide rows would add
  // their rounding to that difference.
  double s = 0.0;
  for (std::uint64_t j = 0; j < d; ++j) s += double{x[j]} * x[j];
  return s;
}

// The value that lifts a row of squared norm `norm` to the squared length `top`.
float lift_value(double top, double norm) {
  // Clamped at zero, so a row as long as top or a shade longer gets 0 and not the square root of a
  // negative (NaN). E.g. top 25 and norm 9 give 4.
  return static_cast<float>(std::sqrt(std::max(top - norm, 0.0)));
}

}  // namespace

std::vector<float> lift_rows(const Dataset& dataset) {
  const std::uint64_t n = dataset.n(), d = dataset.d();
  std::vector<double> norms(n);
  parallel_for(n, [&](std::size_t i) { norms[i] = squared_norm(dataset.row(i), d); });
  // The largest squared norm is top; with no rows it is 0, and max_element is not dereferenced.
  const double top = n == 0 ? 0.0 : *std::max_element(norms.begin(), norms.end());
  // Row i fills [i*(d+1), (i+1)*(d+1)); e.g. d = 3 puts row 2 at offset 8 and its lift at 11.
  std::vector<float> lifted(n * (d + 1));
  parallel_for(n, [&](std::size_t i) {
    float* out = lifted.data() + i * (d + 1);
    std::copy_n(dataset.row(i), d, out);
    out[d] = lift_value(top, norms[i]);
  });
  return lifted;
}

double lifted_length(std::span<const float> lifted, std::uint64_t d) {
  const std::uint64_t n = lifted.size() / (d + 1);
  std::vector<double> lengths(n);
  parallel_for(n, [&](std::size_t i) {
    const float* x = lifted.data() + i * (d + 1);
    lengths[i] = std::max(squared_norm(x, d), squared_norm(x, d + 1));
  });
  return n == 0 ? 0.0 : *std::max_element(lengths.begin(), lengths.end());
}

// Runs serially, unlike lift_rows. Rows lifted earlier under a smaller top keep values for that
// smaller length until relift_rows sets them anew.
double lift_more_rows(std::span<const float> rows, std::uint64_t d, double top, std::vector<float>& lifted) {
  const std::uint64_t m = rows.size() / d;
  std::vector<double> norms(m);
  for (std::uint64_t i = 0; i < m; ++i) norms[i] = squared_norm(rows.data() + i * d, d);
  // Raised to the longest new row before any lift is taken, so no new row is clamped to 0 only for
  // being longer than the old top.
  for (const double norm : norms) top = std::max(top, norm);
  lifted.assign(m * (d + 1), 0.0f);
  for (std::uint64_t i = 0; i < m; ++i) {
    float* out = lifted.data() + i * (d + 1);
    std::copy_n(rows.data() + i * d, d, out);
    out[d] = lift_value(top, norms[i]);
  }
  return top;
}

void relift_rows(std::span<float> lifted, std::uint64_t d, double top) {
  const std::uint64_t n = lifted.size() / (d + 1);
  parallel_for(n, [&](std::size_t i) {
    float* x = lifted.data() + i * (d + 1);
    // Recomputed from the first d values only, so the old lift plays no part.
    x[d] = lift_value(top, squared_norm(x, d));
  });
}

std::vector<float> lift_queries(std::span<const float> queries, std::uint64_t n_q,
                                std::uint64_t d) {
  VELNOR_ASSERT(queries.size() == n_q * d, "query data length must equal n_q*d");
  // The appended slot keeps its 0 from the zero fill; only the first d values are copied.
  std::vector<float> lifted(n_q * (d + 1), 0.0f);
  for (std::uint64_t q = 0; q < n_q; ++q) {
    std::copy_n(queries.data() + q * d, d, lifted.data() + q * (d + 1));
  }
  return lifted;
}

// E.g. n = 100,000 gives 2083; n = 1,000 is raised to 128; n = 100 gives all 100; n = 500,000 is
// capped at 4096.
std::uint64_t hub_count(std::uint64_t n) {
  return std::min(n, std::clamp<std::uint64_t>(n / 48, 128, 4096));
}

std::vector<std::uint32_t> hub_nodes(const float* lifted, std::uint64_t n, std::uint64_t stride) {
  std::vector<Candidate> added(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The last value of each row is its lift. The smallest lift marks the largest norm, so the
    // lift ranks nodes the way a distance would.
    added[i] = {static_cast<std::uint32_t>(i), lifted[i * stride + stride - 1]};
  }
  const auto end = added.begin() + static_cast<std::ptrdiff_t>(hub_count(n));
  std::partial_sort(added.begin(), end, added.end(), nearer_then_lower_id);
  std::vector<std::uint32_t> hubs;
  for (auto it = added.begin(); it != end; ++it) hubs.push_back(it->id);
  return hubs;
}

KnnResult best_inner_products(const KnnResult& found, const float* queries,
                              const SearchIndex& index, std::uint64_t d, std::uint64_t keep,
                              std::span<const std::uint32_t> hubs, const RowPredicate& allowed) {
  const std::uint64_t stride = found.stride;
  const std::uint64_t n_q = stride == 0 ? 0 : found.indices.size() / stride;
  // Index rows are read by node at the index's own width, and only the first d values count, so
  // the lift stays out of the exact product.
  const RowsView rows{index.arrays().rows.data(), index.d(), d};
  KnnResult out = KnnResult::zeroed(n_q, keep);
  const auto score = [&](std::vector<Candidate>& entries, std::size_t q) {
    const std::uint32_t* ids = found.indices.data() + q * stride;
    entries.clear();
    for (std::uint64_t j = 0; j < stride; ++j) entries.push_back({ids[j], 0.0f});
    for (const std::uint32_t node : hubs) {
      // Hubs are nodes: each is turned into its original id before the filter, so every entry is
      // in the same id space as found.
      if (allowed(index.original(node))) entries.push_back({index.original(node), 0.0f});
    }
    // Sorted by id so that unique drops a hub the search had already found, and each row is scored
    // once.
    std::sort(entries.begin(), entries.end(),
              [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const Candidate& a, const Candidate& b) { return a.id == b.id; }),
                  entries.end());
    // Ranked as dissimilarities, -x.y, and written back as inner products.
    for (Candidate& c : entries) c.dist = -dot(queries + q * d, rows.row(index.node_of(c.id)), d);
    // With fewer entries than keep, the loop repeats the last ranked entry; e.g. 3 entries and
    // keep 5 write entries 0, 1, 2, 2, 2.
    const std::uint64_t kept = std::min<std::uint64_t>(keep, entries.size());
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept),
                      entries.end(), nearer_then_lower_id);
    for (std::uint64_t j = 0; j < keep; ++j) {
      const Candidate& c = entries[std::min(j, kept - 1)];
      out.indices[q * keep + j] = c.id;
      out.distances[q * keep + j] = -c.dist;
    }
  };
  // Small batches run on this thread. Larger ones run in parallel chunks of 64 queries, and each
  // worker reuses its own entries vector.
  if (SearchIndex::runs_inline(n_q)) {
    std::vector<Candidate> entries;
    for (std::uint64_t q = 0; q < n_q; ++q) score(entries, q);
  } else {
    parallel_for(n_q, [] { return std::vector<Candidate>(); }, score, {.chunk = 64});
  }
  return out;
}

std::vector<float> kth_inner_products(const RowsView& rows, std::uint64_t n,
                                      std::span<const std::uint32_t> sample, std::uint64_t k) {
  VELNOR_ASSERT(k >= 1 && k < n, "the k-th inner product needs 1 <= k < n");
  std::vector<float> kth(sample.size());
  parallel_for(
      sample.size(), [] { return std::vector<float>(); },
      [&](std::vector<float>& heap, std::size_t i) {
        const std::uint32_t self = sample[i];
        VELNOR_ASSERT(self < n, "sampled row out of range");
        const float* x = rows.row(self);
        // A min-heap of the k largest so far.
        heap.clear();
        for (std::uint64_t j = 0; j < n; ++j) {
          if (j == self) continue;
          const float v = dot(x, rows.row(static_cast<std::uint32_t>(j)), rows.d);
          // A NaN would break the heap's ordering, so it raises an Error instead.
          if (std::isnan(v)) throw Error("NaN inner product: the data holds NaN or infinity");
          if (heap.size() < k) {
            heap.push_back(v);
            std::push_heap(heap.begin(), heap.end(), std::greater<float>());
          } else if (v > heap.front()) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<float>());
            heap.back() = v;
            std::push_heap(heap.begin(), heap.end(), std::greater<float>());
          }
        }
        kth[i] = heap.front();
      },
      {.chunk = 4});
  return kth;
}

double inner_product_recall(const RowsView& rows, std::span<const std::uint32_t> sample,
                            std::span<const std::uint32_t> found, std::span<const float> kth,
                            std::uint64_t k) {
  VELNOR_ASSERT(!sample.empty() && k >= 1 && found.size() == sample.size() * k &&
                    kth.size() == sample.size(),
                "recall needs k found rows and a k-th value for every sampled row");
  std::uint64_t hits = 0;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < sample.size(); ++i) {
    // Duplicate ids within a row's k slots are counted only once.
    ids.assign(found.begin() + static_cast<std::ptrdiff_t>(i * k),
               found.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::uint32_t id : ids) {
      if (id != sample[i] && dot(rows.row(sample[i]), rows.row(id), rows.d) >= kth[i]) ++hits;
    }
  }
  // The denominator counts every slot, including duplicates and the row itself. E.g. 2 sampled
  // rows, k = 10 and 17 hits give 0.85.
  return static_cast<double>(hits) / static_cast<double>(sample.size() * k);
}

}  // namespace velnor::index
