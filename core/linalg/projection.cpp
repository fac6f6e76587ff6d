#include "core/linalg/projection.hpp"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cstring>
#include <limits>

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

// The sample's rows that check a projection's ranking, and what each must
// find: its kRankedNear nearest other sampled rows among its kRankedAmong
// nearest by projected distance, as a leaf's candidates must.
constexpr std::uint64_t kRankProbes = 512;
constexpr std::uint64_t kRankedNear = 10;
constexpr std::uint64_t kRankedAmong = 32;
constexpr std::uint64_t kProbeBlock = 64;  // probes a worker ranks at once

// out (rows x cols) = a (rows x inner, rows lda apart) times the transpose
// of b (cols x inner, rows ldb apart).
void times_transpose(const float* a, std::uint64_t lda, std::uint64_t rows, std::uint64_t inner,
                     const float* b, std::uint64_t ldb, std::uint64_t cols, float* out) {
  scipy_cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
                    static_cast<blasint>(cols), static_cast<blasint>(inner), 1.0f, a,
                    static_cast<blasint>(lda), b, static_cast<blasint>(ldb), 0.0f, out,
                    static_cast<blasint>(cols));
}

// Rows of `width` values (`ld` apart) with their squared norms, of which
// some are probes: each probe's `count` nearest other rows, in no order, by
// |y|^2 - 2 x.y (ties by row). Parallel over fixed blocks of probes, so the
// result does not depend on the number of workers.
struct ProbedRows {
  const float* rows;
  std::uint64_t ld, width, n;
  const std::vector<float>& norms;
  const std::vector<std::uint64_t>& probes;

  void nearest(std::uint64_t count, std::uint32_t* out) const {
    const std::uint64_t blocks = (probes.size() + kProbeBlock - 1) / kProbeBlock;
    struct Buffers {
      std::vector<float> block, products;
      std::vector<std::pair<float, std::uint32_t>> scored;
    };
    parallel_for(blocks, [] { return Buffers(); }, [&](Buffers& b, std::size_t block) {
      const std::uint64_t first = block * kProbeBlock;
      const std::uint64_t m = std::min(kProbeBlock, probes.size() - first);
      b.block.resize(m * width);
      for (std::uint64_t t = 0; t < m; ++t)
        std::copy_n(rows + probes[first + t] * ld, width, b.block.data() + t * width);
      b.products.resize(m * n);
      times_transpose(b.block.data(), width, m, width, rows, ld, n, b.products.data());
      const auto cut = [&] {  // the count nearest held, first
        std::nth_element(b.scored.begin(), b.scored.begin() + static_cast<std::ptrdiff_t>(count - 1),
                         b.scored.end());
        b.scored.resize(count);
      };
      for (std::uint64_t t = 0; t < m; ++t) {
        // Rows at or past the bar (the farthest of a count already held)
        // cannot be among the nearest.
        b.scored.clear();
        float bar = std::numeric_limits<float>::infinity();
        for (std::uint64_t i = 0; i < n; ++i) {
          const float score = norms[i] - 2.0f * b.products[t * n + i];
          if (!(score < bar) || i == probes[first + t]) continue;
          b.scored.emplace_back(score, static_cast<std::uint32_t>(i));
          if (b.scored.size() < 4 * count) continue;
          cut();
          bar = std::max_element(b.scored.begin(), b.scored.end())->first;
        }
        if (b.scored.size() > count) cut();
        for (std::uint64_t r = 0; r < count; ++r) out[(first + t) * count + r] = b.scored[r].second;
      }
    });
  }
};

// The sample's rows, their coordinates on the spectrum's leading axes (as
// many as a projection may have, placed as the checks need them), and each
// probe's nearest other rows: what the rankings of projections are checked
// against.
class RankCheck {
 public:
  RankCheck(const float* data, std::uint64_t n, std::uint64_t d, std::uint64_t sample_rows,
            const Spectrum& s, std::uint64_t most_axes)
      : most_(most_axes) {
    const std::uint64_t step = std::max<std::uint64_t>(1, n / std::max<std::uint64_t>(sample_rows, 2));
    rows_ = (n + step - 1) / step;
    for (std::uint64_t t = 0; t < std::min(kRankProbes, rows_); ++t)
      probes_.push_back(t * rows_ / std::min(kRankProbes, rows_));
    std::vector<float> centred(rows_ * d), norms(rows_, 0.0f);
    for (std::uint64_t i = 0; i < rows_; ++i)
      for (std::uint64_t k = 0; k < d; ++k) {
        centred[i * d + k] = static_cast<float>(data[i * step * d + k] - s.mean[k]);
        norms[i] += centred[i * d + k] * centred[i * d + k];
      }
    ranked_ = std::min(kRankedNear, rows_ - 1);
    near_.resize(probes_.size() * ranked_);
    ProbedRows{centred.data(), d, d, rows_, norms, probes_}.nearest(ranked_, near_.data());
    centred_ = std::move(centred);
    coords_.resize(rows_ * most_);
  }

  // Whether, on the p leading axes, at least `share` of the probes' nearest
  // rows rank among their kRankedAmong nearest.
  bool ranks(const Spectrum& s, std::uint64_t p, double share) {
    place_on_axes(s, p);
    std::vector<float> norms(rows_, 0.0f);
    for (std::uint64_t i = 0; i < rows_; ++i)
      for (std::uint64_t j = 0; j < p; ++j) norms[i] += coords_[i * most_ + j] * coords_[i * most_ + j];
    const std::uint64_t among = std::min(kRankedAmong, rows_ - 1);
    std::vector<std::uint32_t> top(probes_.size() * among);
    ProbedRows{coords_.data(), most_, p, rows_, norms, probes_}.nearest(among, top.data());
    std::uint64_t found = 0;
    for (std::uint64_t t = 0; t < probes_.size(); ++t)
      for (std::uint64_t r = 0; r < ranked_; ++r)
        found += static_cast<std::uint64_t>(std::count(top.begin() + static_cast<std::ptrdiff_t>(t * among),
                                                       top.begin() + static_cast<std::ptrdiff_t>((t + 1) * among),
                                                       near_[t * ranked_ + r]));
    return static_cast<double>(found) >= share * static_cast<double>(probes_.size() * ranked_);
  }

 private:
  // The rows' coordinates on the p leading axes, those not placed yet.
  void place_on_axes(const Spectrum& s, std::uint64_t p) {
    if (p <= placed_) return;
    const std::uint64_t d = s.mean.size(), count = p - placed_;
    std::vector<float> axes(count * d), coords(rows_ * count);  // axes as rows
    for (std::uint64_t j = 0; j < count; ++j)
      for (std::uint64_t k = 0; k < d; ++k)
        axes[j * d + k] = s.vectors[k * d + (d - 1 - (placed_ + j))];
    times_transpose(centred_.data(), d, rows_, d, axes.data(), d, count, coords.data());
    for (std::uint64_t i = 0; i < rows_; ++i)
      std::copy_n(coords.data() + i * count, count, coords_.data() + i * most_ + placed_);
    placed_ = p;
  }

  std::uint64_t most_, rows_ = 0, ranked_ = 0, placed_ = 0;
  std::vector<std::uint64_t> probes_;  // sampled rows
  std::vector<std::uint32_t> near_;    // per probe: its ranked_ nearest rows
  std::vector<float> centred_;         // rows_ x d: the sample less its mean
  std::vector<float> coords_;          // rows_ x most_: on the axes placed so far
};

// The fewest leading axes (a multiple of 8, at most max_share of d) that
// rank as RankCheck asks for `share` of the probes' nearest rows, or the
// identity. The share rises with the axes, near enough: the search doubles
// the axes from 8 until they rank, then halves the gap to the last that did
// not.
Projection by_ranking(const float* data, std::uint64_t n, std::uint64_t d,
                      std::uint64_t sample_rows, const Spectrum& s, double share,
                      double max_share) {
  Projection identity;
  identity.d = identity.p = d;
  const std::uint64_t most = static_cast<std::uint64_t>(max_share * static_cast<double>(d)) / 8;
  if (most == 0) return identity;
  use_single_threaded_blas();
  RankCheck check(data, n, d, sample_rows, s, most * 8);
  std::uint64_t below = 0, at = 1;  // in eights: `below` does not rank (or is 0)
  while (!check.ranks(s, at * 8, share)) {
    if (at == most) return identity;
    below = at;
    at = std::min(2 * at, most);
  }
  while (at - below > 1) {
    const std::uint64_t mid = (below + at) / 2;
    (check.ranks(s, mid * 8, share) ? at : below) = mid;
  }
  return leading(s, d, at * 8);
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
                                          double share, double max_share, std::uint64_t q,
                                          std::uint64_t sample_rows, KeptShare kept) {
  ProjectionPair result;
  result.principal.d = result.principal.p = d;
  result.leading.d = result.leading.p = d;
  if (n < 2 || d < kMinProjectedDim) return result;
  Spectrum s;
  if (!spectrum_of(data, n, d, sample_rows, s)) return result;
  if (kept == KeptShare::kVariance) result.principal = by_variance(s, d, share, max_share);
  if (kept == KeptShare::kNeighbourRanks)
    result.principal = by_ranking(data, n, d, sample_rows, s, share, max_share);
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
        times_transpose(centred.data(), d, rows, d, projection.axes.data(), d, p,
                        out.data() + begin * p);
      });
  return out;
}

}  // namespace velnor::knn
