#include "core/graph/robust_prune.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/kernels/distance.hpp"
#include "core/base/error.hpp"

namespace velnor {

std::vector<std::uint32_t> robust_prune(const Dataset& dataset, std::uint32_t node,
                                        std::vector<Candidate>& cands, std::uint64_t r,
                                        float alpha) {
  std::vector<std::uint32_t> kept;
  kept.reserve(r);
  for (const Candidate& c : cands) {
    VELNOR_ASSERT(!std::isnan(c.dist), "NaN distance in RobustPrune: input holds NaN or infinity");
  }
  std::sort(cands.begin(), cands.end(), nearer_then_lower_id);
  std::erase_if(cands, [node](const Candidate& c) { return c.id == node; });
  if (cands.empty() || r == 0) return kept;

  const float alpha2 = alpha * alpha;
  const std::uint64_t d = dataset.d();
  // The candidates still alive and not yet selected, in order: the first is
  // selected next, and the rest are measured against it and kept unless it
  // rules them out.
  std::vector<std::uint32_t> alive(cands.size());
  std::iota(alive.begin(), alive.end(), 0u);
  std::size_t first = 0;
  while (first < alive.size()) {
    const std::uint32_t i = alive[first++];
    kept.push_back(cands[i].id);
    if (kept.size() == r) break;  // nothing later can be selected
    const float* selected = dataset.row(cands[i].id);
    // Survivors are written back in order, never past the entry being read.
    std::size_t survivors = first;
    sq_l2_each(
        selected, alive.size() - first, d,
        [&](std::size_t p) { return dataset.row(cands[alive[first + p]].id); },
        [&](std::size_t p, float dist) {
          const std::uint32_t j = alive[first + p];
          if (!(cands[j].dist > alpha2 * dist)) alive[survivors++] = j;
        });
    alive.resize(survivors);
  }
  return kept;
}

}  // namespace velnor
