/*
 * Chooses the instruction-set level the kernels run at. The VELNOR_CPU variable is read once and
 * caches a cap, given as a level name matched without regard to case. best_level then climbs from
 * generic, stopping at the first level the processor, the system or the cap rules out. On x86-64
 * the tile level also needs a permission request to succeed. On aarch64 the cap alone picks
 * between neon and generic, and dot-product support is queried separately.
 */
#include "core/base/cpu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "core/base/error.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__x86_64__) && defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace velnor {

namespace {

constexpr const char* kVariable = "VELNOR_CPU";
// level_named casts an index here to CpuLevel, and cpu_level_name indexes by the level, so this
// order is the enumeration's order.
constexpr std::array<const char*, 5> kNames = {"generic", "neon", "avx2", "avx512", "amx"};

std::optional<CpuLevel> level_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view known = kNames[i];
    // Only the input is lowered and the lengths must match, so "AVX2" matches but "avx" matches
    // nothing.
    const bool same = std::equal(name.begin(), name.end(), known.begin(), known.end(),
                                 [](char a, char b) {
                                   return std::tolower(static_cast<unsigned char>(a)) == b;
                                 });
    if (same) return static_cast<CpuLevel>(i);
  }
  return std::nullopt;
}

// The cap VELNOR_CPU names: none when it is unset or empty, nullopt inside
// when its name is unknown.
struct Cap {
  bool set = false;
  std::string value;
  std::optional<CpuLevel> level;
};

const Cap& cap() {
  // Initialised on first call only: later changes to the variable are not seen.
  static const Cap read = [] {
    Cap c;
    const char* value = std::getenv(kVariable);
    if (value == nullptr || *value == '\0') return c;
    c.set = true;
    c.value = value;
    // An unknown name leaves set true with no level: check_cpu_cap reports it, and
    // detect_cpu_level treats it as generic.
    c.level = level_named(c.value);
    return c;
  }();
  return read;
}

#if defined(__x86_64__)

bool bit(unsigned word, int b) { return ((word >> b) & 1u) != 0; }

// The tile unit with bfloat16 and 8-bit products and AVX-512's bfloat16
// conversion, with their state saved by the system.
bool processor_has_tiles() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // OSXSAVE comes first because xgetbv below is usable only when it is set.
  if (!__get_cpuid_count(1, 0, &a, &b, &c, &d) || !bit(c, 27)) return false;  // OSXSAVE
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  if (!(bit(d, 22) && bit(d, 24) && bit(d, 25))) return false;  // AMX BF16, TILE, INT8
  // Leaf 7 subleaf 0 reports the highest subleaf in a; below 1, subleaf 1 does not exist.
  if (a < 1 || !__get_cpuid_count(7, 1, &a, &b, &c, &d) || !bit(a, 5)) return false;  // AVX512_BF16
  unsigned xcr0 = 0, high = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(high) : "c"(0));
  const unsigned tile_state = 3u << 17;  // tile configuration and data
  // Both state bits are required; with only one saved, the result is false.
  return (xcr0 & tile_state) == tile_state;
}

// Asks the system for the tile data, which Linux grants a process on request
// only.
bool tiles_granted() {
#if defined(__linux__)
  constexpr long kRequestPermission = 0x1023;  // ARCH_REQ_XCOMP_PERM
  constexpr long kTileData = 18;               // XFEATURE_XTILEDATA
  return syscall(SYS_arch_prctl, kRequestPermission, kTileData) == 0;
#else
  return false;
#endif
}

// The processor's best level up to `ceiling` (the support checks of
// __builtin_cpu_supports include the system's saving of the vector state).
CpuLevel best_level(CpuLevel ceiling) {
  __builtin_cpu_init();
  // With VELNOR_CPU=avx2 on an AVX-512 processor, this passes and the function returns kAvx2 at
  // the next ceiling check.
  if (ceiling < CpuLevel::kAvx2) return CpuLevel::kGeneric;
  if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        __builtin_cpu_supports("f16c"))) {
    return CpuLevel::kGeneric;
  }
  if (ceiling < CpuLevel::kAvx512) return CpuLevel::kAvx2;
  if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"))) {
    return CpuLevel::kAvx2;
  }
  // Short-circuiting means the permission request is made only when the cap allows the tile level
  // and the hardware has it. A refused request falls back to kAvx512.
  if (ceiling < CpuLevel::kAmx || !processor_has_tiles() || !tiles_granted()) return CpuLevel::kAvx512;
  return CpuLevel::kAmx;
}

#elif defined(__aarch64__)

CpuLevel best_level(CpuLevel ceiling) {
  return ceiling >= CpuLevel::kNeon ? CpuLevel::kNeon : CpuLevel::kGeneric;
}

bool processor_has_dotprod() {
#if defined(__linux__)
  return (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
#else
  return false;
#endif
}

#else

CpuLevel best_level(CpuLevel) { return CpuLevel::kGeneric; }

#endif

}  // namespace

const char* cpu_level_name(CpuLevel level) { return kNames[static_cast<std::size_t>(level)]; }

CpuLevel parse_cpu_level(std::string_view name) {
  if (const std::optional<CpuLevel> level = level_named(name)) return *level;
  std::string allowed;
  for (const char* known : kNames) allowed += std::string(allowed.empty() ? "" : ", ") + known;
  throw InvalidArgument(std::string(kVariable) + "='" + std::string(name) +
                        "' is not a known instruction-set level; allowed: " + allowed +
                        " (or unset for the best this processor has)");
}

void check_cpu_cap() {
  // Throws InvalidArgument only for a set but unknown name; unset or known names return quietly.
  if (cap().set && !cap().level) parse_cpu_level(cap().value);
}

CpuLevel detect_cpu_level() {
  const Cap& c = cap();
  // An unset variable lets the processor decide up to kAmx; an unknown name caps at kGeneric.
  return best_level(!c.set ? CpuLevel::kAmx : c.level.value_or(CpuLevel::kGeneric));
}

bool cpu_has_neon_dotprod() {
#if defined(__aarch64__)
  // Computed once; both conditions must hold.
  static const bool has = cpu_has_neon() && processor_has_dotprod();
  return has;
#else
  return false;
#endif
}

}  // namespace velnor
