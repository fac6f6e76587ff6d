/*
 * Implements the non-template parts of the HNSW structure: the level draw, candidate ordering, the
 * packing of lists into a frozen Hnsw (from nested lists or from BuildLinks), and the
 * mutex-guarded list access used while building. Upper-layer lists of all nodes are numbered
 * consecutively, with node i owning lists first_upper[i] up to first_upper[i] + level(i) - 1. The
 * frozen graph concatenates them into upper_ids, with prefix offsets in upper_start. Layer-0 lists
 * sit in fixed-width slots addressed by node id alone.
 */
#include "core/hnsw/structure.hpp"

#include <cmath>
#include <limits>

#include "core/base/prefetch.hpp"
#include "core/base/rng.hpp"

namespace velnor {

namespace {

// Double to unsigned with saturation: NaN and negatives give 0, values beyond
// the range give the maximum.
std::uint64_t saturating_u64(double x) {
  // Written as !(x > 0) so that NaN, which fails every comparison, returns 0 along with zero and
  // negatives.
  if (!(x > 0.0)) return 0;
  // The constant is exactly 2^64. Casting a double at or above it to u64 is undefined, so it
  // saturates instead.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

void fail_index(const char* what, std::uint64_t index, std::uint64_t length) {
  throw Error(std::string(what) + " " + std::to_string(index) + " out of range (length " +
              std::to_string(length) + ")");
}

std::vector<std::uint64_t> draw_levels(std::uint64_t n, std::uint64_t m, std::uint64_t seed) {
  ChaCha8 rng(seed ^ kHnswLevelSeedSalt);
  // Example: m = 16 gives mult ≈ 0.361, and a draw u = 0.01 gives -ln u ≈ 4.61, times mult ≈ 1.66,
  // so level 1.
  const double mult = 1.0 / std::log(static_cast<double>(m));
  std::vector<std::uint64_t> levels(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The lower bound keeps the logarithm finite when the draw is 0.
    const double u = std::max(rng.uniform_f64(), 1e-12);
    levels[i] = std::min(kHnswMaxLevel, saturating_u64(std::floor(-std::log(u) * mult)));
  }
  return levels;
}

void sort_candidates(std::span<Candidate> candidates) {
  // Every distance is checked before sorting, so the comparator only ever sees orderable values.
  for (const Candidate& c : candidates) {
    VELNOR_ASSERT(!std::isnan(c.dist), "NaN distance in HNSW candidates: input holds NaN or infinity");
  }
  if (candidates.size() <= 20) {
    // Insertion sort: stable, and the fastest for the short lists of pruning.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const Candidate c = candidates[i];
      std::size_t j = i;
      // Shifting stops at the first element c is not strictly before, so equal elements keep their
      // order.
      for (; j > 0 && nearer_then_lower_id(c, candidates[j - 1]); --j) candidates[j] = candidates[j - 1];
      candidates[j] = c;
    }
  } else {
    std::stable_sort(candidates.begin(), candidates.end(), nearer_then_lower_id);
  }
}

std::uint32_t nearest_candidate(std::span<const Candidate> candidates) {
  VELNOR_ASSERT(!candidates.empty(), "HNSW search returned no element");
  const Candidate* best = &candidates[0];
  for (const Candidate& c : candidates) {
    VELNOR_ASSERT(!std::isnan(c.dist), "NaN distance in HNSW search: input holds NaN or infinity");
    // Strict < keeps the first of equal minima: distances 3, 1, 1 return the id at index 1.
    if (c.dist < best->dist) best = &c;
  }
  return best->id;
}

void Layer0Slots::store(std::uint32_t node, std::span<const std::uint32_t> ids) {
  // Strictly less, because word 0 of a slot holds the length: a stride of s leaves room for s - 1
  // ids.
  VELNOR_ASSERT(ids.size() < stride, "HNSW layer-0 list longer than its slot");
  // The node id is widened to 64 bits before the multiply, so node * stride cannot wrap in 32
  // bits.
  std::uint32_t* slot = words.data() + std::uint64_t{node} * stride;
  slot[0] = static_cast<std::uint32_t>(ids.size());
  std::copy(ids.begin(), ids.end(), slot + 1);
}

void Layer0Slots::prefetch(std::uint32_t node) const {
  prefetch_bytes(words.data() + std::uint64_t{node} * stride, stride * sizeof(std::uint32_t));
}

std::span<const std::uint32_t> Hnsw::neighbors(std::uint32_t node, std::uint64_t layer) const {
  if (node >= size()) fail_index("HNSW node", node, size());
  if (layer == 0) return layer0.list(node);
  // Checked only above layer 0, since every node lives on layer 0.
  if (layer > levels[node]) fail_index("HNSW layer", layer, levels[node] + 1);
  // Example: first_upper[i] = 7 and layer 2 give list 8, whose ids lie between upper_start[8] and
  // upper_start[9].
  const std::uint64_t list = first_upper[node] + layer - 1;
  return {upper_ids.data() + upper_start[list], upper_ids.data() + upper_start[list + 1]};
}

Hnsw Hnsw::from_lists(const std::vector<std::vector<std::vector<std::uint32_t>>>& links,
                      std::uint32_t entry, std::uint64_t entry_level) {
  Hnsw g;
  g.entry = entry;
  g.entry_level = entry_level;
  // The slot width comes from the longest layer-0 list, so every store fits: stride = longest + 1.
  std::uint64_t longest = 0;
  for (const auto& node : links) {
    VELNOR_ASSERT(!node.empty(), "every HNSW node has a layer-0 list");
    longest = std::max<std::uint64_t>(longest, node[0].size());
  }
  g.layer0 = Layer0Slots(links.size(), longest);
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& node = links[i];
    g.levels.push_back(node.size() - 1);
    g.layer0.store(static_cast<std::uint32_t>(i), node[0]);
    for (std::size_t layer = 1; layer < node.size(); ++layer) {
      g.upper_ids.insert(g.upper_ids.end(), node[layer].begin(), node[layer].end());
      g.upper_start.push_back(g.upper_ids.size());
    }
    // Records where the next node's lists begin. first_upper starts as {0} for node 0, and a node
    // of level 2 adds two lists, so the next node starts at 2.
    g.first_upper.push_back(g.upper_start.size() - 1);
  }
  return g;
}

// first_upper_ becomes a prefix sum of levels: levels {1, 0, 2} give {0, 1, 1, 3}, and 3 upper
// lists are allocated, each with its own mutex.
BuildLinks::BuildLinks(std::span<const std::uint64_t> levels, std::uint64_t layer0_cap)
    : levels_(levels.begin(), levels.end()),
      layer0_(levels.size(), layer0_cap + 1),
      layer0_locks_(std::make_unique<std::mutex[]>(levels.size())) {
  first_upper_.reserve(levels.size() + 1);
  first_upper_.push_back(0);
  for (const std::uint64_t level : levels) first_upper_.push_back(first_upper_.back() + level);
  upper_lists_ = std::make_unique<UpperList[]>(first_upper_.back());
}

void BuildLinks::check(std::uint32_t node, std::uint64_t layer) const {
  if (node >= size()) fail_index("HNSW node", node, size());
  // Layer 0 exists for every node, so only upper layers are checked against the level.
  if (layer > 0 && layer > levels_[node]) fail_index("HNSW layer", layer, levels_[node] + 1);
}

std::span<const std::uint32_t> BuildLinks::list_for_search(
    std::uint32_t node, std::uint64_t layer, std::vector<std::uint32_t>& buffer) const {
  check(node, layer);
  if (layer > 0) {
    UpperList& list = upper_list(node, layer);
    std::lock_guard<std::mutex> guard(list.mutex);
    // Copied under the lock; the caller computes distances on the copy after the guard is
    // released.
    buffer = list.ids;
  } else {
    std::lock_guard<std::mutex> guard(layer0_locks_[node]);
    const auto list = layer0_.list(node);
    buffer.assign(list.begin(), list.end());
  }
  return buffer;
}

void BuildLinks::prefetch(std::uint32_t node) const {
  // Out-of-range ids are ignored, since this is only a read-ahead hint.
  if (node >= size()) return;
  // The mutex is fetched along with the slot because the next list read locks it.
  __builtin_prefetch(&layer0_locks_[node]);
  layer0_.prefetch(node);
}

void BuildLinks::replace(std::uint32_t node, std::uint64_t layer,
                         std::span<const std::uint32_t> ids) {
  check(node, layer);
  if (layer > 0) {
    UpperList& list = upper_list(node, layer);
    std::lock_guard<std::mutex> guard(list.mutex);
    list.ids.assign(ids.begin(), ids.end());
    return;
  }
  std::lock_guard<std::mutex> guard(layer0_locks_[node]);
  layer0_.store(node, ids);
}

// Takes every list without locking, so no worker may still be using the BuildLinks. It is left
// empty afterwards.
Hnsw BuildLinks::freeze(std::uint32_t entry, std::uint64_t entry_level) && {
  Hnsw g;
  g.entry = entry;
  g.entry_level = entry_level;
  g.upper_start.reserve(first_upper_.back() + 1);
  for (std::uint64_t j = 0; j < first_upper_.back(); ++j) {
    const std::vector<std::uint32_t> list = std::move(upper_lists_[j].ids);
    g.upper_ids.insert(g.upper_ids.end(), list.begin(), list.end());
    g.upper_start.push_back(g.upper_ids.size());
  }
  // Already in the frozen layout: one offset per node plus a final total, as Hnsw expects.
  g.first_upper = std::move(first_upper_);
  g.levels = std::move(levels_);
  g.layer0 = std::move(layer0_);
  layer0_locks_.reset();
  upper_lists_.reset();
  return g;
}

}  // namespace velnor
