#pragma once
// The package's index: a search graph over a set of rows (graph_index.hpp),
// built from one IndexParams, answering queries from kSearchSeeds seeds on
// rows rounded to bfloat16, measuring its own recall, and saved to and
// loaded from the index file (index_file.hpp).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/knn_result.hpp"
#include "core/index/index_params.hpp"
#include "core/search/search_index.hpp"

namespace velnor::index {

// A setting as the index file records it.
struct Setting {
  std::string name;
  double value;
};

class Index {
 public:
  // Builds the index over the dataset's rows (which it copies) with the
  // partitions drawn from `seed`. Runs on the current pool; the index does
  // not depend on the number of workers.
  Index(const Dataset& dataset, const IndexParams& params, std::uint64_t seed);

  // An index over saved arrays, which `owner` keeps valid while the index
  // lives. Checks them (InvalidArgument names the first fault), so that no
  // search can read out of bounds.
  Index(const SearchIndex::Arrays& arrays, std::shared_ptr<const void> owner, std::uint64_t seed,
        std::vector<Setting> settings);

  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;

  std::uint64_t n() const { return search_->n(); }
  // Values of a row and of a query (an InnerProduct index stores its rows
  // with one more, see inner_product.hpp).
  std::uint64_t d() const { return search_->d() - (lifted() ? 1 : 0); }
  Metric metric() const { return search_->metric(); }
  std::uint64_t seed() const { return seed_; }
  // The build's settings, as a file records them (sorted by name).
  const std::vector<Setting>& settings() const { return settings_; }
  // The arrays: rows in node order and stored form (under InnerProduct
  // lifted, d() + 1 values a row), graph, order, medoid.
  const SearchIndex::Arrays& arrays() const { return search_->arrays(); }

  // The min(k, n) nearest rows of each of the n_q query rows (n_q x d
  // values, finite), searched with width beam_l (k when larger); under
  // Cosine the queries are first scaled to unit length (in `queries`).
  // Under InnerProduct the rows of the largest inner products, each row's
  // values those inner products, largest first.
  // Throws InvalidArgument for k = 0 or a size that does not match.
  KnnResult query(std::span<float> queries, std::uint64_t n_q, std::uint64_t k,
                  std::uint64_t beam_l = kDefaultBeam) const;

  // The recall@k of the index's answers for min(sample, n) of its own rows,
  // drawn without repetition from `seed` with ChaCha8: each is queried as
  // stored, the row itself left out of its answers, and a returned row
  // counts as found when it is no farther than the exact k-th nearest other
  // row (see exact_sample.hpp); under InnerProduct, when its inner product
  // is at least the exact k-th largest with another row. Throws InvalidArgument unless 1 <= k < n
  // and sample >= 1.
  double estimate_recall(std::uint64_t k, std::uint64_t sample, std::uint64_t seed,
                         std::uint64_t beam_l = kDefaultBeam) const;

 private:
  bool lifted() const { return metric() == Metric::InnerProduct; }
  // Seed routing, and the rows the searches walk (`rounded`, or rows
  // rounded here when empty); under InnerProduct, the hub rows.
  void prepare_searches(std::span<const std::uint16_t> rounded);

  std::unique_ptr<SearchIndex> search_;
  std::uint64_t seed_ = 0;
  std::vector<Setting> settings_;
  std::vector<std::uint32_t> hubs_;  // under InnerProduct, see hub_nodes
};

// `size` distinct row numbers below n (size <= n), ascending, uniformly
// drawn from `seed` (distinct_below on ChaCha8, as the kNN graph's recall
// sample is).
std::vector<std::uint32_t> sample_rows(std::uint64_t n, std::uint64_t size, std::uint64_t seed);

}  // namespace velnor::index
