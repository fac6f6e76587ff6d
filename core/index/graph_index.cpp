/*
 * Builds a graph index from a dataset. local_neighbors puts the rows in local order and gives each
 * node a candidate list. RobustPrune cuts each list to at most r entries in an AdjacencyTable,
 * which is then symmetrized, assembled around an approximate medoid and connected from it. The
 * rounded rows follow. When refining is on, some nodes are searched on the linked graph and their
 * entries in the same table are pruned again. The graph is then linked a second time from that
 * updated table, so refine must write the table before the second link reads it.
 */
#include "core/index/graph_index.hpp"

#include <algorithm>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/stages.hpp"
#include "core/graph/robust_prune.hpp"
#include "core/search/connect.hpp"
#include "core/kernels/rounded_rows.hpp"
#include "core/search/search_index.hpp"
#include "core/kernels/distance.hpp"

namespace velnor::knn {

namespace {

// Searches for every refine_every-th node on the linked graph `built`, as
// its index would answer a query, and prunes again those nodes' lists in
// `pruned` with what the searches found added to their candidates.
void refine(const Dataset& local, const GraphIndex& built, const GraphIndexParams& params,
            AdjacencyTable& pruned, StageLines& stages) {
  const std::uint64_t n = local.n(), d = local.d();
  const std::uint64_t every = params.refine_every;
  // With n=1000 and every=8, this gives 125 searches, from nodes 0, 8, ..., 992.
  const std::uint64_t searched = n / every;
  SearchIndex::Arrays arrays;
  arrays.n = n;
  arrays.d = d;
  arrays.metric = Metric::L2;
  arrays.rows = {local.data(), n * d};
  arrays.norms = local.norms();
  arrays.offsets = built.graph.offsets;
  arrays.neighbors = built.graph.neighbors;
  // The answers come back as original rows, so the order lets node_of turn them back into nodes.
  arrays.order = built.order;
  arrays.medoid = built.graph.medoid;
  SearchIndex index(arrays, nullptr);
  // The searches walk the rounded rows, the same way the built index would answer a query.
  index.walk_rounded_rows(built.rounded);

  stages.begin("refine search");
  std::vector<float> queries(searched * d);
  for (std::uint64_t s = 0; s < searched; ++s) {
    std::copy_n(local.row(s * every), d, queries.data() + s * d);
  }
  const std::uint64_t k = std::min(params.refine_beam, n);
  const KnnResult answers = index.query(queries, searched, k, params.refine_beam);
  // Frees the queries before the prune.
  std::vector<float>().swap(queries);

  stages.begin("refine prune", searched);
  parallel_for(
      searched, [] { return std::vector<Candidate>(); },
      [&](std::vector<Candidate>& cands, std::size_t s) {
        const auto v = static_cast<std::uint32_t>(s * every);
        cands.clear();
        // The node's current pruned list is the starting set of candidates.
        for (const std::uint32_t u : pruned.row(v)) {
          cands.push_back({u, sq_l2(local.row(v), local.row(u), d)});
        }
        for (std::uint64_t j = 0; j < answers.stride; ++j) {
          const std::uint32_t u = index.node_of(answers.indices[s * answers.stride + j]);
          const bool known = std::any_of(cands.begin(), cands.end(),
                                         [&](const Candidate& c) { return c.id == u; });
          // Skips the node itself and any candidate already held, so no id reaches the prune
          // twice.
          if (u != v && !known) cands.push_back({u, sq_l2(local.row(v), local.row(u), d)});
        }
        const std::vector<std::uint32_t> kept = robust_prune(local, v, cands, params.r, params.alpha);
        // Each s writes only node v's slot of width r, and the slots are distinct, so the parallel
        // writes do not overlap.
        std::copy(kept.begin(), kept.end(), pruned.ids.begin() + static_cast<std::ptrdiff_t>(v * params.r));
        pruned.degree[v] = static_cast<std::uint32_t>(kept.size());
      },
      {.chunk = 16, .counted = true});
}

}  // namespace

GraphIndex build_graph_index(const Dataset& dataset, const GraphIndexParams& params) {
  if (params.r == 0) throw InvalidArgument("r must be >= 1");
  const std::uint64_t n = dataset.n(), d = dataset.d();
  GraphIndex out;
  // An empty dataset gives an empty index.
  if (n == 0) return out;
  LocalNeighbors found = local_neighbors(dataset, params.neighbors);
  VELNOR_ASSERT(found.rows.size() == n * d, "the index keeps the rows in local order");
  out.order = std::move(found.order);
  out.rows = std::move(found.rows);
  out.norms = std::move(found.norms);
  // This dataset borrows out.rows and out.norms, so they must stay in place while it is used.
  const Dataset local(out.rows, n, d, Metric::L2, Dataset::StoredForm{}, out.norms);

  StageLines stages;
  stages.begin("robustprune", n);
  AdjacencyTable pruned(n, params.r);
  parallel_for(
      n, [] { return std::vector<Candidate>(); },
      [&](std::vector<Candidate>& cands, std::size_t v) {
        const auto ids = found.lists.ids(v);
        const auto dists = found.lists.dists(v);
        cands.resize(ids.size());
        for (std::size_t j = 0; j < ids.size(); ++j) cands[j] = Candidate{ids[j], dists[j]};
        const std::vector<std::uint32_t> kept =
            robust_prune(local, static_cast<std::uint32_t>(v), cands, params.r, params.alpha);
        std::copy(kept.begin(), kept.end(), pruned.ids.begin() + static_cast<std::ptrdiff_t>(v * params.r));
        pruned.degree[v] = static_cast<std::uint32_t>(kept.size());
      },
      {.chunk = 256, .counted = true});
  // Releases the candidate lists, which are no longer needed once every list is pruned.
  found.lists = NeighborLists(0, 0);

  const std::uint32_t medoid = approx_medoid(local);
  const auto link = [&] {
    stages.begin("symmetrize");
    out.graph = assemble_graph(symmetrize_flat(pruned, local), medoid);
    stages.begin("connect");
    out.graph = connect_from_medoid(local, std::move(out.graph), params.connect_beam);
  };
  link();
  stages.begin("rounded rows");
  out.rounded = round_rows(out.rows.data(), n, d);
  // When n > refine_every, at least one node is searched.
  if (params.refine_every != 0 && n > params.refine_every) {
    refine(local, out, params, pruned, stages);
    // Rebuilds the graph from the refined table. The rounded rows stay valid, because the rows
    // themselves have not changed.
    link();
  }
  stages.end();
  return out;
}

}  // namespace velnor::knn
