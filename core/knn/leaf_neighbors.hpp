#pragma once
// Candidate neighbours from the leaves of a partition: all squared distances
// inside a leaf come from one Gram product of its rows, and every member
// offers itself its nearest leaf-mates. The float32 product and its
// distances are the shared ones of core/linalg/gram.hpp; the selection stays
// apart from the build's leaf stage (core/pipeline/leaf_gemm.hpp), which must
// keep its fixed per-row tie rule on a mirrored block, while this one reads
// each pair once, for both members, against the bars of their neighbour
// lists, and can take its product on rounded rows.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/candidate.hpp"
#include "core/knn/neighbor_lists.hpp"
#include "core/kernels/rounded_join_rows.hpp"
#include "core/base/memory.hpp"
#include "core/kernels/tile_products.hpp"

namespace velnor::knn {

// Rows that the leaves index: n x dim, row-major, with their squared norms.
// With an order, node t's row is row order[t] of `rows` (its norm stays
// norms[t]).
struct RowSet {
  const float* rows;
  const float* norms;
  std::uint64_t n;
  std::uint64_t dim;
  const std::uint32_t* order = nullptr;
  // The rows rounded to 8-bit integers, in node order, for LeafProduct::kBytes.
  const RoundedJoinRows* bytes = nullptr;
};

// One worker's buffers, reused across the leaves it handles.
struct LeafBuffers {
  std::vector<float> rows;          // the leaf's rows, s x dim
  CacheLineVector<float> gram;      // upper triangle of their Gram matrix, s x s in
                                    // rows of whole tiles
  std::vector<float> norms;         // their squared norms
  std::vector<float> bars;          // per member: what a leaf-mate must beat to be kept
  std::vector<std::uint8_t> guessed;  // per member: its bar is a guess (its list is not full)
  std::vector<std::uint32_t> held;  // per member: entries in its slice of `picks`
  std::vector<Candidate> picks;     // per member, `room` (leaf position, distance) slots
  std::vector<Candidate> chosen;    // one member's final choice, as row ids
  std::vector<std::uint32_t> rows_read;  // the members' rows in the set's order, if it has one
  std::vector<float> centre;        // the leaf's mean row, for the rounded product
  TileRows tiles;                   // the leaf's centred rows in bfloat16
  ByteRows byte_rows;               // or its 8-bit rows
};

// How the leaf's Gram product is computed.
enum class LeafProduct : std::uint8_t {
  kFloat32,  // in float32 by the BLAS
  kRounded,  // on the leaf's centred rows rounded to bfloat16, on the tile unit
             // where there is one (else as kFloat32)
  kBytes,    // on the set's rows rounded to 8-bit integers (RowSet::bytes), on
             // the tile unit or VNNI: needs byte_products_available()
};

// Offers each member of `leaf` its min(k, s - 1) nearest leaf-mates, by
// squared distances from the Gram product (never negative). Rounded products
// rank the mates a little less exactly, and their distances are those of the
// rounded rows: the offered lists are candidates to measure again.
void offer_leaf_neighbors(const RowSet& set, std::span<const std::uint32_t> leaf, std::uint64_t k,
                          LeafProduct product, NeighborLists& lists, LeafBuffers& buffers);

}  // namespace velnor::knn
