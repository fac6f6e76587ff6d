#pragma once
// The settings of the package's index: every value its build uses, with the
// defaults that ship (chosen by measurement over the benchmark's datasets).
// The index spells out each field of the kNN-graph route and of the graph
// index it sets, so their own defaults can change without changing it.
#include <cstdint>
#include <span>

#include "core/base/settings.hpp"

namespace velnor::index {

// Search width when the caller gives none.
inline constexpr std::uint64_t kDefaultBeam = 32;

// Seeds of each search. Four reach the recall of sixteen (within 0.0002 at
// every width we measured) and spare the expansions of the other twelve.
inline constexpr std::uint64_t kSearchSeeds = 4;

struct IndexParams {
  // Candidate lists, from the kNN-graph route over random projection trees.
  std::uint64_t runs = 3;          // partitions whose leaves propose candidates
  std::uint64_t leaf_size = 512;   // largest leaf
  std::uint64_t fanout = 2;        // leaves each row belongs to
  std::uint64_t leaf_k = 32;       // candidates a row takes from its leaves
  std::uint64_t keep = 32;         // exactly measured candidates per row, offered to the prune
  std::uint64_t joins = 1;         // most local-join passes
  double variance = 0.93;          // share of the variance the projection keeps (taken at
                                   // single precision, as the build has always read it)
  double join_stop = 0.001;        // no further join pass below this share of new entries
  std::uint64_t join_sample = 8;   // fresh candidates a row joins per pass
  std::uint64_t more_runs = 0;     // partitions added after the first join pass
  double more_runs_above = 0.01;   // ... when more than this share of entries entered in it
  std::uint64_t partition_dims = 32;  // partitions cut the rows on this many leading axes
                                      // (0: the searched rows themselves)
  double max_share = 0.5;          // no projection onto more than this share of the dimensions
  bool rp_trees = true;            // random projection trees, not ball carving
  bool rounded_products = true;    // leaf products on rows rounded to bfloat16
  bool rounded_join = true;        // joins measure rows rounded to 8 bits where the level
                                   // has their products (then the leaves search the rows
                                   // unprojected, on the same products); the lists are
                                   // measured exactly after
  std::uint64_t rounded_join_from = 64;  // (rows this wide or wider, were they rounded)

  // The graph over those candidates.
  std::uint64_t r = 64;            // out-degree bound of the pruned lists
  double alpha = 1.2;              // RobustPrune factor (taken at single precision)
  std::uint64_t connect_beam = 32;  // search width of the links that join the pieces
  std::uint64_t refine_every = 8;  // every refine_every-th node is searched for and pruned again
  std::uint64_t refine_beam = 32;  // width of those searches
};

// The settings a caller may override by name, and the index file records:
// sorted by name, the order the file stores them in.
std::span<const SettingField<IndexParams>> index_settings();

}  // namespace velnor::index
