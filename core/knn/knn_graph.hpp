#pragma once
// The kNN graph of a base set: each row's nearest rows, itself first.
// Candidates come from the leaves of a few partitions of the rows (in a
// projection on their principal axes when that keeps most of what tells near
// rows apart), are measured exactly on the rows, and are refined by local
// joins. The result depends only on the data and the parameters, never on
// the number of workers.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/knn/neighbor_lists.hpp"
#include "core/base/knn_result.hpp"
#include "core/base/settings.hpp"
#include "core/linalg/projection.hpp"

namespace velnor::knn {

// The route's settings; the defaults are the ones that ship, chosen by
// measurement over the benchmark's datasets (raw pixels, sentence
// embeddings, uniform noise, large synthetic sets).
//
// When the first local join replaces more than a tenth of the kept
// neighbours, the partitions' candidates were poor for these rows (sentence
// embeddings, uniform noise) and three more partitions follow; rows the first
// two already describe well (0.02-0.05 replaced) pay nothing for it. The
// partitions cut the rows along their 32 leading principal axes: a tree's
// cuts follow the directions the rows spread along most, and reading 32
// values a row instead of all made each partition 3-4 times cheaper
// (sentence embeddings: 0.045 -> 0.011 s a partition). Leaves of 1024 rows:
// with their products on the tile unit's 8-bit products they cost little more
// than leaves of 512, and each row meets twice the candidates (sentence
// embeddings: recall@10 0.981 -> 0.993 with the third added partition, in 15 %
// more time; Fashion-MNIST and synthetic 0.996 -> 0.997 and 0.9992 -> 0.9995
// in 7-15 % more).
//
// The shares' defaults more_above and join_stop are float's nearest values to
// 0.1 and 0.001: the graphs were measured with those, and keep them.
struct KnnGraphParams {
  std::uint64_t k = 10;           // neighbours per row besides the row itself
  std::uint64_t runs = 2;         // partitions whose leaves propose candidates
  std::uint64_t c_max = 1024;     // largest leaf
  std::uint64_t fanout = 2;       // leaves each row belongs to
  std::uint64_t leaf_k = 32;      // candidates a row takes from its leaves (at most
                                  // keep + 2 when the rows are not projected, keep
                                  // when the leaves' distances need no new measure)
  std::uint64_t keep = 16;        // exactly measured candidates kept per row (at least k)
  std::uint64_t joins = 2;        // most local-join passes over the kept candidates
  double join_stop = 0.001f;      // no further pass once fewer than this share of the
                                  // kept entries entered in the last one
  std::uint64_t join_sample = 16;  // fresh candidates a row joins per pass
  std::uint64_t more_runs = 3;    // partitions added after the first join pass when
  double more_runs_above = 0.1f; // more than this share of the kept entries entered in it
  // The projection of the searched rows: the fewest leading principal axes
  // (at most max_share of the dimensions) that keep this share of what
  // `projection_keeps` names (core/linalg/projection.hpp): by default, of the
  // sampled rows' 10 nearest sampled rows ranked among their 32 nearest by
  // projected distance. Keeping the variance instead took 8 of the 192 values
  // of image patches (their brightness holds 97 % of it) and cost recall@10
  // 0.9925 -> 0.9484 at the avx2 level.
  KeptShare projection_keeps = KeptShare::kNeighbourRanks;
  double projection_share = 0.999;
  std::uint64_t partition_dims = 32;  // when nonzero (and fewer than the rows searched
                                      // have), partitions cut the rows' coordinates on
                                      // this many leading principal axes
  double max_share = 0.5;         // no projection onto more than this share of the dimensions
  std::uint64_t seed = 0;         // partitions
  bool rp_trees = true;           // partitions by random projection trees, not ball carving
  bool rounded_products = true;   // leaf and halo products on centred rows rounded to
                                  // bfloat16 (on the tile unit, where there is one)
  // Local joins on the rows less their mean rounded to 8-bit steps (at the
  // avx512 level and above, or neon where the processor has SDOT: their dot
  // products), for rows of rounded_join_from values or more. A join waits on
  // rows from memory, which rounding shrinks to a quarter; a row of fewer
  // than 64 values still takes a whole 64-byte vector. With rounded products
  // and 8-bit matrix products (the tile unit's, or VNNI's at avx512), the
  // leaves then search the rows as they are, unprojected, take their products
  // on these rounded rows, and offer their distances to the joins' lists
  // without measuring them again. The graph comes out of several join
  // passes, which the rounded rows pay for.
  bool rounded_join = true;
  std::uint64_t rounded_join_from = 64;
  bool local_copy = false;  // the result holds the rows in local order, whatever the
                            // stages read (an index searches them)
};

// The settings callers may override by name: runs, leaf_size (c_max),
// fanout, leaf_k, keep, joins, join_sample, projection_share, more_runs, more_above
// (more_runs_above), partition_dims, join_stop.
std::span<const SettingField<KnnGraphParams>> knn_graph_settings();

// Exact candidate lists over the rows renumbered in a locality order.
struct LocalNeighbors {
  std::vector<std::uint32_t> order;  // local node -> original row
  std::vector<float> rows;           // the dataset's stored rows in local order, n x d, and
  std::vector<float> norms;          // their squared norms (rows empty when the joins were
                                     // rounded and the partitions cut projected rows, unless
                                     // local_copy asked for them)
  NeighborLists lists;               // local ids, exact sq_l2, ascending (distance, id)
};

LocalNeighbors local_neighbors(const Dataset& dataset, const KnnGraphParams& params);

// Rows of min(k + 1, n) entries: the row itself at distance 0, then its
// nearest found rows, ascending, in the metric's reported form; a row with
// too few candidates is padded with itself. The entry points' self-kNN
// drivers (core/pipeline/batch_query.hpp) fill the same table by searching a
// built graph under their fixed rules; this route has no graph to search and
// reads each row off the sorted lists its joins leave, so only the table's
// shape is shared.
KnnResult knn_graph(const Dataset& dataset, const KnnGraphParams& params);

}  // namespace velnor::knn
