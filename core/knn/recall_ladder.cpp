/*
 * Builds kNN graphs rung by rung until one meets a target recall. All rung settings are applied
 * and checked before any graph is built. The sampled rows' exact neighbours are computed once.
 * Then each rung's graph is built, the sampled rows' lists are copied out and scored against those
 * exact neighbours, and the loop stops at the first rung that reaches the target.
 */
#include "core/knn/recall_ladder.hpp"

#include <algorithm>
#include <string>

#include "core/base/error.hpp"
#include "core/base/rng.hpp"
#include "core/base/stages.hpp"
#include "core/linalg/exact_sample.hpp"

namespace velnor::knn {

namespace {

// Keeps the sample's draws apart from the partitions' streams of the same seed.
constexpr std::uint64_t kSampleSeedMix = 0x5245434C;

// The route with each rung's settings applied, checked before any is built.
std::vector<KnnGraphParams> rung_params(const KnnGraphParams& route, std::span<const Rung> ladder) {
  if (ladder.empty()) throw InvalidArgument("the recall ladder needs at least one rung");
  const auto fields = knn_graph_settings();
  std::vector<KnnGraphParams> out;
  for (const Rung& rung : ladder) {
    KnnGraphParams params = route;
    // Each rung starts from `route`, not from the rung before it, so a rung must list every
    // setting in which it differs from the route.
    for (const auto& [name, value] : rung) find_setting(fields, name).set(params, value);
    out.push_back(params);
  }
  return out;
}

}  // namespace

std::span<const Rung> recall_ladder() {
  // A third join pass over longer lists, then more partitions (sentence
  // embeddings: recall@10 0.993, 0.996, 0.998 on the rungs above the route).
  static const Rung rungs[] = {
      {},
      {{"leaf_k", 40}, {"keep", 20}, {"joins", 3}},
      {{"runs", 4}, {"leaf_k", 48}, {"keep", 24}, {"joins", 3}},
      {{"runs", 8}, {"leaf_k", 64}, {"keep", 32}, {"joins", 3}},
  };
  return rungs;
}

RecallGraph knn_graph_to_recall(const Dataset& dataset, const KnnGraphParams& route,
                                double target, std::span<const Rung> ladder) {
  if (!(target > 0.0 && target <= 1.0)) throw InvalidArgument("target recall must be in (0, 1]");
  const std::vector<KnnGraphParams> rungs = rung_params(route, ladder);
  const std::uint64_t n = dataset.n(), k = route.k;
  RecallGraph out;
  // This keeps the defaults: recall 1, met true, an empty sample and rung 0.
  if (k == 0) {  // only the rows themselves: nothing to miss
    out.graph = knn_graph(dataset, rungs.front());
    return out;
  }
  if (k >= n) throw InvalidArgument("a recall needs fewer neighbours than rows");
  ChaCha8 rng(route.seed ^ kSampleSeedMix);
  // The sample is min(1000, n) distinct rows, drawn from the mixed seed.
  out.sample = distinct_below(rng, n, std::min(kRecallSample, n));
  StageLines stages;
  stages.begin("exact sample", 0, " of " + std::to_string(out.sample.size()) + " rows");
  const SampleNeighbors exact = exact_sample_neighbors(dataset, out.sample, k);
  stages.end();
  std::vector<std::uint32_t> found(out.sample.size() * k);
  for (out.rung = 0; out.rung < rungs.size(); ++out.rung) {
    out.graph = knn_graph(dataset, rungs[out.rung]);
    stages.begin("recall", 0, ", effort " + std::to_string(out.rung + 1) + "/" +
                                  std::to_string(rungs.size()));
    const std::uint64_t stride = out.graph.stride;
    for (std::size_t s = 0; s < out.sample.size(); ++s) {
      const std::uint32_t* row = out.graph.indices.data() + out.sample[s] * stride;
      // Column 0 of each graph row is skipped and columns 1 to k are copied. `found` is reused
      // across rungs, with k slots per sample row.
      std::copy(row + 1, row + 1 + k, found.begin() + static_cast<std::ptrdiff_t>(s * k));
    }
    out.recall = sample_recall(dataset, out.sample, found, exact);
    stages.end();
    out.met = out.recall >= target;
    if (out.met) return out;
  }
  // When no rung meets the target, the loop leaves rung equal to the ladder size, so rung is set
  // back to the last index. The graph, the recall and met false all come from that last rung.
  out.rung = rungs.size() - 1;
  return out;
}

}  // namespace velnor::knn
