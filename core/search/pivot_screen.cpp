#include "core/search/pivot_screen.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "core/linalg/blas.hpp"
#include "core/linalg/projection.hpp"

namespace velnor {

namespace {

// Share of the pivots' variance the axes must keep: the projected distance
// then holds most of a typical distance, enough to rule out most pivots.
constexpr double kKeptVariance = 0.8;

// The screen projects each query once, which costs as much as measuring m
// pivots: it pays only over many more pivots than that.
constexpr std::uint64_t kPivotsPerAxis = 8;

constexpr double kUnit = 0x1p-24;  // unit roundoff of f32

}  // namespace

PivotScreen PivotScreen::of(const float* rows, const float* norms, std::uint64_t count,
                            std::uint64_t d) {
  PivotScreen screen;
  if (count < kPivotsPerAxis * kMaxAxes || d > INT_MAX || count > INT_MAX) return screen;
  const double max_share = static_cast<double>(kMaxAxes) / static_cast<double>(d);
  const knn::Projection found =
      knn::principal_axes(rows, count, d, kKeptVariance, max_share, count);
  if (found.identity()) return screen;

  const std::uint64_t m = found.p;
  screen.m = m;
  screen.d = d;
  screen.axes = found.axes;
  // Gershgorin: |A|^2, the largest eigenvalue of A A^T, is at most its
  // largest absolute row sum. Products of f32 values are exact in double.
  double gram = 0.0, frobenius = 0.0;
  for (std::uint64_t i = 0; i < m; ++i) {
    double row_sum = 0.0;
    for (std::uint64_t j = 0; j < m; ++j) {
      double dot = 0.0;
      for (std::uint64_t k = 0; k < d; ++k) {
        dot += double{screen.axes[i * d + k]} * double{screen.axes[j * d + k]};
      }
      row_sum += std::fabs(dot);
      if (i == j) frobenius += dot;
    }
    gram = std::max(gram, row_sum);
  }
  // Margins far above the double roundoff of these sums.
  screen.gram_bound = gram * (1.0 + 1e-9) + 1e-12;
  // Each coordinate of A x, summed in any order, is within (d + 2) units of
  // roundoff of sum_k |A_jk x_k| <= |A_j| |x|; over the m coordinates that
  // is (d + 2) u |A|_F |x|.
  screen.error_per_norm =
      static_cast<double>(d + 2) * kUnit * std::sqrt(frobenius) * (1.0 + 1e-6);
  for (std::uint64_t p = 0; p < count; ++p) {
    screen.longest_norm = std::max(screen.longest_norm, double{norms[p]});
  }
  screen.pivot_error =
      screen.error_per_norm *
      std::sqrt(screen.longest_norm * (1.0 + 2.0 * static_cast<double>(d + 2) * kUnit));
  // A projected distance sums m squared differences: within (m + 2) units
  // of roundoff of the exact sum of the f32 coordinates' squared differences.
  screen.shrink_ = 1.0 - 2.0 * static_cast<double>(m + 4) * kUnit;
  screen.projected.resize(count * m);
  screen.project(rows, count, screen.projected.data());
  return screen;
}

void project_on_axes(const std::vector<float>& axes, std::uint64_t m, std::uint64_t d,
                     const float* queries, std::uint64_t rows, float* out) {
  if (rows == 0) return;
  use_single_threaded_blas();
  const auto di = static_cast<blasint>(d), mi = static_cast<blasint>(m);
  if (rows == 1) {
    scipy_cblas_sgemv(CblasRowMajor, CblasNoTrans, mi, di, 1.0f, axes.data(), di, queries, 1,
                      0.0f, out, 1);
    return;
  }
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows), mi, di,
                    1.0f, queries, di, axes.data(), di, 0.0f, out, mi);
}

void PivotScreen::project(const float* queries, std::uint64_t rows, float* out) const {
  project_on_axes(axes, m, d, queries, rows, out);
}

double PivotScreen::threshold(float query_norm, double cutoff) const {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (!(cutoff < kInfinity) ||
      !(query_norm < std::numeric_limits<float>::infinity())) {
    return kInfinity;
  }
  // sq_l2 rounds each difference, square and sum: it is at least
  // (1 - gamma) times the exact squared distance, less underflow.
  const double dd = static_cast<double>(d);
  const double gamma = 4.0 * (dd + 4.0) * kUnit;
  const double underflow = (dd + 4.0) * static_cast<double>(std::numeric_limits<float>::min());
  const double exact_cutoff = (cutoff + underflow) / (1.0 - gamma);
  // |x - q| > sqrt(exact_cutoff) when |A q - A x| > |A| sqrt(exact_cutoff),
  // and the rounded projections are within the query's and the pivot's
  // errors of A q and A x.
  const double query_length = std::sqrt(double{query_norm} * (1.0 + 2.0 * (dd + 2.0) * kUnit));
  const double t = std::sqrt(exact_cutoff * gram_bound) + error_per_norm * query_length +
                   pivot_error;
  return t * t * (1.0 + 1e-12);
}

}  // namespace velnor
