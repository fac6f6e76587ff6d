#include "core/search/pivots.hpp"

#include <cblas.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include "core/linalg/blas.hpp"
#include "core/base/dataset.hpp"
#include "core/kernels/distance.hpp"
#include "core/base/error.hpp"
#include "core/linalg/projection.hpp"

namespace velnor {

namespace {

constexpr std::uint64_t kMaxPivots = 2048;

// Pivots a routed query measures per seed it keeps.
constexpr std::uint64_t kRoutedPerSeed = 4;
// At most this many pivots measured by a routed query.
constexpr std::uint64_t kMaxRouted = 64;

constexpr const char* kNanDistance =
    "NaN distance in a k-NN query: the query or a data row holds NaN or infinity";


// The `wanted` smallest of values[0..count), NaN never among them, ascending,
// into `value` and `index` (room for `wanted` each); returns how many were
// found.
std::uint64_t smallest_of(const auto& value_of, std::uint64_t count, std::uint64_t wanted,
                          double* value, std::uint32_t* index) {
  std::uint64_t kept = 0;
  for (std::uint64_t p = 0; p < count; ++p) {
    const double v = value_of(p);
    if (kept == wanted ? !(v < value[wanted - 1]) : std::isnan(v)) continue;
    std::uint64_t at = kept < wanted ? kept++ : wanted - 1;
    for (; at > 0 && v < value[at - 1]; --at) {
      value[at] = value[at - 1];
      index[at] = index[at - 1];
    }
    value[at] = v;
    index[at] = static_cast<std::uint32_t>(p);
  }
  return kept;
}

}  // namespace

PivotPlan pivot_plan(std::uint64_t n, std::uint64_t L, std::uint64_t seeds) {
  VELNOR_ASSERT(seeds >= 1 && seeds <= kMaxSeeds, "pivot plan: seeds out of range");
  if (n == 0) return {1, 0, 0};
  const auto root_bound = static_cast<std::uint64_t>(4.0 * std::sqrt(static_cast<double>(n)));
  const std::uint64_t wanted = std::min(std::max(root_bound, L), n);
  const std::uint64_t step = std::max<std::uint64_t>(n / std::min(wanted, kMaxPivots), 1);
  const std::uint64_t count = (n + step - 1) / step;
  return {step, count, std::min(count, seeds)};
}

PivotPlan pivot_plan(std::uint64_t n, std::uint64_t L, std::uint64_t seeds, std::uint64_t planned) {
  if (n == 0) return {1, 0, 0};
  const std::uint64_t step = pivot_plan(std::min(planned, n), L, seeds).step;
  const std::uint64_t count = (n + step - 1) / step;
  return {step, count, std::min(count, seeds)};
}

PivotRouter PivotRouter::of(const float* rows, std::uint64_t count, std::uint64_t d) {
  PivotRouter router;
  if (d < 3 * kAxes || d > INT_MAX || count > INT_MAX) return router;
  const knn::Projection found = knn::leading_axes(rows, count, d, kAxes, count);
  if (found.identity()) return router;
  router.m = found.p;
  router.axes = found.axes;
  router.projected.resize(count * router.m);
  project_on_axes(router.axes, router.m, d, rows, count, router.projected.data());
  return router;
}

PivotBlock gather_pivots(const PivotPlan& plan, const float* rows, const float* norms,
                         std::uint64_t d, std::span<const std::uint32_t> node_of, bool routed) {
  PivotBlock block{plan, d, std::vector<float>(plan.count * d), std::vector<float>(plan.count),
                   std::vector<std::uint32_t>(plan.count), HalfRows{}, PivotScreen{},
                   PivotRouter{}};
  for (std::uint64_t p = 0; p < plan.count; ++p) {
    const std::uint64_t row = p * plan.step;
    const std::uint32_t node = node_of.empty() ? static_cast<std::uint32_t>(row) : node_of[row];
    block.ids[p] = node;
    block.norms[p] = norms[node];
    std::copy_n(rows + std::uint64_t{node} * d, d, block.rows.data() + p * d);
  }
  if (routed && plan.count > plan.seeds) {
    block.router = PivotRouter::of(block.rows.data(), plan.count, d);
  }
  if (plan.count > plan.seeds) {
    block.half = HalfRows::of(block.rows.data(), plan.count, d);
    // The screen only spares half-precision products, so it needs them.
    if (block.half.count == plan.count) {
      block.screen = PivotScreen::of(block.rows.data(), block.norms.data(), plan.count, d);
    }
  }
  return block;
}

PivotSeeds::PivotSeeds(const PivotBlock& block, std::uint64_t max_rows, bool routed)
    : block_(block) {
  const PivotPlan& plan = block.plan;
  const std::uint64_t d = block.d;
  routed_ = routed && block.router.active();
  use_products_ =
      !routed_ && plan.count > plan.seeds && d > 0 && d <= INT_MAX && plan.count <= INT_MAX;
  if (routed_) {
    projected_.resize(block.router.m);
    screened_.resize(plan.count);
  }
  if (use_products_) {
    use_single_threaded_blas();
    dots_.resize(std::min(max_rows, kBlock) * plan.count);
    lower_.resize(plan.count);
    upper_.resize(plan.count);
    if (block.screen.active()) {
      projected_.resize(block.screen.m);
      screened_.resize(plan.count);
      taken_.assign(plan.count, 0);
      survivors_.reserve(plan.count);
    }
  }
  seeds_.reserve(plan.seeds);
  measured_.reserve(plan.count);
}

void PivotSeeds::load_block(const float* queries, std::uint64_t rows) {
  if (!use_products_ || rows == 0) return;
  VELNOR_ASSERT(rows * block_.plan.count <= dots_.size(), "query block too large");
  const auto d = static_cast<int>(block_.d);
  const auto pivots = static_cast<int>(block_.plan.count);
  half_products_ = rows == 1 && block_.half.count == block_.plan.count;
  screened_query_ = half_products_ && block_.screen.active();
  if (screened_query_) {
    block_.screen.project(queries, 1, projected_.data());
    return;
  }
  if (half_products_) {
    block_.half.dots(queries, dots_.data());
    return;
  }
  if (rows == 1) {
    scipy_cblas_sgemv(CblasRowMajor, CblasNoTrans, pivots, d, 1.0f, block_.rows.data(), d,
                      queries, 1, 0.0f, dots_.data(), 1);
    return;
  }
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), pivots, d,
                    1.0f, queries, d, block_.rows.data(), d, 0.0f, dots_.data(), pivots);
}

std::span<const std::uint32_t> PivotSeeds::nearest(const float* query, std::uint64_t r) {
  const PivotPlan& plan = block_.plan;
  const std::uint64_t count = plan.count;
  seeds_.clear();
  if (count <= plan.seeds) {
    seeds_.assign(block_.ids.begin(), block_.ids.end());
    return seeds_;
  }
  if (routed_) {
    nearest_routed(query);
    return seeds_;
  }
  if (!use_products_) {
    nearest_exact(query);
    return seeds_;
  }
  const float q_norm = squared_norm(query, block_.d);
  if (screened_query_ && nearest_screened(query, q_norm)) return seeds_;
  if (screened_query_) block_.half.dots(query, dots_.data());
  const float* dots = dots_.data() + (screened_query_ ? 0 : r * count);
  bool finite = true;
  for (std::uint64_t p = 0; p < count; ++p) finite &= set_bounds(p, q_norm, dots[p]);
  if (!finite) {
    nearest_exact(query);
    return seeds_;
  }

  // At least `seeds` pivots lie at or below the seeds-th smallest upper
  // bound; a pivot whose lower bound exceeds it cannot be among the nearest.
  double smallest[kMaxSeeds];
  std::uint32_t which[kMaxSeeds];
  smallest_of([&](std::uint64_t p) { return upper_[p]; }, count, plan.seeds, smallest, which);
  const double cutoff = smallest[plan.seeds - 1];
  measured_.clear();
  for (std::uint64_t p = 0; p < count; ++p) {
    if (!(lower_[p] > cutoff)) measured_.push_back({static_cast<std::uint32_t>(p), 0.0f});
  }
  measure(query);
  keep_nearest(measured_);
  return seeds_;
}

bool PivotSeeds::set_bounds(std::uint64_t p, float q_norm, float dot) {
  // |q - x|^2 = |q|^2 + |x|^2 - 2 q.x in f32 differs from sq_l2 by rounding
  // only, within product_distance_error. Products from the half rows x' may
  // further differ from q.x by |q| |x - x'| (and by the product's roundoff on
  // that part): half_slack() times the row's error norm covers twice that.
  const float pivot_norm = block_.norms[p];
  const float approx = (q_norm + pivot_norm) - (dot + dot);
  double err = product_distance_error(block_.d, q_norm, pivot_norm, approx);
  if (half_products_) err += half_slack(q_norm) * block_.half.error[p];
  lower_[p] = double{approx} - err;
  upper_[p] = double{approx} + err;
  return std::isfinite(approx);
}

double PivotSeeds::half_slack(float q_norm) const {
  const double roundoff = static_cast<double>(block_.d + 4) * 0x1p-24;
  return 2.0 * std::sqrt(double{q_norm} * (1.0 + 4.0 * roundoff)) * (1.0 + 4.0 * roundoff);
}

// The bounds above, and so the pivots measured, for one query whose
// half-precision products are taken only for the pivots the screen keeps:
// a pivot the screen rules out has a lower bound above the cutoff, so it
// would neither have been measured nor have set the cutoff.
bool PivotSeeds::nearest_screened(const float* query, float q_norm) {
  const PivotScreen& screen = block_.screen;
  const std::uint64_t count = block_.plan.count, seeds = block_.plan.seeds, m = screen.m;
  // Far inside the f32 range every product bound is finite.
  if (!(double{q_norm} + screen.longest_norm < FLT_MAX / 16)) return false;
  sq_l2_each(
      projected_.data(), count, m, [&](std::size_t p) { return screen.projected.data() + p * m; },
      screened_.data());

  // The bounds of the `seeds` pivots of smallest projected distance: the
  // largest of their upper bounds is at least the seeds-th smallest of all.
  double smallest[kMaxSeeds];
  std::uint32_t which[kMaxSeeds];
  const std::uint64_t kept = smallest_of(
      [&](std::uint64_t p) { return double{screened_[p]}; }, count, seeds, smallest, which);
  if (kept < seeds) return false;
  survivors_.assign(which, which + kept);
  block_.half.dots_of(query, survivors_.data(), kept, dots_.data());
  double upper_cutoff = 0.0;
  for (std::uint64_t j = 0; j < kept; ++j) {
    taken_[which[j]] = 1;
    set_bounds(which[j], q_norm, dots_[j]);
    upper_cutoff = std::max(upper_cutoff, upper_[which[j]]);
  }

  // A measured pivot has lower bound approx - err <= upper_cutoff, with err
  // at most slack (|q|^2 + |x|^2 + |approx|) + floor + half slack * error
  // and |approx - sq_l2| <= err: so its sq_l2 is at most `reach`.
  const double d = static_cast<double>(block_.d);
  const double slack = 3.0 * (d + 4.0) * 0x1p-24;
  const double floor = (d + 4.0) * static_cast<double>(std::numeric_limits<float>::min()) +
                       half_slack(q_norm) * block_.half.largest_error;
  const double grow = 2.0 * slack / (1.0 - slack);
  const double reach = (upper_cutoff + grow * (double{q_norm} + screen.longest_norm) +
                        2.0 * floor / (1.0 - slack)) /
                       (1.0 - grow) * (1.0 + 1e-9);
  const double threshold = screen.threshold(q_norm, reach);

  survivors_.clear();
  for (std::uint64_t p = 0; p < count; ++p) {
    if (taken_[p] != 0) {
      taken_[p] = 0;
    } else if (!screen.excludes(screened_[p], threshold)) {
      survivors_.push_back(static_cast<std::uint32_t>(p));
    }
  }
  block_.half.dots_of(query, survivors_.data(), survivors_.size(), dots_.data());
  for (std::size_t j = 0; j < survivors_.size(); ++j) {
    if (!set_bounds(survivors_[j], q_norm, dots_[j])) return false;
  }
  survivors_.insert(survivors_.end(), which, which + kept);
  std::sort(survivors_.begin(), survivors_.end());

  smallest_of([&](std::uint64_t j) { return upper_[survivors_[j]]; }, survivors_.size(), seeds,
              smallest, which);
  const double cutoff = smallest[seeds - 1];
  measured_.clear();
  for (const std::uint32_t p : survivors_) {
    if (!(lower_[p] > cutoff)) measured_.push_back({p, 0.0f});
  }
  measure(query);
  keep_nearest(measured_);
  return true;
}

// The pivots nearest on the router's axes, a few times as many as the
// seeds, measured; the nearest of those are the seeds. Each query is
// projected on its own, so its seeds do not depend on the queries it came
// with.
void PivotSeeds::nearest_routed(const float* query) {
  const PivotRouter& router = block_.router;
  const std::uint64_t count = block_.plan.count, m = router.m;
  project_on_axes(router.axes, m, block_.d, query, 1, projected_.data());
  sq_l2_each(
      projected_.data(), count, m,
      [&](std::size_t p) { return router.projected.data() + p * m; }, screened_.data());
  double smallest[kMaxRouted];
  std::uint32_t which[kMaxRouted];
  const std::uint64_t wanted = std::min(kMaxRouted, kRoutedPerSeed * block_.plan.seeds);
  const std::uint64_t kept = smallest_of(
      [&](std::uint64_t p) { return double{screened_[p]}; }, count, wanted, smallest, which);
  if (kept < block_.plan.seeds) {  // NaN on the axes: the query holds NaN or infinity
    nearest_exact(query);
    return;
  }
  measured_.clear();
  for (std::uint64_t j = 0; j < kept; ++j) measured_.push_back({which[j], 0.0f});
  measure(query);
  keep_nearest(measured_);
}

void PivotSeeds::nearest_exact(const float* query) {
  measured_.clear();
  for (std::uint64_t p = 0; p < block_.plan.count; ++p) {
    measured_.push_back({static_cast<std::uint32_t>(p), 0.0f});
  }
  measure(query);
  keep_nearest(measured_);
}

void PivotSeeds::measure(const float* query) {
  sq_l2_each(
      query, measured_.size(), block_.d, [&](std::size_t j) { return pivot_row(measured_[j].id); },
      [&](std::size_t j, float dist) { measured_[j].dist = dist; });
}

void PivotSeeds::keep_nearest(std::vector<Candidate>& measured) {
  for (const Candidate& c : measured) {
    if (std::isnan(c.dist)) throw Error(kNanDistance);
  }
  const std::uint64_t seeds = block_.plan.seeds;
  const auto end = measured.begin() + static_cast<std::ptrdiff_t>(seeds);
  if (measured.size() > seeds) {
    std::nth_element(measured.begin(), end, measured.end(), nearer_than);
  }
  std::iter_swap(measured.begin(), std::min_element(measured.begin(), end, nearer_than));
  seeds_.clear();
  for (auto it = measured.begin(); it != end; ++it) seeds_.push_back(block_.ids[it->id]);
}

}  // namespace velnor
