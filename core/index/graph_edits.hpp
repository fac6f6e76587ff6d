#pragma once
// Changes to a built search graph: rows added by searching the graph for
// them, and rows dropped with their neighbours relinked. Both prune with
// RobustPrune, as the build does, and neither rebuilds the graph.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/memory.hpp"
#include "core/base/metric.hpp"
#include "core/graph/graph.hpp"
#include "core/search/row_predicate.hpp"
#include "core/search/search_index.hpp"

namespace velnor::index {

// An index's arrays in memory of their own, the form they are changed in.
// Node t is original row order[t]; rows are in stored form.
struct EditableArrays {
  std::uint64_t d = 0;
  Metric metric = Metric::L2;
  std::vector<float> rows;             // n x d, by node
  std::vector<float> norms;            // n squared norms
  Graph graph;                         // over nodes, with the medoid
  std::vector<std::uint32_t> order;    // node -> original row
  HugeVector<std::uint16_t> rounded;   // the rows rounded to bfloat16, n x d

  std::uint64_t n() const { return order.size(); }
  // Views for a SearchIndex over these arrays (valid until they change).
  SearchIndex::Arrays view() const;
  // A copy of what `index` holds.
  static EditableArrays copy_of(const SearchIndex& index);
};

// A SearchIndex over `arrays`, as the package's index searches: routed
// seeds, pivots spaced for `pivot_rows` rows (0: for those held), walking
// the rounded rows (under InnerProduct, the lifted rows themselves). It
// borrows them.
std::unique_ptr<SearchIndex> search_over(const EditableArrays& arrays, std::uint64_t pivot_rows = 0);

struct EditParams {
  std::uint64_t r = 64;      // out-degree bound of the pruned lists
  float alpha = 1.2f;        // RobustPrune factor
  std::uint64_t beam = 128;  // width of the searches that find an added row's neighbours, and their count
  std::uint64_t pivot_rows = 0;  // those searches' pivots spaced for this many rows (0: for those held)
};

// Appends the m rows `rows` (m x d, stored form) as new nodes, original rows
// n, n + 1, ... in their order. In chunks (sized from n alone), each row is
// searched for on the graph as it stands, among the rows `allowed` lets
// through (over original rows; the added ones are allowed), and its
// neighbours are what RobustPrune keeps of what the search found; each of
// those neighbours takes an edge back, its list pruned back to r when it
// grows beyond r by a quarter of r. A chunk's rows are searched on the graph of the chunks before,
// so the result does not depend on the number of workers.
void insert_rows(EditableArrays& arrays, std::span<const float> rows, std::uint64_t m,
                 const RowPredicate& allowed, const EditParams& params);

// Drops the nodes whose original row is flagged in `removed` (by original
// row; at least one row stays). Each remaining node that listed a dropped
// one keeps its other neighbours and fills the places of the dropped ones
// (up to r) from what RobustPrune keeps of its neighbours and the nearest
// r / 2 of the dropped nodes' remaining neighbours; the graph is then linked so that the medoid reaches
// every node (a new medoid when the old one is dropped). Nodes keep their
// order; original rows are renumbered in theirs. Returns the new number of
// each old original row (kDropped for the dropped).
inline constexpr std::uint32_t kDropped = 0xFFFFFFFFu;
std::vector<std::uint32_t> drop_rows(EditableArrays& arrays, std::span<const std::uint8_t> removed,
                                     const EditParams& params);

}  // namespace velnor::index
