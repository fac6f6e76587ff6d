#pragma once
// Principal axes of a row set, so that candidate neighbours can be searched
// for among rows of fewer dimensions. Projected distances only pick
// candidates; every distance a result reports is measured on the rows
// themselves.
#include <cstdint>
#include <vector>

#include "core/base/dataset.hpp"

namespace velnor::knn {

struct Projection {
  std::uint64_t d = 0;      // dimension of the rows
  std::uint64_t p = 0;      // dimension of the projected rows; p == d: rows used as they are
  std::vector<float> mean;  // d values subtracted from a row before it is projected
  std::vector<float> axes;  // p x d, row-major: the leading principal axes, orthonormal
  double retained = 1.0;    // share of the sampled rows' variance that the axes keep

  bool identity() const { return axes.empty(); }
};

// The fewest leading principal axes (a multiple of 8) that keep at least
// `variance` of the variance of an evenly spaced sample of at most
// `sample_rows` rows. When those would be more than `max_share` of d, or d
// is small, the projection is the identity: the rows are used as they are.
Projection principal_axes(const Dataset& dataset, double variance, double max_share,
                          std::uint64_t sample_rows);

// The same over n rows of d values, row-major.
Projection principal_axes(const float* rows, std::uint64_t n, std::uint64_t d, double variance,
                          double max_share, std::uint64_t sample_rows);

// What the principal axes of principal_and_leading_axes keep `share` of.
enum class KeptShare : std::uint8_t {
  kVariance,        // the sample's variance (as principal_axes)
  kNeighbourRanks,  // the sampled rows' 10 nearest sampled rows that rank among
                    // their 32 nearest by projected distance, as a leaf's
                    // candidates must (a few axes may hold most of the variance
                    // and rank near rows poorly: image patches' brightness)
  kNone,            // nothing: the principal projection is the identity
};

// From one spectrum: the fewest leading principal axes (a multiple of 8)
// that keep `share` of what `kept` names (the identity when they would be
// more than `max_share` of d, or d is small), and exactly the q
// leading ones (the identity when q is 0, d is small, or the principal axes
// are q or fewer).
struct ProjectionPair {
  Projection principal;
  Projection leading;
};
ProjectionPair principal_and_leading_axes(const float* rows, std::uint64_t n, std::uint64_t d,
                                          double share, double max_share, std::uint64_t q,
                                          std::uint64_t sample_rows,
                                          KeptShare kept = KeptShare::kVariance);

// Exactly the p leading principal axes of the same sample; the identity when
// p is 0 or at least d, or the decomposition fails.
Projection leading_axes(const float* rows, std::uint64_t n, std::uint64_t d, std::uint64_t p,
                        std::uint64_t sample_rows);

// The dataset's rows centred and projected on the axes: n x p, row-major.
// Parallel over blocks of rows on the current pool.
std::vector<float> project(const Dataset& dataset, const Projection& projection);

}  // namespace velnor::knn
