#pragma once
// Rules pivots out without reading them: a few principal axes A of the
// pivots (m x d) project every pivot once, and each query once, and
//   |q - x|^2 >= |A q - A x|^2 / |A|^2
// for any q and x, |A| being the largest singular value of A. With the
// roundoff of every step accounted for, a pivot whose projected distance
// exceeds the threshold for a cutoff c is certain to lie farther than c by
// sq_l2, so only the pivots the screen keeps need measuring.
#include <cstdint>
#include <limits>
#include <vector>

namespace velnor {

// out (rows x m) = A q for `rows` query rows of d values, A being m x d
// axes, row-major.
void project_on_axes(const std::vector<float>& axes, std::uint64_t m, std::uint64_t d,
                     const float* queries, std::uint64_t rows, float* out);

struct PivotScreen {
  std::uint64_t m = 0;           // axes; 0 when a screen would not pay
  std::uint64_t d = 0;           // values per row
  std::vector<float> axes;       // m x d, row-major
  std::vector<float> projected;  // count x m: A x of each pivot as the BLAS rounds it
  double gram_bound = 0.0;       // at least |A|^2 (Gershgorin bound on A A^T)
  double error_per_norm = 0.0;   // |fl(A x) - A x| <= error_per_norm * |x|, any summation order
  double longest_norm = 0.0;     // the largest squared norm of a pivot
  double pivot_error = 0.0;      // that bound for the longest pivot

  bool active() const { return m > 0; }

  // The screen of `count` pivot rows of d values with their squared norms:
  // the fewest leading axes (at most kMaxAxes) that keep most of the
  // pivots' variance. Inactive when there are too few pivots or dimensions
  // for it to pay, or when that many axes keep too little.
  static PivotScreen of(const float* rows, const float* norms, std::uint64_t count,
                        std::uint64_t d);

  // A q of `rows` query rows (row-major, d values each) into out (rows x m).
  void project(const float* queries, std::uint64_t rows, float* out) const;

  // The threshold for a query of squared norm `query_norm` and a cutoff
  // (an sq_l2 value): a pivot whose projected distance s (sq_l2 of the m
  // projected values) is excluded by it has sq_l2 > cutoff. Infinite (no
  // pivot excluded) when the cutoff or the query is not finite.
  double threshold(float query_norm, double cutoff) const;

  // Whether projected distance s is excluded by `threshold`.
  bool excludes(float s, double threshold) const {
    return s < std::numeric_limits<float>::infinity() && double{s} * shrink_ > threshold;
  }

  static constexpr std::uint64_t kMaxAxes = 32;

 private:
  double shrink_ = 1.0;  // 1 - the relative roundoff of a projected distance
};

}  // namespace velnor
