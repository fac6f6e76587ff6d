#include "core/base/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/base/parallel.hpp"

namespace velnor {

float squared_norm(const float* row, std::uint64_t d) {
  float s = 0.0f;
  for (std::uint64_t k = 0; k < d; ++k) s = s + row[k] * row[k];
  return s;
}

namespace {

// Rows per parallel task of the row-wise passes below.
constexpr std::uint64_t kRowBlock = 512;

// Runs row_block(first, count) over consecutive blocks of the n rows, in
// parallel.
template <class RowBlock>
void for_row_blocks(std::uint64_t n, RowBlock&& row_block) {
  parallel_for((n + kRowBlock - 1) / kRowBlock, [&](std::size_t b) {
    const std::uint64_t first = b * kRowBlock;
    row_block(first, std::min(kRowBlock, n - first));
  });
}

void check_length(std::span<const float> data, std::uint64_t n, std::uint64_t d) {
  const bool overflow = d != 0 && n > UINT64_MAX / d;
  VELNOR_ASSERT(!overflow && data.size() == n * d, "data length must equal n*d");
}

}  // namespace

std::vector<float> squared_norms(const float* rows, std::uint64_t n, std::uint64_t d) {
  std::vector<float> out(n);
  for_row_blocks(n, [&](std::uint64_t first, std::uint64_t count) {
    std::uint64_t i = first;
    // Four rows at once: each sum runs in squared_norm's order, and the four
    // chains of additions overlap instead of waiting on one another.
    for (; i + 4 <= first + count; i += 4) {
      const float* r = rows + i * d;
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      for (std::uint64_t k = 0; k < d; ++k) {
        s0 = s0 + r[k] * r[k];
        s1 = s1 + r[d + k] * r[d + k];
        s2 = s2 + r[2 * d + k] * r[2 * d + k];
        s3 = s3 + r[3 * d + k] * r[3 * d + k];
      }
      out[i] = s0;
      out[i + 1] = s1;
      out[i + 2] = s2;
      out[i + 3] = s3;
    }
    for (; i < first + count; ++i) out[i] = squared_norm(rows + i * d, d);
  });
  return out;
}

namespace {

// Below this a squared norm may have lost its precision to underflow.
constexpr float kSmallestExactNorm = 1e-30f;

// The row divided by its largest magnitude first, so that neither the
// squares of huge values overflow nor those of tiny ones underflow.
void write_unit_row_rescaled(const float* row, float* out, std::uint64_t d) {
  float largest = 0.0f;
  for (std::uint64_t k = 0; k < d; ++k) largest = std::max(largest, std::fabs(row[k]));
  if (!(largest > 0.0f) || !std::isfinite(largest)) {  // zero, or not a number: as it is
    if (out != row) std::copy(row, row + d, out);
    return;
  }
  double sum = 0.0;
  for (std::uint64_t k = 0; k < d; ++k) sum += std::pow(double{row[k]} / largest, 2);
  const double inv = 1.0 / (largest * std::sqrt(sum));
  for (std::uint64_t k = 0; k < d; ++k) out[k] = static_cast<float>(row[k] * inv);
}

// Writes each of the n rows of d values at `from`, scaled to unit length, to
// `to` (which may be `from`); all-zero rows are written as they are.
void write_unit_rows(const float* from, float* to, std::uint64_t n, std::uint64_t d) {
  const std::vector<float> norms = squared_norms(from, n, d);
  for_row_blocks(n, [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t i = first; i < first + count; ++i) {
      const float* row = from + i * d;
      float* out = to + i * d;
      if (norms[i] >= kSmallestExactNorm && std::isfinite(norms[i])) {
        const float inv = 1.0f / std::sqrt(norms[i]);
        for (std::uint64_t k = 0; k < d; ++k) out[k] = row[k] * inv;
      } else {
        write_unit_row_rescaled(row, out, d);
      }
    }
  });
}

}  // namespace

void scale_to_unit_length(std::span<float> rows, std::uint64_t n, std::uint64_t d) {
  check_length(rows, n, d);
  write_unit_rows(rows.data(), rows.data(), n, d);
}

Dataset::Dataset(std::span<const float> data, std::uint64_t n, std::uint64_t d, Metric metric)
    : data_(data.data()), n_(n), d_(d), metric_(metric) {
  check_length(data, n, d);
  if (metric == Metric::Cosine) {
    // Written by the workers, which first touch its pages as they go.
    owned_.resize(n * d);
    write_unit_rows(data.data(), owned_.data(), n, d);
    data_ = owned_.data();
  }
  compute_norms();
}

Dataset::Dataset(std::span<const float> stored, std::uint64_t n, std::uint64_t d, Metric metric,
                 StoredForm)
    : data_(stored.data()), n_(n), d_(d), metric_(metric) {
  check_length(stored, n, d);
  compute_norms();
}

Dataset::Dataset(std::span<const float> stored, std::uint64_t n, std::uint64_t d, Metric metric,
                 StoredForm, std::vector<float> norms)
    : data_(stored.data()), n_(n), d_(d), metric_(metric), norms_(std::move(norms)) {
  check_length(stored, n, d);
  VELNOR_ASSERT(norms_.size() == (n * d == 0 ? 0 : n), "one squared norm per row");
}

void Dataset::compute_norms() {
  if (n_ * d_ == 0) return;
  norms_ = squared_norms(data_, n_, d_);
}

void Dataset::require_finite_norms() const {
  for (const float norm : norms_) {
    if (!std::isfinite(norm)) {
      throw InvalidArgument(
          "input holds NaN or infinity (or a row whose squared norm overflows float32)");
    }
  }
}

}  // namespace velnor
