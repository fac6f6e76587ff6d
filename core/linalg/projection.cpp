#include "core/linalg/projection.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cstring>

#include "core/linalg/blas.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace velnor::knn {

namespace {

// Below this many dimensions a projection saves too little to pay for itself.
constexpr std::uint64_t kMinProjectedDim = 96;
// Rows projected per GEMM.
constexpr std::uint64_t kProjectBlock = 256;

}  // namespace

Projection principal_axes(const Dataset& dataset, double variance, double max_share,
                          std::uint64_t sample_rows) {
  return principal_axes(dataset.data(), dataset.n(), dataset.d(), variance, max_share,
                        sample_rows);
}

namespace {

// The eigen decomposition of the covariance of an evenly spaced sample of at
// most `sample_rows` rows, centred on its mean; false when it fails.
struct Spectrum {
  std::vector<double> mean;
  std::vector<float> values;   // ascending
  std::vector<float> vectors;  // d x d, row-major: eigenvector j is column j
  double total = 0.0;          // sum of the positive eigenvalues
};

bool spectrum_of(const float* data, std::uint64_t n, std::uint64_t d, std::uint64_t sample_rows,
                 Spectrum& out) {
  const std::uint64_t step = std::max<std::uint64_t>(1, n / std::max<std::uint64_t>(sample_rows, 2));
  const std::uint64_t rows = (n + step - 1) / step;
  out.mean.assign(d, 0.0);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const float* row = data + i * step * d;
    for (std::uint64_t k = 0; k < d; ++k) out.mean[k] += row[k];
  }
  for (double& m : out.mean) m /= static_cast<double>(rows);
  std::vector<float> centred(rows * d);
  for (std::uint64_t i = 0; i < rows; ++i) {
    const float* row = data + i * step * d;
    for (std::uint64_t k = 0; k < d; ++k)
      centred[i * d + k] = static_cast<float>(row[k] - out.mean[k]);
  }

  // Covariance (up to a factor) and its eigenvectors, ascending by eigenvalue.
  use_single_threaded_blas();
  const auto di = static_cast<blasint>(d);
  std::vector<float> cov(d * d, 0.0f);
  scipy_cblas_ssyrk(CblasRowMajor, CblasUpper, CblasTrans, di, static_cast<blasint>(rows), 1.0f,
                    centred.data(), di, 0.0f, cov.data(), di);
  std::vector<float>().swap(centred);
  out.values.resize(d);
  out.vectors.resize(d * d);
  std::vector<lapack_int> support(2 * d);
  lapack_int found = 0;
  const lapack_int info = scipy_LAPACKE_ssyevr(
      LAPACK_ROW_MAJOR, 'V', 'A', 'U', di, cov.data(), di, 0.0f, 0.0f, 0, 0, 0.0f, &found,
      out.values.data(), out.vectors.data(), di, support.data());
  if (info != 0 || found != static_cast<lapack_int>(d)) return false;
  out.total = 0.0;
  for (const float v : out.values) out.total += std::max(0.0f, v);
  return out.total > 0.0;
}

// The p leading axes of a spectrum.
Projection leading(const Spectrum& s, std::uint64_t d, std::uint64_t p) {
  Projection result;
  result.d = d;
  double kept = 0.0;
  for (std::uint64_t j = 0; j < p; ++j) kept += std::max(0.0f, s.values[d - 1 - j]);
  result.p = p;
  result.retained = kept / s.total;
  result.mean.assign(s.mean.begin(), s.mean.end());
  // Row-major eigenvectors are columns: axis j is column d - 1 - j.
  result.axes.resize(p * d);
  for (std::uint64_t j = 0; j < p; ++j)
    for (std::uint64_t k = 0; k < d; ++k) result.axes[j * d + k] = s.vectors[k * d + (d - 1 - j)];
  return result;
}

// The fewest leading axes (a multiple of 8) that keep `variance` of the
// spectrum, or the identity when they would be more than max_share of d.
Projection by_variance(const Spectrum& s, std::uint64_t d, double variance, double max_share) {
  std::uint64_t p = 0;
  double kept = 0.0;
  while (p < d && kept < variance * s.total) kept += std::max(0.0f, s.values[d - 1 - p++]);
  p = std::min(d, (p + 7) / 8 * 8);
  if (static_cast<double>(p) > max_share * static_cast<double>(d)) {
    Projection identity;
    identity.d = identity.p = d;
    return identity;
  }
  return leading(s, d, p);
}

}  // namespace

Projection principal_axes(const float* data, std::uint64_t n, std::uint64_t d, double variance,
                          double max_share, std::uint64_t sample_rows) {
  return principal_and_leading_axes(data, n, d, variance, max_share, 0, sample_rows).principal;
}

ProjectionPair principal_and_leading_axes(const float* data, std::uint64_t n, std::uint64_t d,
                                          double variance, double max_share, std::uint64_t q,
                                          std::uint64_t sample_rows) {
  ProjectionPair result;
  result.principal.d = result.principal.p = d;
  result.leading.d = result.leading.p = d;
  if (n < 2 || d < kMinProjectedDim) return result;
  Spectrum s;
  if (!spectrum_of(data, n, d, sample_rows, s)) return result;
  result.principal = by_variance(s, d, variance, max_share);
  if (q > 0 && q < result.principal.p) result.leading = leading(s, d, q);
  return result;
}

Projection leading_axes(const float* data, std::uint64_t n, std::uint64_t d, std::uint64_t p,
                        std::uint64_t sample_rows) {
  Projection result;
  result.d = d;
  result.p = d;
  if (n < 2 || p == 0 || p >= d) return result;
  Spectrum s;
  if (!spectrum_of(data, n, d, sample_rows, s)) return result;
  return leading(s, d, p);
}

std::vector<float> project(const Dataset& dataset, const Projection& projection) {
  const std::uint64_t n = dataset.n(), d = dataset.d(), p = projection.p;
  VELNOR_ASSERT(!projection.identity() && projection.d == d, "projection does not fit the dataset");
  std::vector<float> out(n * p);
  use_single_threaded_blas();
  const std::uint64_t blocks = (n + kProjectBlock - 1) / kProjectBlock;
  parallel_for(
      blocks, [&] { return std::vector<float>(kProjectBlock * d); },
      [&](std::vector<float>& centred, std::size_t b) {
        const std::uint64_t begin = b * kProjectBlock, rows = std::min(kProjectBlock, n - begin);
        for (std::uint64_t i = 0; i < rows; ++i) {
          const float* row = dataset.row(begin + i);
          for (std::uint64_t k = 0; k < d; ++k) centred[i * d + k] = row[k] - projection.mean[k];
        }
        scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
                          static_cast<blasint>(p), static_cast<blasint>(d), 1.0f, centred.data(),
                          static_cast<blasint>(d), projection.axes.data(), static_cast<blasint>(d),
                          0.0f, out.data() + begin * p, static_cast<blasint>(p));
      });
  return out;
}

}  // namespace velnor::knn
