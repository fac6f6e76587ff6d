#pragma once
// What the processor the code runs on supports, asked once.
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace velnor {

#if defined(__x86_64__)
inline bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
// AVX2 with fused multiply-add and half-precision conversion.
inline bool cpu_has_avx2_fma_f16c() {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpu_has_avx2() && __builtin_cpu_supports("fma") != 0 &&
           __builtin_cpu_supports("f16c") != 0;
  }();
  return has;
}
// The AVX-512 foundation instructions.
inline bool cpu_has_avx512f() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has;
}
// AVX-512 with byte and word instructions and the 8-bit dot products (VNNI).
inline bool cpu_has_avx512_vnni() {
  static const bool has = [] {
    __builtin_cpu_init();
    return cpu_has_avx512f() && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vnni") != 0;
  }();
  return has;
}
#else
inline bool cpu_has_avx2() { return false; }
inline bool cpu_has_avx512f() { return false; }
inline bool cpu_has_avx512_vnni() { return false; }
inline bool cpu_has_avx2_fma_f16c() { return false; }
#endif

#if defined(__aarch64__)
// Advanced SIMD (NEON), with half-precision conversion: every aarch64 has it.
inline bool cpu_has_neon() { return true; }
// NEON with the 8-bit dot products (SDOT, from ARMv8.2).
inline bool cpu_has_neon_dotprod() {
  static const bool has = cpu_has_neon() && (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0;
  return has;
}
#else
inline bool cpu_has_neon() { return false; }
inline bool cpu_has_neon_dotprod() { return false; }
#endif

}  // namespace velnor
