#pragma once
// The partition-and-prune graph build: hyperplane sketches, `runs` passes of
// ball carving with per-leaf distance blocks feeding per-node HashPrune
// reservoirs, RobustPrune of every reservoir, then symmetrization into the
// final Graph. The result depends only on the dataset and the parameters,
// never on the number of workers.
#include <cstdint>
#include <vector>

#include "core/base/candidate.hpp"
#include "core/base/dataset.hpp"
#include "core/graph/graph.hpp"
#include "core/pipeline/build_params.hpp"

namespace velnor {

struct BuildResult {
  Graph graph;
  // Per node, up to keep_cands pairs of its reservoir read-out, ascending by
  // (bfloat16-rounded distance, id); all empty when keep_cands is 0.
  std::vector<std::vector<Candidate>> candidates;
  // Every node once, near nodes together (the last run's leaves, finely
  // re-carved): searches over rows stored in this order find them in cache.
  std::vector<std::uint32_t> order;
};

// Builds the graph. Prints stage and run timing lines on standard error when
// VELNOR_PROFILE is set. Throws InvalidArgument for m > 16, r = 0 or
// c_max = 0 (with points), and Error for input holding NaN or infinity.
BuildResult build_index_with_cands(const Dataset& dataset, const BuildParams& params,
                                   std::uint64_t keep_cands);

}  // namespace velnor
