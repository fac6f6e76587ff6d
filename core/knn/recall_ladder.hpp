#pragma once
// A kNN graph built to a target recall: the route's graph first, then graphs
// of more effort, rung by rung, until the graph's recall on a sample of rows
// meets the target. Each rung builds the graph anew; the recall is that of
// the sampled rows' lists against their exact neighbours.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/knn_result.hpp"
#include "core/knn/knn_graph.hpp"

namespace velnor::knn {

// One rung: the settings (by their names in knn_graph_settings()) in which
// it differs from the route.
using Rung = std::vector<std::pair<std::string, double>>;

// The shipping ladder, cheapest first; its first rung is the route itself.
std::span<const Rung> recall_ladder();

// Most rows whose exact neighbours measure the recall.
inline constexpr std::uint64_t kRecallSample = 1000;

struct RecallGraph {
  KnnResult graph;                     // the chosen rung's graph, as knn_graph gives it
  double recall = 1.0;                 // its recall@k on the sample
  bool met = true;                     // whether that meets the target
  std::vector<std::uint32_t> sample;   // the measured rows, ascending
  std::size_t rung = 0;                // the chosen rung's place in the ladder
};

// The graph of the first rung of `ladder` (each rung applied over `route`)
// whose recall@k (route.k, the row itself left out) on min(kRecallSample, n)
// rows drawn from route.seed reaches `target`; when none does, the last
// rung's, with met false. For k = 0 the first rung's graph, with recall 1
// and nothing measured. The same data, route and ladder give the same result
// whatever the number of workers.
// Throws InvalidArgument for a target outside (0, 1], an empty ladder, a rung
// naming a setting the route lacks or a value that does not fit it, and
// k >= n.
RecallGraph knn_graph_to_recall(const Dataset& dataset, const KnnGraphParams& route,
                                double target, std::span<const Rung> ladder = recall_ladder());

}  // namespace velnor::knn
