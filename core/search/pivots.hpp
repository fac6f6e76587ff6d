#pragma once
// Where the searches of external queries start: every step-th base row (in
// the original row order) is a pivot, and each query starts from the pivots
// nearest to it by sq_l2.
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/candidate.hpp"
#include "core/kernels/half_rows.hpp"
#include "core/search/pivot_screen.hpp"

namespace velnor {

struct PivotPlan {
  std::uint64_t step;   // row distance between consecutive pivots
  std::uint64_t count;  // pivots: rows 0, step, 2*step, ... below n
  std::uint64_t seeds;  // pivots that seed each query
};

// Seeds a query starts from unless its caller asks for fewer.
constexpr std::uint64_t kMaxSeeds = 16;

// About 4*sqrt(n) pivots (never fewer than the beam width L, never more than
// about 2048 or n), and up to `seeds` seeds (at most kMaxSeeds). n = 0 has
// no pivots.
PivotPlan pivot_plan(std::uint64_t n, std::uint64_t L, std::uint64_t seeds = kMaxSeeds);

// The plan for `planned` rows (as above) over n rows: pivots as far apart as
// that plan's, so that rows 0, step, 2*step, ... stay pivots as rows are
// appended, and more of them where more rows are.
PivotPlan pivot_plan(std::uint64_t n, std::uint64_t L, std::uint64_t seeds, std::uint64_t planned);

// Ranks pivots for a query by their distance on the pivots' leading
// principal axes: a fraction of the work of their full distances, and with
// enough axes the pivots nearest by it include the nearest ones on most data.
struct PivotRouter {
  static constexpr std::uint64_t kAxes = 32;

  std::uint64_t m = 0;           // axes; 0 when the rows have too few dimensions to gain
  std::vector<float> axes;       // m x d, row-major
  std::vector<float> projected;  // count x m: the pivots on the axes

  bool active() const { return m > 0; }
  // Active for rows of at least 3 * kAxes dimensions.
  static PivotRouter of(const float* rows, std::uint64_t count, std::uint64_t d);
};

// The pivots of one plan gathered into one block: pivot p is original row
// p * step, stored as row p of `rows` with its squared norm, and searched as
// node ids[p].
struct PivotBlock {
  PivotPlan plan;
  std::uint64_t d;
  std::vector<float> rows;          // plan.count x d, the rows exactly as stored
  std::vector<float> norms;         // plan.count squared norms
  std::vector<std::uint32_t> ids;   // plan.count node ids
  HalfRows half;                    // the rows in half precision, for one query at a time
  PivotScreen screen;               // lower bounds from a few axes, where they pay
  PivotRouter router;               // with `routed`: for approximate seeds
};

// Gathers the pivots of `plan` from n rows of d values and their squared
// norms, stored by node: original row i is node node_of[i] (node i itself
// when node_of is empty). With `routed`, the block gets a router where the
// rows have the dimensions for one.
PivotBlock gather_pivots(const PivotPlan& plan, const float* rows, const float* norms,
                         std::uint64_t d, std::span<const std::uint32_t> node_of = {},
                         bool routed = false);

// One worker's seed finder over a pivot block. The products of a block of
// queries with all pivots come from one single-precision GEMM; a single
// query reads the half-precision pivots instead (half the memory traffic),
// or takes a GEMV below the avx2 level. From the products each query
// gets bounds on its pivot distances, and only the pivots that can still be
// among the nearest are measured with sq_l2. So the seeds are exactly the
// plan.seeds pivots of smallest sq_l2 (which of several equal ones is
// unspecified), whatever the block holds and however the BLAS rounds. Where
// the block has a screen, a single query takes half-precision products only
// for the pivots the screen cannot rule out, with the same bounds, the same
// pivots measured and so the same seeds in the same order.
//
// Routed, over a block with an active router, it gives approximate seeds
// instead: the nearest by sq_l2 among the few pivots nearest on the
// router's axes.
class PivotSeeds {
 public:
  static constexpr std::uint64_t kBlock = 64;  // queries per GEMM

  // Room for blocks of up to max_rows queries (at most kBlock).
  explicit PivotSeeds(const PivotBlock& block, std::uint64_t max_rows = kBlock,
                      bool routed = false);

  // Takes up to max_rows query rows (row-major, d values each) as the block.
  void load_block(const float* queries, std::uint64_t rows);

  // The seeds of `query`, row r of the loaded block, as node ids: the
  // nearest first, the others in no particular order (all pivots in pivot
  // order when every pivot is a seed). Fails (velnor::Error) on a NaN
  // distance.
  std::span<const std::uint32_t> nearest(const float* query, std::uint64_t r);

 private:
  void nearest_exact(const float* query);
  void nearest_routed(const float* query);
  // False when the screen cannot serve this query; the caller then takes
  // the products of every pivot.
  bool nearest_screened(const float* query, float q_norm);
  // Bounds of pivot p's sq_l2 from its product; false when not finite.
  bool set_bounds(std::uint64_t p, float q_norm, float dot);
  double half_slack(float q_norm) const;
  // sq_l2 of the query and every pivot in measured_.
  void measure(const float* query);
  void keep_nearest(std::vector<Candidate>& measured);
  const float* pivot_row(std::uint64_t p) const { return block_.rows.data() + p * block_.d; }

  const PivotBlock& block_;
  bool routed_;
  bool use_products_;
  bool half_products_ = false;        // the loaded products came from the half rows
  std::vector<float> dots_;           // block rows x pivots: query . pivot
  std::vector<double> lower_;         // per pivot, a lower bound of its sq_l2
  std::vector<double> upper_;         // per pivot, an upper bound of its sq_l2
  bool screened_query_ = false;       // the loaded query is projected, its products not taken
  std::vector<float> projected_;      // with a screen or router: the query on its axes
  std::vector<float> screened_;       // screen or router: each pivot's projected distance
  std::vector<std::uint8_t> taken_;   // with a screen: pivots bounded first, for the cutoff
  std::vector<std::uint32_t> survivors_;  // with a screen: pivots it keeps, ascending
  std::vector<Candidate> measured_;   // (pivot index, sq_l2) of the pivots measured
  std::vector<std::uint32_t> seeds_;
};

}  // namespace velnor
