#pragma once
// The common shape of the reduced-precision row stores: rows encoded once
// into a block of codes, row i starting `stride` codes after row i - 1, and
// kernels that measure a query (float32 values, or another row of the block)
// against several rows at once, each row's sum a chain of its own, so a
// row's result never depends on the rows measured beside it.
//
// The stores keep their own encodings and summation orders, each for the
// stage that reads it:
//   * rounded_rows: bfloat16, dense n x d (the index file holds them as they
//     are); squared distances from a float32 query, to rank a graph walk;
//   * half_rows: half precision scaled by a power of two a row, with each
//     row's rounding error kept; dot products whose error the pivot screen
//     bounds;
//   * rounded_join_rows: 8-bit steps of a row's own scale around the mean
//     row, rows padded to whole 64-byte vectors; squared distances between
//     two rows by 8-bit dot products, for the local joins;
//   * sq8: 8-bit steps of per-dimension bounds; the HNSW backend's weighted
//     distance between two rows, in its fixed lane order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/base/memory.hpp"

namespace velnor {

// A block of encoded rows, borrowed.
template <class Code>
struct EncodedRows {
  const Code* codes = nullptr;
  std::uint64_t stride = 0;  // codes from the start of one row to the next

  const Code* row(std::uint64_t i) const { return codes + i * stride; }
};

// A block of encoded rows, owned: `stride` codes a row, the block starting
// on a cache line (so rows padded to whole lines never straddle one). Rows
// added by a resize are left for the encoder to fill.
template <class Code>
struct EncodedBlock {
  CacheLineVector<Code> codes;
  std::uint64_t stride = 0;

  EncodedBlock() = default;
  EncodedBlock(std::uint64_t count, std::uint64_t stride) : codes(count * stride), stride(stride) {}

  Code* row(std::uint64_t i) { return codes.data() + i * stride; }
  const Code* row(std::uint64_t i) const { return codes.data() + i * stride; }
  EncodedRows<Code> view() const { return {codes.data(), stride}; }
};

// Hands rows ids[0..count) of `rows` to `four` four at a time:
// four(j, group) for j = 0, 4, 8, ..., where group holds the rows of
// ids[j..j + 4), the last group padded with repeats of its last row (whose
// results the caller drops).
template <class Code, class Four>
inline void in_fours(const EncodedRows<Code>& rows, const std::uint32_t* ids, std::size_t count,
                     Four&& four) {
  for (std::size_t j = 0; j < count; j += 4) {
    const Code* group[4];
    for (std::size_t t = 0; t < 4; ++t) group[t] = rows.row(ids[std::min(j + t, count - 1)]);
    four(j, group);
  }
}

// One variant of a kernel and whether the instruction-set level in use
// (core/base/cpu.hpp) has the instructions it needs.
template <class Kernel>
struct KernelVariant {
  bool runs;
  Kernel kernel;
};

// The first variant the level in use runs (list them widest first), else
// `fallback`.
template <class Kernel>
Kernel widest_kernel(std::initializer_list<KernelVariant<Kernel>> variants, Kernel fallback) {
  for (const KernelVariant<Kernel>& v : variants)
    if (v.runs) return v.kernel;
  return fallback;
}

}  // namespace velnor
