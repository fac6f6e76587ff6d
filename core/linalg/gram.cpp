/*
 * Copies a block's rows side by side and computes the upper triangle of their Gram matrix with one
 * BLAS rank-k update on a single thread.
 */
#include "core/linalg/gram.hpp"

#include <cblas.h>

#include <algorithm>

#include "core/base/error.hpp"
#include "core/kernels/copy_rows.hpp"
#include "core/linalg/blas.hpp"

namespace velnor {

void gram_upper(const float* rows, std::uint64_t dim, std::span<const std::uint32_t> ids,
                std::uint64_t ld, std::vector<float>& gathered, float* gram) {
  const std::uint64_t s = ids.size();
  VELNOR_ASSERT(ld >= s, "Gram rows shorter than the block");
  // An empty block leaves gram untouched.
  if (s == 0) return;
  if (dim == 0) {
    std::fill_n(gram, s * ld, 0.0f);
    return;
  }
  gathered.resize(s * dim);
  copy_rows(rows, dim, ids, gathered.data());
  use_single_threaded_blas();
  const auto di = static_cast<blasint>(dim);
  // Beta 0 overwrites the upper triangle, so gram need not be cleared first; ld spaces its output
  // rows.
  scipy_cblas_ssyrk(CblasRowMajor, CblasUpper, CblasNoTrans, static_cast<blasint>(s), di, 1.0f,
                    gathered.data(), di, 0.0f, gram, static_cast<blasint>(ld));
}

}  // namespace velnor
