#include "core/knn/leaf_neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/linalg/gram.hpp"
#include "core/base/cpu.hpp"
#include "core/base/error.hpp"
#include "core/base/parallel.hpp"
#include "core/base/prefetch.hpp"
#include "core/kernels/row_sums.hpp"
#include "core/kernels/simd.hpp"

namespace velnor::knn {

namespace {

constexpr std::uint64_t kBarSamples = 64;

// The members' picks during one leaf's pass over its Gram triangle. Each
// member keeps the leaf-mates below its bar; when its slots fill up they are
// cut to the k nearest and the bar drops to the k-th of those.
class Picks {
 public:
  Picks(LeafBuffers& buf, std::uint64_t s, std::uint64_t k)
      : buf_(buf), k_(k), room_(4 * k + 16) {
    buf.held.assign(s, 0);
    buf.picks.resize(s * room_);
  }

  float* bars() { return buf_.bars.data(); }
  std::uint64_t room() const { return room_; }

  // Inlined into the scans; the rare cut is not.
  __attribute__((always_inline)) void add(std::uint64_t member, std::uint32_t mate, float dist) {
    Candidate* slots = buf_.picks.data() + member * room_;
    std::uint32_t& held = buf_.held[member];
    slots[held++] = Candidate{mate, dist};
    if (held == room_) [[unlikely]] cut(member, slots);
  }

  // Keeps the member's k nearest picks; its bar drops to the k-th of them.
  __attribute__((noinline)) void cut(std::uint64_t member, Candidate* slots) {
    std::nth_element(slots, slots + (k_ - 1), slots + room_, nearer_than);
    buf_.held[member] = static_cast<std::uint32_t>(k_);
    buf_.bars[member] = slots[k_ - 1].dist;
    for (std::uint64_t t = 0; t + 1 < k_; ++t)
      buf_.bars[member] = std::max(buf_.bars[member], slots[t].dist);
  }

  std::uint64_t held(std::uint64_t member) const { return buf_.held[member]; }
  std::span<const Candidate> all(std::uint64_t member) const {
    return {buf_.picks.data() + member * room_, buf_.held[member]};
  }

 private:
  LeafBuffers& buf_;
  std::uint64_t k_;
  std::uint64_t room_;
};

// The Gram matrix's rows are `ld` apart.
inline float pair_dist(const float* q, const float* gram, std::uint64_t ld, std::uint64_t i,
                       std::uint64_t j) {
  const std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
  return gram_sq_dist(q[i], q[j], gram[lo * ld + hi]);
}

// Row i's pass over its part of the upper triangle, from column j on: each
// pair goes to either side whose bar it beats.
void scan_row_plain(const float* q, const float* g, std::uint64_t s, std::uint64_t i,
                    std::uint64_t j, Picks& picks) {
  float* bars = picks.bars();
  for (; j < s; ++j) {
    const float dist = gram_sq_dist(q[i], q[j], g[j]);
    if (dist < bars[i]) picks.add(i, static_cast<std::uint32_t>(j), dist);
    if (dist < bars[j]) picks.add(j, static_cast<std::uint32_t>(i), dist);
  }
}

// The lanes of a vector step starting at column j that beat a bar when the
// step began. Bars only fall, so each lane is checked again, in column order,
// against the bars as they are now: the picks are those of the plain scan.
inline void offer_lanes(std::uint64_t mask, const float* lane, std::uint64_t i, std::uint64_t j,
                        Picks& picks) {
  float* bars = picks.bars();
  while (mask != 0) {
    const unsigned t = static_cast<unsigned>(__builtin_ctzll(mask));
    mask &= mask - 1;
    const std::uint64_t jj = j + t;
    if (lane[t] < bars[i]) picks.add(i, static_cast<std::uint32_t>(jj), lane[t]);
    if (lane[t] < bars[jj]) picks.add(jj, static_cast<std::uint32_t>(i), lane[t]);
  }
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) void scan_row_avx2(const float* q, const float* g, std::uint64_t s,
                                                   std::uint64_t i, Picks& picks) {
  const float* bars = picks.bars();
  const __m256 qi = _mm256_set1_ps(q[i]);
  const __m256 zero = _mm256_setzero_ps();
  std::uint64_t j = i + 1;
  for (; j + 8 <= s; j += 8) {
    const __m256 gj = _mm256_loadu_ps(g + j);
    const __m256 v = _mm256_sub_ps(_mm256_add_ps(qi, _mm256_loadu_ps(q + j)), _mm256_add_ps(gj, gj));
    const __m256 dist = _mm256_max_ps(v, zero);
    const __m256 below_i = _mm256_cmp_ps(dist, _mm256_set1_ps(bars[i]), _CMP_LT_OQ);
    const __m256 below_j = _mm256_cmp_ps(dist, _mm256_loadu_ps(bars + j), _CMP_LT_OQ);
    const auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(below_i, below_j)));
    if (mask == 0) continue;
    alignas(32) float lane[8];
    _mm256_store_ps(lane, dist);
    offer_lanes(mask, lane, i, j, picks);
  }
  scan_row_plain(q, g, s, i, j, picks);
}

__attribute__((target("avx512f"))) void scan_row_avx512(const float* q, const float* g,
                                                       std::uint64_t s, std::uint64_t i,
                                                       Picks& picks) {
  const float* bars = picks.bars();
  const __m512 qi = _mm512_set1_ps(q[i]);
  const __m512 zero = _mm512_setzero_ps();
  std::uint64_t j = i + 1;
  for (; j + 16 <= s; j += 16) {
    const __m512 gj = _mm512_loadu_ps(g + j);
    const __m512 v = _mm512_sub_ps(_mm512_add_ps(qi, _mm512_loadu_ps(q + j)), _mm512_add_ps(gj, gj));
    const __m512 dist = _mm512_max_ps(v, zero);
    const __mmask16 mask =
        _mm512_cmp_ps_mask(dist, _mm512_set1_ps(bars[i]), _CMP_LT_OQ) |
        _mm512_cmp_ps_mask(dist, _mm512_loadu_ps(bars + j), _CMP_LT_OQ);
    if (mask == 0) continue;
    alignas(64) float lane[16];
    _mm512_store_ps(lane, dist);
    offer_lanes(mask, lane, i, j, picks);
  }
  scan_row_plain(q, g, s, i, j, picks);
}

#endif  // __x86_64__

// Row i's pass over its part of the upper triangle, by the widest scan the
// processor runs: each picks what the plain one does.
void scan_row(const float* q, const float* g, std::uint64_t s, std::uint64_t i, Picks& picks) {
#if defined(__x86_64__)
  if (cpu_has_avx512()) return scan_row_avx512(q, g, s, i, picks);
  if (cpu_has_avx2()) return scan_row_avx2(q, g, s, i, picks);
#endif
  scan_row_plain(q, g, s, i, i + 1, picks);
}

// The rank-th smallest (from 0) of the kBarSamples values: the few smallest
// are kept in order as the values go by (rank is small next to the count).
float order_statistic(const float* values, std::uint64_t rank) {
  float smallest[kBarSamples];
  std::uint64_t held = 0;
  for (std::uint64_t t = 0; t < kBarSamples; ++t) {
    const float v = values[t];
    if (held > rank && !(v < smallest[rank])) continue;
    std::uint64_t at = held > rank ? rank : held++;
    while (at > 0 && v < smallest[at - 1]) {
      smallest[at] = smallest[at - 1];
      --at;
    }
    smallest[at] = v;
  }
  return smallest[rank];
}

// A first bar for each member. One whose list is full already needs no mate
// beyond the list's bar (ties at the bar may still enter, by id). The others
// get a guess from an even sample of their leaf-mates, about twice k of which
// should fall below it; with small leaves every mate is kept.
void first_bars(const float* q, const float* gram, std::uint64_t s, std::uint64_t ld,
                std::uint64_t k, std::uint64_t room, const NeighborLists& lists,
                std::span<const std::uint32_t> leaf, LeafBuffers& buf) {
  const float open = std::numeric_limits<float>::infinity();
  buf.bars.resize(s);
  buf.guessed.resize(s);
  const std::uint64_t rank =
      std::min<std::uint64_t>(kBarSamples - 1, (2 * (k + 1) * kBarSamples) / s + 2);
  float sample[kBarSamples];
  for (std::uint64_t i = 0; i < s; ++i) {
    const float list_bar = lists.bar(leaf[i]);
    buf.guessed[i] = list_bar == open;
    if (!buf.guessed[i] || s <= room) {
      buf.bars[i] = std::nextafter(list_bar, open);
      continue;
    }
    for (std::uint64_t t = 0; t < kBarSamples; ++t) {
      const std::uint64_t j = (t * s) / kBarSamples + (i % std::max<std::uint64_t>(s / kBarSamples, 1));
      sample[t] = j == i ? open : pair_dist(q, gram, ld, i, j);
    }
    buf.bars[i] = order_statistic(sample, rank);
  }
}

// sum += the rows of the set at `rows_read`, component by component in that
// order (as add_row sums them; on x86 sixteen components at a time, where the
// tile unit that calls for it implies AVX-512). The rows are scattered: each
// is requested a few rows ahead.
#if defined(__x86_64__)
__attribute__((target("avx512f")))
#endif
void sum_leaf_rows(const RowSet& set, std::span<const std::uint32_t> rows_read, float* sum) {
  const std::uint64_t dim = set.dim;
  std::uint64_t whole = 0;
  for (std::size_t i = 0; i < rows_read.size(); ++i) {
    prefetch_row_ahead(set.rows, dim, rows_read.data(), i, rows_read.size());
    const float* row = set.rows + std::uint64_t{rows_read[i]} * dim;
#if defined(__x86_64__)
    whole = dim / 16 * 16;
    for (std::uint64_t k = 0; k < whole; k += 16)
      _mm512_storeu_ps(sum + k, _mm512_add_ps(_mm512_loadu_ps(sum + k), _mm512_loadu_ps(row + k)));
#endif
    add_row(sum + whole, row + whole, dim - whole);
  }
}

// The upper triangle of the Gram matrix of the leaf's rows (the set's rows at
// `rows_read`) minus their mean, rounded to bfloat16, and the norms of those
// rounded rows (its diagonal), in rows `ld` apart. Centring keeps the
// rounding small next to the distances between the rows.
void rounded_gram(const RowSet& set, std::span<const std::uint32_t> rows_read, std::uint64_t ld,
                  LeafBuffers& buf) {
  const std::uint64_t s = rows_read.size(), dim = set.dim;
  buf.centre.assign(dim, 0.0f);
  sum_leaf_rows(set, rows_read, buf.centre.data());
  divide_by_count(buf.centre.data(), dim, s);
  pack_tile_rows(set.rows, dim, rows_read, s, buf.centre.data(), TileSide::kBoth, buf.tiles);
  tile_products(buf.tiles, buf.tiles, buf.gram.data(), ld, true, TileOutput::kPadded);
  for (std::uint64_t i = 0; i < s; ++i) buf.norms[i] = buf.gram[i * ld + i];
}

}  // namespace

void offer_leaf_neighbors(const RowSet& set, std::span<const std::uint32_t> leaf, std::uint64_t k,
                          LeafProduct product, NeighborLists& lists, LeafBuffers& buf) {
  const std::uint64_t s = leaf.size(), dim = set.dim;
  if (s < 2 || k == 0) return;
  k = std::min(k, s - 1);
  buf.norms.resize(s);
  // Rows of whole tiles, each starting on a cache line.
  const std::uint64_t ld = (s + kTilePadding - 1) / kTilePadding * kTilePadding;
  buf.gram.resize(ld * ld);
  std::span<const std::uint32_t> rows_read = leaf;
  if (set.order != nullptr && product != LeafProduct::kBytes) {
    buf.rows_read.resize(s);
    for (std::uint64_t i = 0; i < s; ++i) buf.rows_read[i] = set.order[leaf[i]];
    rows_read = buf.rows_read;
  }
  if (product == LeafProduct::kBytes) {
    VELNOR_ASSERT(set.bytes != nullptr, "8-bit leaf products need the set's 8-bit rows");
    pack_byte_rows(set.bytes->rows(), set.bytes->width(), set.bytes->scales(), leaf,
                   TileSide::kBoth, buf.byte_rows);
    byte_products(buf.byte_rows, buf.byte_rows, buf.gram.data(), ld, true);
    for (std::uint64_t i = 0; i < s; ++i) buf.norms[i] = buf.gram[i * ld + i];
  } else if (product == LeafProduct::kRounded && tile_products_available()) {
    rounded_gram(set, rows_read, ld, buf);
  } else {
    for (std::uint64_t i = 0; i < s; ++i) buf.norms[i] = set.norms[leaf[i]];
    gram_upper(set.rows, dim, rows_read, ld, buf.rows, buf.gram.data());
  }

  const float* q = buf.norms.data();
  const float* gram = buf.gram.data();
  Picks picks(buf, s, k);
  first_bars(q, gram, s, ld, k, picks.room(), lists, leaf, buf);
  for (std::uint64_t i = 0; i < s; ++i) scan_row(q, gram + i * ld, s, i, picks);

  for (std::uint64_t i = 0; i < s; ++i) {
    // Only what can still enter the member's list is ranked and goes through
    // its lock: the k nearest of those are the k nearest picks that could.
    const float bar = lists.bar(leaf[i]);
    buf.chosen.clear();
    if (picks.held(i) < k && buf.guessed[i]) {
      // The guessed bar was too tight for this member: rank all its mates.
      for (std::uint64_t j = 0; j < s; ++j) {
        if (j == i) continue;
        const float dist = pair_dist(q, gram, ld, i, j);
        if (!(dist > bar)) buf.chosen.push_back({static_cast<std::uint32_t>(j), dist});
      }
    } else {
      for (const Candidate& c : picks.all(i))
        if (!(c.dist > bar)) buf.chosen.push_back(c);
    }
    keep_k_nearest(buf.chosen, k);
    for (Candidate& c : buf.chosen) c.id = leaf[c.id];
    lists.offer(leaf[i], buf.chosen);
  }
}

}  // namespace velnor::knn
