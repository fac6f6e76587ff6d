#pragma once
// A neighbour candidate: a row id with its squared distance from the node
// (or query) it belongs to.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace velnor {

struct Candidate {
  std::uint32_t id;
  float dist;

  bool operator==(const Candidate&) const = default;
};

// Orders candidates by distance alone.
inline bool nearer_than(const Candidate& a, const Candidate& b) { return a.dist < b.dist; }

// Cuts `cands` to k (>= 1) of its smallest distances, in no particular
// order. Which of several candidates tied at the k-th distance stay depends
// only on the order of `cands`.
inline void keep_k_nearest(std::vector<Candidate>& cands, std::uint64_t k) {
  if (cands.size() <= k) return;
  std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k - 1), cands.end(),
                   nearer_than);
  cands.resize(k);
}

}  // namespace velnor
