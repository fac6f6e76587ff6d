#include "core/index/graph_edits.hpp"

#include <algorithm>
#include <utility>

#include "core/base/dataset.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/graph/robust_prune.hpp"
#include "core/index/index_params.hpp"
#include "core/kernels/distance.hpp"
#include "core/kernels/rounded_rows.hpp"
#include "core/search/connect.hpp"

namespace velnor::index {

namespace {

// Rows added at a time: at least kMinChunk, and otherwise a 1/kChunksPerSize
// share of the rows already indexed, so that a large addition meets the
// graph in steps and its rows find each other.
constexpr std::uint64_t kMinChunk = 256;
constexpr std::uint64_t kChunksPerSize = 16;

// A list that takes edges back is pruned once it holds more than r + r /
// kSlackDivisor.
constexpr std::uint64_t kSlackDivisor = 4;

// A node that listed dropped nodes chooses their replacements among the
// nearest r / kRepairDivisor of their live neighbours.
constexpr std::uint64_t kRepairDivisor = 2;

// Width of the searches that relink a graph after nodes are dropped.
constexpr std::uint64_t kConnectBeam = 32;

// The nodes' rows as a dataset for the prune (squared norms copied).
Dataset dataset_of(const EditableArrays& a) {
  return Dataset(a.rows, a.n(), a.d, Metric::L2, Dataset::StoredForm{}, a.norms);
}

// `ids` (no repeats, none equal to `node`) measured from `node` and pruned.
std::vector<std::uint32_t> prune_list(const Dataset& rows, std::uint32_t node,
                                      std::span<const std::uint32_t> ids,
                                      std::vector<Candidate>& cands, const EditParams& params) {
  cands.clear();
  for (const std::uint32_t u : ids) {
    cands.push_back({u, sq_l2(rows.row(node), rows.row(u), rows.d())});
  }
  return robust_prune(rows, node, cands, params.r, params.alpha);
}

// The graph whose node t lists replaced[t] when `changed[t]`, and its old
// list otherwise; nodes from graph.size() on list added[t - graph.size()].
Graph with_lists(const Graph& graph, const std::vector<std::uint8_t>& changed,
                 const std::vector<std::vector<std::uint32_t>>& replaced,
                 const std::vector<std::vector<std::uint32_t>>& added) {
  const std::uint64_t n = graph.size();
  const auto list = [&](std::uint64_t t) -> std::span<const std::uint32_t> {
    if (t >= n) return added[t - n];
    if (changed[t]) return replaced[t];
    return graph.neighbors_of(t);
  };
  Graph out;
  out.medoid = graph.medoid;
  out.offsets.assign(n + added.size() + 1, 0);
  for (std::uint64_t t = 0; t < n + added.size(); ++t) out.offsets[t + 1] = out.offsets[t] + list(t).size();
  out.neighbors.resize(out.offsets.back());
  parallel_for(n + added.size(), [&](std::size_t t) {
    const auto ids = list(t);
    std::copy(ids.begin(), ids.end(), out.neighbors.begin() + static_cast<std::ptrdiff_t>(out.offsets[t]));
  });
  return out;
}

// Links chunk rows, nodes n .. n + found.size() - 1 of `arrays` (already
// appended), to the nodes their searches found, and back.
void link_chunk(EditableArrays& arrays, std::uint64_t n,
                const std::vector<std::vector<std::uint32_t>>& found, const EditParams& params) {
  const std::uint64_t chunk = found.size();
  const Dataset rows = dataset_of(arrays);
  std::vector<std::vector<std::uint32_t>> out(chunk);
  parallel_for(
      chunk, [] { return std::vector<Candidate>(); },
      [&](std::vector<Candidate>& cands, std::size_t i) {
        out[i] = prune_list(rows, static_cast<std::uint32_t>(n + i), found[i], cands, params);
      },
      {.chunk = 16});

  // Edges back, grouped by the node they go into.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> back;
  for (std::uint64_t i = 0; i < chunk; ++i) {
    for (const std::uint32_t u : out[i]) back.emplace_back(u, static_cast<std::uint32_t>(n + i));
  }
  std::sort(back.begin(), back.end());
  std::vector<std::size_t> starts;
  for (std::size_t j = 0; j < back.size(); ++j) {
    if (j == 0 || back[j].first != back[j - 1].first) starts.push_back(j);
  }
  starts.push_back(back.size());

  // Into an old node: appended, the list pruned back to r once it grows
  // beyond r by a share of r (the slack spares a prune per edge in; a list
  // full at r would be pruned at every one). Into a chunk row: its own
  // list, the same way.
  const std::uint64_t most = params.r + params.r / kSlackDivisor;
  std::vector<std::uint8_t> changed(n, 0);
  std::vector<std::vector<std::uint32_t>> replaced(n);
  parallel_for(
      starts.size() - 1, [] { return std::vector<Candidate>(); },
      [&](std::vector<Candidate>& cands, std::size_t g) {
        const std::uint32_t u = back[starts[g]].first;
        std::vector<std::uint32_t>& list = u < n ? replaced[u] : out[u - n];
        if (u < n) {
          const auto old = arrays.graph.neighbors_of(u);
          list.assign(old.begin(), old.end());
          changed[u] = 1;
        }
        for (std::size_t j = starts[g]; j < starts[g + 1]; ++j) {
          if (std::find(list.begin(), list.end(), back[j].second) == list.end()) {
            list.push_back(back[j].second);
          }
        }
        if (list.size() > most) list = prune_list(rows, u, std::vector(list), cands, params);
      },
      {.chunk = 16});
  arrays.graph = with_lists(arrays.graph, changed, replaced, out);
}

}  // namespace

SearchIndex::Arrays EditableArrays::view() const {
  SearchIndex::Arrays a;
  a.n = n();
  a.d = d;
  a.metric = metric;
  a.rows = rows;
  a.norms = norms;
  a.offsets = graph.offsets;
  a.neighbors = graph.neighbors;
  a.order = order;
  a.medoid = graph.medoid;
  return a;
}

EditableArrays EditableArrays::copy_of(const SearchIndex& index) {
  const SearchIndex::Arrays& a = index.arrays();
  EditableArrays out;
  out.d = a.d;
  out.metric = a.metric;
  out.rows.assign(a.rows.begin(), a.rows.end());
  out.norms.assign(a.norms.begin(), a.norms.end());
  out.graph.offsets.assign(a.offsets.begin(), a.offsets.end());
  out.graph.neighbors.assign(a.neighbors.begin(), a.neighbors.end());
  out.graph.medoid = a.medoid;
  out.order.assign(a.order.begin(), a.order.end());
  const std::uint16_t* rounded = index.view().rounded;
  if (rounded != nullptr) {
    out.rounded.assign(rounded, rounded + a.n * a.d);
  } else {
    out.rounded = round_rows(out.rows.data(), a.n, a.d);
  }
  return out;
}

std::unique_ptr<SearchIndex> search_over(const EditableArrays& arrays, std::uint64_t pivot_rows) {
  auto search = std::make_unique<SearchIndex>(arrays.view(), nullptr);
  search->route_seeds();
  search->space_pivots_for(pivot_rows);
  // Lifted rows are walked as they are (see Index::prepare_search).
  if (arrays.metric == Metric::InnerProduct) return search;
  search->walk_rounded_rows(arrays.rounded);
  return search;
}

void insert_rows(EditableArrays& arrays, std::span<const float> rows, std::uint64_t m,
                 const RowPredicate& allowed, const EditParams& params) {
  const std::uint64_t d = arrays.d;
  VELNOR_ASSERT(rows.size() == m * d, "added rows must hold m x d values");
  VELNOR_ASSERT(arrays.n() + m < (std::uint64_t{1} << 32), "an index holds fewer than 2^32 rows");
  for (std::uint64_t done = 0; done < m;) {
    const std::uint64_t n = arrays.n();
    const std::uint64_t chunk = std::min(m - done, std::max(kMinChunk, n / kChunksPerSize));
    const std::span<const float> chunk_rows = rows.subspan(done * d, chunk * d);

    // Each row's search on the graph as it stands, its answers as nodes.
    std::vector<std::vector<std::uint32_t>> found(chunk);
    {
      const std::unique_ptr<SearchIndex> search = search_over(arrays, params.pivot_rows);
      const std::uint64_t k = std::min(params.beam, n);
      const KnnResult answers = search->query(chunk_rows, chunk, k, params.beam, kSearchSeeds, allowed);
      for (std::uint64_t i = 0; i < chunk; ++i) {
        for (std::uint64_t j = 0; j < answers.stride; ++j) {
          const std::uint32_t node = search->node_of(answers.indices[i * answers.stride + j]);
          if (std::find(found[i].begin(), found[i].end(), node) == found[i].end() &&
              allowed(answers.indices[i * answers.stride + j])) {
            found[i].push_back(node);
          }
        }
      }
    }

    arrays.rows.insert(arrays.rows.end(), chunk_rows.begin(), chunk_rows.end());
    const std::vector<float> norms = squared_norms(chunk_rows.data(), chunk, d);
    arrays.norms.insert(arrays.norms.end(), norms.begin(), norms.end());
    const HugeVector<std::uint16_t> rounded = round_rows(chunk_rows.data(), chunk, d);
    arrays.rounded.insert(arrays.rounded.end(), rounded.begin(), rounded.end());
    for (std::uint64_t i = 0; i < chunk; ++i) arrays.order.push_back(static_cast<std::uint32_t>(n + i));
    link_chunk(arrays, n, found, params);
    done += chunk;
  }
}

std::vector<std::uint32_t> drop_rows(EditableArrays& arrays, std::span<const std::uint8_t> removed,
                                     const EditParams& params) {
  const std::uint64_t n = arrays.n(), d = arrays.d;
  VELNOR_ASSERT(removed.size() == n, "one removal flag per row");
  std::vector<std::uint8_t> dead(n);
  for (std::uint64_t t = 0; t < n; ++t) dead[t] = removed[arrays.order[t]];

  // Lists that named a dropped node, pruned again from what it led to.
  std::vector<std::uint8_t> changed(n, 0);
  std::vector<std::vector<std::uint32_t>> replaced(n);
  {
    const Dataset rows = dataset_of(arrays);
    parallel_for(
        n, [] { return std::pair<std::vector<std::uint32_t>, std::vector<Candidate>>(); },
        [&](auto& scratch, std::size_t t) {
          const auto list = arrays.graph.neighbors_of(t);
          if (dead[t] || std::none_of(list.begin(), list.end(), [&](std::uint32_t v) { return dead[v]; })) {
            return;
          }
          // The live neighbours stay (the rows they lead to keep their
          // ways in); the places of the dropped ones go to what RobustPrune
          // keeps of the live neighbours and the nearest of the dropped
          // ones' neighbours, nearest first. (All of those would make a
          // prune of a few hundred candidates for most nodes, more work
          // than a fresh build's prune of each row.)
          std::vector<std::uint32_t>& ids = scratch.first;
          std::vector<Candidate>& cands = scratch.second;
          ids.clear();
          std::vector<std::uint32_t> kept;
          for (const std::uint32_t v : list) {
            if (!dead[v]) {
              kept.push_back(v);
              continue;
            }
            for (const std::uint32_t w : arrays.graph.neighbors_of(v)) {
              if (!dead[w] && w != t) ids.push_back(w);
            }
          }
          std::sort(ids.begin(), ids.end());
          ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
          std::erase_if(ids, [&](std::uint32_t w) { return std::find(kept.begin(), kept.end(), w) != kept.end(); });
          cands.clear();
          for (const std::uint32_t w : ids) cands.push_back({w, sq_l2(rows.row(t), rows.row(w), d)});
          const std::size_t most = std::max<std::size_t>(params.r / kRepairDivisor, 1);
          if (cands.size() > most) {
            std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(most), cands.end(),
                             nearer_then_lower_id);
            cands.resize(most);
          }
          for (const std::uint32_t v : kept) cands.push_back({v, sq_l2(rows.row(t), rows.row(v), d)});
          const std::vector<std::uint32_t> pruned =
              robust_prune(rows, static_cast<std::uint32_t>(t), cands, params.r, params.alpha);
          const std::size_t room = std::max<std::size_t>(params.r, kept.size());
          for (const std::uint32_t u : pruned) {
            if (kept.size() == room) break;
            if (std::find(kept.begin(), kept.end(), u) == kept.end()) kept.push_back(u);
          }
          replaced[t] = std::move(kept);
          changed[t] = 1;
        },
        {.chunk = 64});
  }

  // Renumbered: nodes in their order, original rows in theirs.
  std::vector<std::uint32_t> new_node(n, kDropped), new_row(n, kDropped);
  std::uint32_t kept = 0;
  for (std::uint64_t t = 0; t < n; ++t) {
    if (!dead[t]) new_node[t] = kept++;
  }
  VELNOR_ASSERT(kept > 0, "an index keeps at least one row");
  std::uint32_t rows_kept = 0;
  for (std::uint64_t row = 0; row < n; ++row) {
    if (!removed[row]) new_row[row] = rows_kept++;
  }
  EditableArrays out;
  out.d = d;
  out.metric = arrays.metric;
  out.rows.reserve(std::uint64_t{kept} * d);
  out.rounded.reserve(std::uint64_t{kept} * d);
  std::vector<std::vector<std::uint32_t>> lists(kept);
  for (std::uint64_t t = 0; t < n; ++t) {
    if (dead[t]) continue;
    out.rows.insert(out.rows.end(), arrays.rows.begin() + static_cast<std::ptrdiff_t>(t * d),
                    arrays.rows.begin() + static_cast<std::ptrdiff_t>((t + 1) * d));
    out.rounded.insert(out.rounded.end(), arrays.rounded.begin() + static_cast<std::ptrdiff_t>(t * d),
                       arrays.rounded.begin() + static_cast<std::ptrdiff_t>((t + 1) * d));
    out.norms.push_back(arrays.norms[t]);
    out.order.push_back(new_row[arrays.order[t]]);
    const auto list = changed[t] ? std::span<const std::uint32_t>(replaced[t]) : arrays.graph.neighbors_of(t);
    std::vector<std::uint32_t>& to = lists[new_node[t]];
    for (const std::uint32_t v : list) to.push_back(new_node[v]);
  }
  const std::uint32_t old_medoid = arrays.graph.medoid;
  const Dataset rows = dataset_of(out);
  const std::uint32_t medoid = dead[old_medoid] ? approx_medoid(rows) : new_node[old_medoid];
  out.graph = connect_from_medoid(rows, Graph::from_adjacency(std::move(lists), medoid), kConnectBeam);
  arrays = std::move(out);
  return new_row;
}

}  // namespace velnor::index
