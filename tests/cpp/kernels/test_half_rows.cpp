/*
 * Tests the half-precision row encoding: rows of very different magnitudes go through
 * HalfRows::of, and each row's codes are decoded by hand with from_half and multiplied by that
 * row's scale. The first test checks that each scale is a power of two and that the stored per-row
 * and largest errors match the measured reconstruction error. The second checks dots() against
 * exact float64 products within an error bound, and checks that dots_of() returns the same floats
 * as dots() however the requested rows are ordered, repeated or batched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/kernels/half_rows.hpp"
#include "tests/cpp/support/uniform_rows.hpp"
#include "tests/cpp/support/cpu_level.hpp"

namespace velnor {
namespace {

// An IEEE half-precision value, decoded by hand.
double from_half(std::uint16_t h) {
  const int sign = (h >> 15) != 0 ? -1 : 1;
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  // Exponent 0 is zero or subnormal: mantissa times 2^-24, so 0x0001 decodes to 2^-24.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  // Exponent 31 is infinity when the mantissa is zero, otherwise NaN.
  if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
  // A normal value is (1 + m/1024) * 2^(e-15), written here as (1024 + m) * 2^(e-25); for 0x3C00,
  // e = 15 and m = 0, giving 1024 * 2^-10 = 1.
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

// Rows of every size the scale must cope with: tiny, ordinary, huge, zero,
// and one whose values span many powers of two.
std::vector<float> rows_of_many_sizes(std::uint64_t d, std::uint64_t* count) {
  std::vector<float> x;
  for (const float size : {1e-20f, 3e-5f, 1.0f, 700.0f, 1e20f}) {
    // x.size() grows by d each pass, so each row gets a different seed.
    const std::vector<float> row = testdata::uniform_rows(1, d, d + x.size(), -size, size);
    x.insert(x.end(), row.begin(), row.end());
  }
  x.insert(x.end(), d, 0.0f);
  // Alternates 1.25 and -1.5 times 2^(k % 30 - 15), so exponents run from -15 to 14.
  for (std::uint64_t k = 0; k < d; ++k) x.push_back(std::ldexp(k % 2 ? -1.5f : 1.25f, static_cast<int>(k % 30) - 15));
  *count = x.size() / d;
  return x;
}

double exact_dot(const float* q, const float* row, std::uint64_t d) {
  double s = 0.0;
  for (std::uint64_t k = 0; k < d; ++k) s += double{q[k]} * double{row[k]};
  return s;
}

TEST(HalfRows, ScaledCodesAndTheNormOfTheirError) {
  VELNOR_SKIP_UNLESS_RUNS(HalfRows::supported(), "half-precision rows");
  for (const std::uint64_t d : {1, 7, 16, 33, 100}) {
    SCOPED_TRACE(d);
    std::uint64_t count = 0;
    const std::vector<float> x = rows_of_many_sizes(d, &count);
    const HalfRows half = HalfRows::of(x.data(), count, d);
    ASSERT_EQ(half.count, count);
    ASSERT_GE(half.codes.stride, d);
    ASSERT_EQ(half.codes.codes.size(), count * half.codes.stride);
    double largest = 0.0;
    for (std::uint64_t p = 0; p < count; ++p) {
      int exponent = 0;
      // frexp gives a fraction of exactly 0.5 only when the scale is a power of two.
      EXPECT_EQ(std::frexp(half.scale[p], &exponent), 0.5f) << "scale of row " << p;
      double error = 0.0, norm = 0.0;
      for (std::uint64_t k = 0; k < d; ++k) {
        const double value = x[p * d + k];
        const double decoded = double{half.scale[p]} * from_half(half.codes.row(p)[k]);
        error += (value - decoded) * (value - decoded);
        norm += value * value;
      }
      error = std::sqrt(error);
      // The stored error may sit at most one part in a million above the measured one, never below
      // it.
      EXPECT_GE(half.error[p], error) << p;
      EXPECT_LE(half.error[p], error * (1.0 + 1e-6)) << p;
      // Half precision keeps 11 significant bits of the scaled values.
      EXPECT_LE(half.error[p], std::sqrt(norm) * 0x1p-11) << p;
      largest = std::max(largest, half.error[p]);
    }
    EXPECT_EQ(half.largest_error, largest);
  }
}

// dots(): within |q| * error of the exact product with the row, plus the
// float32 sum's roundoff; dots_of() gives each row the same bits whichever
// rows come with it, in any order, repeated, in runs of any length.
TEST(HalfRows, DotsWithinTheBoundAndTheSameBitsForAnyRowsAsked) {
  VELNOR_SKIP_UNLESS_RUNS(HalfRows::supported(), "half-precision rows");
  for (const std::uint64_t d : {1, 7, 16, 33, 100}) {
    SCOPED_TRACE(d);
    std::uint64_t count = 0;
    std::vector<float> x = rows_of_many_sizes(d, &count);
    const std::vector<float> more = testdata::uniform_rows(40, d, 9, -2.0f, 2.0f);
    x.insert(x.end(), more.begin(), more.end());
    count += 40;
    const HalfRows half = HalfRows::of(x.data(), count, d);
    const std::vector<float> q = testdata::uniform_rows(1, d, 10, -1.0f, 1.0f);
    double q_norm = 0.0;
    for (const float v : q) q_norm += double{v} * v;
    q_norm = std::sqrt(q_norm);
    std::vector<float> out(count);
    half.dots(q.data(), out.data());
    for (std::uint64_t p = 0; p < count; ++p) {
      double stored = 0.0;
      for (std::uint64_t k = 0; k < d; ++k)
        stored += std::pow(double{half.scale[p]} * from_half(half.codes.row(p)[k]), 2);
      // The first term is the Cauchy–Schwarz bound for the encoding error, the second is float32
      // roundoff of a d-term sum over the stored row, and 1e-38 covers the tiny rows.
      const double bound = q_norm * half.error[p] +
                           static_cast<double>(d + 2) * 0x1p-24 * q_norm * std::sqrt(stored) + 1e-38;
      EXPECT_NEAR(out[p], exact_dot(q.data(), x.data() + p * d, d), bound) << p;
    }
    std::vector<std::uint32_t> asked;
    // Every row in descending order, then every third row, then row 5 twice, so repeats occur.
    for (std::uint64_t p = count; p-- > 0;) asked.push_back(static_cast<std::uint32_t>(p));
    for (std::uint64_t p = 0; p < count; p += 3) asked.push_back(static_cast<std::uint32_t>(p));
    asked.push_back(5);
    asked.push_back(5);
    // Runs of 1, 3, 9 and the whole list; the last batch of each run is shortened by the min
    // below.
    for (const std::uint64_t run : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{9}, asked.size()}) {
      std::vector<float> got(asked.size());
      for (std::uint64_t at = 0; at < asked.size(); at += run) {
        const std::uint64_t len = std::min(run, asked.size() - at);
        half.dots_of(q.data(), asked.data() + at, len, got.data() + at);
      }
      for (std::size_t j = 0; j < asked.size(); ++j)
        ASSERT_EQ(got[j], out[asked[j]]) << "run " << run << " row " << asked[j];
    }
  }
}

}  // namespace
}  // namespace velnor
