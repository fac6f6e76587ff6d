#pragma once
// The package's index: a search graph over a set of rows (graph_index.hpp),
// built from one IndexParams, answering queries from kSearchSeeds seeds on
// rows rounded to bfloat16, measuring its own recall, and saved to and
// loaded from the index file (index_file.hpp).
//
// Rows carry 64-bit ids (by default their row numbers), and come and go
// after the build: added rows are linked into the graph as it stands,
// removed ones are skipped by the searches until a compaction drops them
// (graph_edits.hpp). A reader-writer lock lets queries run together and a
// change alone, so each query sees the index before or after a change.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// An index's answers: row q's neighbours' ids and distances occupy entries
// q*stride .. q*stride + stride - 1.
struct IdResult {
  std::vector<std::int64_t> ids;
  std::vector<float> distances;  // in the metric's reported form
  std::uint64_t stride = 1;
};

// What a file records of an index beyond its arrays.
struct IndexIds {
  std::vector<std::int64_t> ids;        // by original row; empty: each row's number
  std::vector<std::uint32_t> removed;   // original rows removed, ascending
  // Rows the searches space their pivots for (SearchIndex::space_pivots_for);
  // 0: the rows held. Set once rows are added.
  std::uint64_t pivot_rows = 0;
};

class Index {
 public:
  // Builds the index over the dataset's rows (which it copies) with the
  // partitions drawn from `seed`. Runs on the current pool; the index does
  // not depend on the number of workers. Row i gets id ids[i], or i when
  // `ids` is empty (InvalidArgument for a repeated id or a wrong count).
  Index(const Dataset& dataset, const IndexParams& params, std::uint64_t seed,
        std::vector<std::int64_t> ids = {});

  // An index over saved arrays, which `owner` keeps valid while the index
  // lives. Checks them (InvalidArgument names the first fault), so that no
  // search can read out of bounds. The arrays are never written: the first
  // change copies them.
  Index(const SearchIndex::Arrays& arrays, std::shared_ptr<const void> owner, std::uint64_t seed,
        std::vector<Setting> settings, IndexIds ids = {});

  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;
  ~Index();

  // Rows the index answers with (removed ones left out).
  std::uint64_t n() const;
  // Values of a row and of a query (an InnerProduct index stores its rows
  // with one more, see inner_product.hpp).
  std::uint64_t d() const { return d_; }
  Metric metric() const { return metric_; }
  std::uint64_t seed() const { return seed_; }
  // The build's settings, as a file records them (sorted by name).
  const std::vector<Setting>& settings() const { return settings_; }

  // Reads the index's arrays and ids while no change can run: calls
  // read(arrays, ids) with the rows in node order and stored form (under
  // InnerProduct lifted, d() + 1 values a row), graph,
  // order and medoid, and the ids and removed rows as a file records them.
  void read(const std::function<void(const SearchIndex::Arrays&, const IndexIds&)>& read) const;
  // The arrays alone (for tests of an index no other thread changes).
  SearchIndex::Arrays arrays() const;

  // The ids of the min(k, n) nearest rows of each of the n_q query rows
  // (n_q x d values, finite), searched with width beam_l (k when larger);
  // under Cosine the queries are first scaled to unit length (in
  // `queries`). Removed rows are never among them; until they are
  // compacted away, the searches widen by the share of the rows they are. Under InnerProduct the
  // rows of the largest inner products, with those inner products as the
  // distances, largest first. Throws InvalidArgument for k = 0, k above n,
  // or a size that does not match.
  //
  // With `allowed`, only the rows of those ids are answered (repeated ids
  // count once; InvalidArgument for an id not in the index, or k above the
  // rows allowed): a search widened by the share allowed, or where that
  // costs more than measuring every allowed row, that measure, which is
  // exact (see filter.hpp).
  IdResult query(std::span<float> queries, std::uint64_t n_q, std::uint64_t k,
                 std::uint64_t beam_l = kDefaultBeam,
                 std::optional<std::span<const std::int64_t>> allowed = std::nullopt) const;

  // The recall@k of the index's answers for min(sample, n) of its own rows,
  // drawn without repetition from `seed` with ChaCha8: each is queried as
  // stored, the row itself left out of its answers, and a returned row
  // counts as found when it is no farther than the exact k-th nearest other
  // row (see exact_sample.hpp); under InnerProduct, when its inner product
  // is at least the exact k-th largest with another row. Removed rows take
  // no part. Throws InvalidArgument unless 1 <= k < n and sample >= 1.
  double estimate_recall(std::uint64_t k, std::uint64_t sample, std::uint64_t seed,
                         std::uint64_t beam_l = kDefaultBeam) const;

  // Adds the m rows (m x d values, finite; scaled to unit length under
  // Cosine, in `rows`) with ids `ids`, or, when it is empty, the ids that
  // follow the largest id so far (row numbers, for an index of default
  // ids). Searchable when it returns. Throws InvalidArgument, before any
  // change, for a wrong size or count, or ids repeated or already in the
  // index (the id of a removed row is free again). Runs on the current
  // pool; adding the same rows in the same order gives the same index for
  // any number of workers. Under InnerProduct the rows are lifted to the
  // length of those held; one longer than them lengthens them all (see
  // relift_rows) before the rows are linked.
  void add(std::span<float> rows, std::uint64_t m, std::span<const std::int64_t> ids = {});

  // Removes the rows of `ids` from every later answer. Their memory and
  // edges go at compact(), which runs by itself once a quarter of the rows
  // held are removed. Throws InvalidArgument, before any change, for an
  // unknown id (or one already removed), a repeated one, or the removal of
  // every row.
  void remove(std::span<const std::int64_t> ids);

  // Drops the removed rows: their neighbours are linked anew, the rows and
  // edges freed, and the rows renumbered. Answers keep their ids.
  void compact();

 private:
  struct State;
  void compact_locked();
  // A new search over the owned arrays (the lock held).
  void search_owned();
  bool lifted() const { return metric_ == Metric::InnerProduct; }
  // Readies a new search over the state's arrays: seed routing, and the
  // rows its walks read (`rounded`, or rows rounded here when empty); under
  // InnerProduct the float rows and the hub rows (inner_product.hpp).
  void prepare_search(std::span<const std::uint16_t> rounded = {});
  // Queries (d() values each) searched as the metric needs, only rows
  // `allowed` returned (allowed_count of them; the lock held).
  KnnResult search_rows(std::span<const float> queries, std::uint64_t n_q, std::uint64_t k,
                        std::uint64_t beam_l, const RowPredicate& allowed,
                        std::uint64_t allowed_count) const;

  class Lock;
  std::unique_ptr<Lock> lock_;
  std::unique_ptr<State> state_;
  std::uint64_t d_ = 0;
  Metric metric_ = Metric::L2;
  std::uint64_t seed_ = 0;
  std::vector<Setting> settings_;
};

// `size` distinct row numbers below n (size <= n), ascending, uniformly
// drawn from `seed` (distinct_below on ChaCha8, as the kNN graph's recall
// sample is).
std::vector<std::uint32_t> sample_rows(std::uint64_t n, std::uint64_t size, std::uint64_t seed);

}  // namespace velnor::index
