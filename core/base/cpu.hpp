#pragma once
// The instruction sets the core uses: the best level the processor has, at
// or below the cap that the environment variable VELNOR_CPU names (read once,
// on first use). Every place that picks a kernel asks here, so one variable
// decides every path, and each level's paths can be run on a processor that
// has a higher one.
//
// The levels, in one order (a level includes everything below it on its
// architecture):
//   generic  no vector instructions beyond the architecture's baseline (SSE2
//            on x86-64): the plain loops;
//   neon     aarch64's vector unit, which every aarch64 processor has;
//   avx2     AVX2 with fused multiply-add (FMA) and half-precision
//            conversion (F16C);
//   avx512   AVX-512 F, BW and VL with the 8-bit dot products (VNNI);
//   amx      the tile unit (AMX tiles with bfloat16 and 8-bit products, and
//            AVX-512's bfloat16 conversion), granted to this process by the
//            system.
// A cap above what the processor has means the best it has; "neon" on x86-64
// leaves the baseline (x86-64 has nothing between it and AVX2), and avx2,
// avx512 or amx on aarch64 leave neon.
#include <cstdint>
#include <string>
#include <string_view>

namespace velnor {

enum class CpuLevel : std::uint8_t { kGeneric, kNeon, kAvx2, kAvx512, kAmx };

// "generic", "neon", "avx2", "avx512" or "amx".
const char* cpu_level_name(CpuLevel level);

// The level a name gives, or throws InvalidArgument naming VELNOR_CPU, the
// value and the allowed names.
CpuLevel parse_cpu_level(std::string_view name);

// Throws InvalidArgument (as parse_cpu_level) when VELNOR_CPU holds an
// unknown name. The extension checks it on import; the level functions below
// never throw, and take an unknown name as "generic".
void check_cpu_cap();

// The best level this processor has, capped by VELNOR_CPU, found anew on
// each call. The tile unit's permission is asked of the system here, and
// only when the cap admits amx.
CpuLevel detect_cpu_level();

// detect_cpu_level(), found once. Inline, so that the kernels' dispatch in
// hot loops costs a load and a branch, not a call.
inline CpuLevel cpu_level() {
  static const CpuLevel level = detect_cpu_level();
  return level;
}

inline bool cpu_has_neon() { return cpu_level() == CpuLevel::kNeon; }
// AVX2 with FMA and F16C.
inline bool cpu_has_avx2() { return cpu_level() >= CpuLevel::kAvx2; }
// AVX-512 F, BW, VL and VNNI.
inline bool cpu_has_avx512() { return cpu_level() >= CpuLevel::kAvx512; }
// The tile unit, granted.
inline bool cpu_has_amx() { return cpu_level() >= CpuLevel::kAmx; }

// NEON with the 8-bit dot products (SDOT, from ARMv8.2; not every aarch64
// has them).
bool cpu_has_neon_dotprod();

}  // namespace velnor
