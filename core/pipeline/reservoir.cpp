/*
 * Keeps a bounded set of candidate neighbours for one point, each packed into one 64-bit entry.
 * Insert first looks for an entry with the same code, using an AVX2 scan when the CPU has it and a
 * scalar scan otherwise. It then replaces that entry, appends the offer, or evicts the worst
 * entry. The worst slot is cached in worst_ and rebuilt lazily by worst_slot after any change that
 * may move it. into_sorted drains the entries into sorted candidates, and NodeReservoirs makes one
 * reservoir and one mutex per node.
 */
#include "core/pipeline/reservoir.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/base/cpu.hpp"
#include "core/base/error.hpp"

namespace velnor::hashprune {

namespace {

inline std::uint32_t entry_id(Entry e) { return static_cast<std::uint32_t>(e); }
inline std::uint16_t entry_code(Entry e) { return static_cast<std::uint16_t>(e >> 32); }
inline float entry_dist(Entry e) { return from_bfloat16(static_cast<std::uint16_t>(e >> 48)); }

// dist_bits must already be the bfloat16 bits; for example, make_entry(7, 3, 0x1234) packs to
// 0x1234000300000007.
inline Entry make_entry(std::uint32_t id, std::uint16_t code, std::uint16_t dist_bits) {
  return static_cast<Entry>(id) | (static_cast<Entry>(code) << 32) |
         (static_cast<Entry>(dist_bits) << 48);
}

// True when (dist, id) is strictly better (smaller) than entry e; distances
// compare as floats, so a NaN on either side is never better.
inline bool beats(float dist, std::uint32_t id, Entry e) {
  const float held = entry_dist(e);
  // Ties fall to the smaller id: a held entry at 2.0 with id 9 is beaten by an offer at 2.0 with
  // id 4.
  return held > dist || (held == dist && entry_id(e) > id);
}

// Slot of the first entry holding `code`, or count when none does.
std::size_t find_code_scalar(const Entry* entries, std::size_t count, std::uint16_t code) {
  for (std::size_t slot = 0; slot < count; ++slot)
    if (entry_code(entries[slot]) == code) return slot;
  // A miss returns count, so callers test the result against the size.
  return count;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t find_code_avx2(const Entry* entries, std::size_t count,
                                                           std::uint16_t code) {
  const __m256i want = _mm256_set1_epi64x(static_cast<long long>(code));
  const __m256i mask = _mm256_set1_epi64x(0xFFFF);
  std::size_t slot = 0;
  for (; slot + 4 <= count; slot += 4) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries + slot));
    // Shifting each lane right by 32 and masking with 0xFFFF leaves just the code bits.
    const __m256i codes = _mm256_and_si256(_mm256_srli_epi64(e, 32), mask);
    const int hits = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(codes, want)));
    // movemask gives one bit per lane, and ctz picks the lowest lane, so the first match wins;
    // hits 0b0100 returns slot + 2.
    if (hits != 0) return slot + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
  // The fewer than four entries left over go to the scalar scan; on a miss rest is count - slot,
  // so the sum is count.
  const std::size_t rest = find_code_scalar(entries + slot, count - slot, code);
  return slot + rest;
}
#endif

std::size_t find_code(const Entry* entries, std::size_t count, std::uint16_t code) {
#if defined(__x86_64__)
  if (cpu_has_avx2()) return find_code_avx2(entries, count, code);
#endif
  return find_code_scalar(entries, count, code);
}

}  // namespace

Reservoir::Reservoir(std::uint64_t l_max) : l_max_(l_max) { entries_.reserve(l_max); }

std::uint32_t Reservoir::worst_slot() {
  if (worst_ == kWorstUnknown) {
    // The first slot of the largest (distance, id).
    std::uint32_t worst = 0;
    for (std::uint32_t slot = 1; slot < entries_.size(); ++slot) {
      // The condition holds when the current pick is strictly better than this slot. Because it is
      // strict, the first of two equal entries stays worst. Callers must ensure entries_ is
      // non-empty.
      if (beats(entry_dist(entries_[worst]), entry_id(entries_[worst]), entries_[slot])) worst = slot;
    }
    worst_ = worst;
  }
  return worst_;
}

void Reservoir::insert(std::uint32_t id, std::uint16_t code, float dist) {
  // Without this guard, a full, empty reservoir would call worst_slot and read entries_[0].
  if (l_max_ == 0) return;  // a reservoir without room takes nothing
  const std::uint16_t q = to_bfloat16(dist);
  // Comparisons use the rounded value that is actually stored, so an offer and a held entry
  // compare at the same precision.
  const float dq = from_bfloat16(q);
  const Entry offer = make_entry(id, code, q);
  const std::size_t same = find_code(entries_.data(), entries_.size(), code);
  if (same < entries_.size()) {
    Entry& held = entries_[same];
    if (!beats(dq, id, held)) return;
    held = offer;
    // The cache is dropped when the cached slot itself changed or when the new value is not
    // strictly better than the cached worst.
    if (worst_ != kWorstUnknown && (worst_ == same || !beats(dq, id, entries_[worst_]))) worst_ = kWorstUnknown;
    return;
  }
  if (entries_.size() < l_max_) {
    entries_.push_back(offer);
    // The appended entry may now be the worst.
    worst_ = kWorstUnknown;
    return;
  }
  // Full: the worst entry (largest distance, then largest id) may give way.
  const std::uint32_t worst = worst_slot();
  if (beats(dq, id, entries_[worst])) {
    entries_[worst] = offer;
    worst_ = kWorstUnknown;
  }
}

std::vector<Candidate> Reservoir::into_sorted() {
  std::vector<Entry> entries = std::move(entries_);
  // Leaves the reservoir empty and usable after its storage has been moved out.
  entries_ = {};
  worst_ = kWorstUnknown;
  std::vector<Candidate> out;
  out.reserve(entries.size());
  for (const Entry e : entries) {
    const float dist = entry_dist(e);
    VELNOR_ASSERT(!std::isnan(dist), "NaN distance in a candidate reservoir: input holds NaN or infinity");
    out.push_back({entry_id(e), dist});
  }
  std::sort(out.begin(), out.end(), nearer_then_lower_id);
  return out;
}

NodeReservoirs::NodeReservoirs(std::uint64_t n, std::uint64_t l_max) : locks(n) {
  reservoirs.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) reservoirs.emplace_back(l_max);
}

}  // namespace velnor::hashprune
