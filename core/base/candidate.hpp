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

// The two orders of candidates, as function objects so that the sorts and
// selections they are handed to inline them.
// By distance alone.
inline constexpr auto nearer_than = [](const Candidate& a, const Candidate& b) {
  return a.dist < b.dist;
};
// By distance, ties by smaller id: the order of every sorted candidate list.
inline constexpr auto nearer_then_lower_id = [](const Candidate& a, const Candidate& b) {
  return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
};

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
