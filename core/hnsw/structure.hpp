#pragma once
// Shape of the HNSW graph: the random level of every node, the neighbour cap
// of each layer, the neighbour-selection heuristic that decides every list,
// the lock-guarded lists used while the graph is built concurrently, and the
// frozen graph the queries read.
//
// Node i lives on layers 0 .. level(i); layer 0 holds every node. Each node
// has one neighbour list per layer it lives on.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/candidate.hpp"
#include "core/base/error.hpp"

namespace velnor {

constexpr std::uint64_t kHnswMaxLevel = 24;
// Mixed into the caller's seed so that the level draw has a stream of its own.
constexpr std::uint64_t kHnswLevelSeedSalt = 0x484E5357;

// level[i] for i = 0 .. n-1: one 64-bit draw u per node, in node order, from a
// ChaCha8 generator seeded with seed ^ kHnswLevelSeedSalt; then
// min(24, floor(-ln(max(u, 1e-12)) / ln(m))), saturating at 0 for negatives.
// m = 1 puts every node on level 24, m = 0 every node on level 0.
std::vector<std::uint64_t> draw_levels(std::uint64_t n, std::uint64_t m, std::uint64_t seed);

// Neighbour cap of a layer: 2m on layer 0, m above.
inline std::uint64_t layer_cap(std::uint64_t m, std::uint64_t layer) {
  return layer == 0 ? m << 1 : m;
}

// Sorts ascending by distance, ties by id, stably. A NaN distance cannot be
// ordered and fails with velnor::Error.
void sort_candidates(std::span<Candidate> candidates);

// The candidate with the smallest distance, the first one among equals.
// Fails with velnor::Error on a NaN distance or an empty list.
std::uint32_t nearest_candidate(std::span<const Candidate> candidates);

// Chooses at most `cap` neighbours of `owner` from `candidates` (reordered in
// place). Walking the candidates by ascending (distance, id), the owner is
// skipped and a candidate v at distance dv is kept unless some already kept r
// has dist(r, v) < dv (or the comparison is unordered). Rejected candidates
// are dropped; the walk stops once cap ids are kept.
template <class Dist>
std::vector<std::uint32_t> select_neighbors(const Dist& dist, std::uint64_t owner,
                                            std::vector<Candidate>& candidates,
                                            std::uint64_t cap) {
  sort_candidates(candidates);
  std::vector<std::uint32_t> kept;
  kept.reserve(std::min<std::uint64_t>(cap, candidates.size()));
  for (const Candidate& c : candidates) {
    if (c.id == owner) continue;
    if (kept.size() >= cap) break;
    const bool diverse = std::all_of(kept.begin(), kept.end(), [&](std::uint32_t r) {
      return dist(r, c.id) >= c.dist;  // false for a NaN as well
    });
    if (diverse) kept.push_back(c.id);
  }
  return kept;
}

// Layer-0 lists in one node-major array of fixed-size slots: a slot holds
// its list's length, then room for `capacity` ids (while building, one beyond
// the layer's cap: a back-link overfills a list before it is pruned). Every
// search walks layer 0, so its lists are found from the node id alone, in
// one short contiguous read a search can ask for ahead.
struct Layer0Slots {
  std::uint64_t stride = 1;          // words per slot: the length, then room for the ids
  std::vector<std::uint32_t> words;  // nodes x stride

  Layer0Slots() = default;
  Layer0Slots(std::uint64_t nodes, std::uint64_t capacity)
      : stride(capacity + 1), words(nodes * stride, 0) {}

  std::span<const std::uint32_t> list(std::uint32_t node) const {
    const std::uint32_t* slot = words.data() + std::uint64_t{node} * stride;
    return {slot + 1, slot + 1 + slot[0]};
  }
  // Writes ids as node's list; fails when they do not fit its slot.
  void store(std::uint32_t node, std::span<const std::uint32_t> ids);
  void prefetch(std::uint32_t node) const;
};

// The frozen graph: plain lists, read by any number of searches without locks.
struct Hnsw {
  std::vector<std::uint64_t> levels;  // the level of each node
  Layer0Slots layer0;
  // Node i's list on layer l >= 1 is upper list first_upper[i] + l - 1; upper
  // list j holds upper_ids[upper_start[j] .. upper_start[j+1]).
  std::vector<std::uint64_t> first_upper{0};
  std::vector<std::uint64_t> upper_start{0};
  std::vector<std::uint32_t> upper_ids;
  std::uint64_t entry_level = 0;  // level of the entry node
  std::uint32_t entry = 0;        // where every search starts

  std::uint64_t size() const { return levels.size(); }
  std::uint64_t level(std::uint64_t node) const { return levels[node]; }

  // Node's list on a layer it lives on.
  std::span<const std::uint32_t> neighbors(std::uint32_t node, std::uint64_t layer) const;

  // The list as a search reads it: the frozen list itself, no copy.
  std::span<const std::uint32_t> list_for_search(std::uint32_t node, std::uint64_t layer,
                                                 std::vector<std::uint32_t>&) const {
    return neighbors(node, layer);
  }
  // Asks for node's layer-0 list, to be read soon.
  void prefetch(std::uint32_t node) const {
    if (node < size()) layer0.prefetch(node);
  }

  // A graph with the given lists, links[node][layer], for tests and tools.
  static Hnsw from_lists(const std::vector<std::vector<std::vector<std::uint32_t>>>& links,
                         std::uint32_t entry, std::uint64_t entry_level);

  // Builds the graph over rows 0 .. n-1 under a node distance (ExactDistance or
  // CodeDistance) by concurrent insertion on the current pool.
  template <class Dist>
  static Hnsw build(const Dist& dist, std::uint64_t n, std::uint64_t m,
                    std::uint64_t ef_construction, std::uint64_t seed);
};

// The lists while the graph is built: the shape (nodes, layers per node) is
// fixed at construction, each list sits behind its own mutex. Layer 0 is
// held in slots, as in the frozen graph; the upper layers keep a growable
// list each.
class BuildLinks {
 public:
  // One list per layer of each node (levels[i] + 1 for node i); layer-0
  // lists hold at most layer0_cap ids between updates.
  BuildLinks(std::span<const std::uint64_t> levels, std::uint64_t layer0_cap);

  std::uint64_t size() const { return levels_.size(); }

  // Node's list on the layer as a search reads it: copied into `buffer`
  // under the list's mutex (held for the copy only).
  std::span<const std::uint32_t> list_for_search(std::uint32_t node, std::uint64_t layer,
                                                 std::vector<std::uint32_t>& buffer) const;

  // Asks for node's layer-0 list and its mutex, to be read soon.
  void prefetch(std::uint32_t node) const;

  // Replaces node's list on the layer by ids.
  void replace(std::uint32_t node, std::uint64_t layer, std::span<const std::uint32_t> ids);

  // Runs f(list) with node's list on the layer locked; `buffer` holds the
  // list of layer 0 while f edits it.
  template <class F>
  void update(std::uint32_t node, std::uint64_t layer, std::vector<std::uint32_t>& buffer, F&& f) {
    check(node, layer);
    if (layer > 0) {
      UpperList& list = upper_list(node, layer);
      std::lock_guard<std::mutex> guard(list.mutex);
      f(list.ids);
      return;
    }
    std::lock_guard<std::mutex> guard(layer0_locks_[node]);
    const auto list = layer0_.list(node);
    buffer.assign(list.begin(), list.end());
    f(buffer);
    layer0_.store(node, buffer);
  }

  // Moves every list out of its mutex into a frozen graph.
  Hnsw freeze(std::uint32_t entry, std::uint64_t entry_level) &&;

 private:
  struct UpperList {
    std::mutex mutex;
    std::vector<std::uint32_t> ids;
  };

  void check(std::uint32_t node, std::uint64_t layer) const;
  UpperList& upper_list(std::uint32_t node, std::uint64_t layer) const {
    return upper_lists_[first_upper_[node] + layer - 1];
  }

  std::vector<std::uint64_t> levels_;
  Layer0Slots layer0_;
  std::unique_ptr<std::mutex[]> layer0_locks_;
  std::vector<std::uint64_t> first_upper_;    // node i's layer l >= 1 list: first_upper_[i] + l - 1
  std::unique_ptr<UpperList[]> upper_lists_;
};

// The entry node and its level while the graph is built, behind one
// reader-writer lock. Its level only rises.
class EntryRecord {
 public:
  EntryRecord(std::uint32_t node, std::uint64_t level) : node_(node), level_(level) {}

  std::pair<std::uint32_t, std::uint64_t> read() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return {node_, level_};
  }

  // Makes node the entry when its level is above the stored one.
  void raise(std::uint32_t node, std::uint64_t level) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (level > level_) {
      node_ = node;
      level_ = level;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::uint32_t node_;
  std::uint64_t level_;
};

// Fails with "<what> <index> out of range (length <length>)".
[[noreturn]] void fail_index(const char* what, std::uint64_t index, std::uint64_t length);

}  // namespace velnor
