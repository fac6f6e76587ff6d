#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base/cpu.hpp"
#include "core/base/error.hpp"

#if defined(__x86_64__) && defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velnor {
namespace {

TEST(CpuLevel, NamesReadBackAndUnknownOnesAreRefused) {
  for (const CpuLevel level :
       {CpuLevel::kGeneric, CpuLevel::kNeon, CpuLevel::kAvx2, CpuLevel::kAvx512, CpuLevel::kAmx}) {
    EXPECT_EQ(parse_cpu_level(cpu_level_name(level)), level);
  }
  EXPECT_EQ(parse_cpu_level("AVX512"), CpuLevel::kAvx512);
  for (const char* unknown : {"", "avx", "avx5120", "sse2", "native", "avx2 "}) {
    try {
      parse_cpu_level(unknown);
      ADD_FAILURE() << "'" << unknown << "' was taken";
    } catch (const InvalidArgument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(std::string("VELNOR_CPU='") + unknown + "'"), std::string::npos) << message;
      EXPECT_NE(message.find("generic, neon, avx2, avx512, amx"), std::string::npos) << message;
    }
  }
}

// The level in use is at or below the cap this run was given; a run under a
// misspelt cap fails here instead of quietly taking the generic paths.
TEST(CpuLevel, InUseIsAtOrBelowTheCap) {
  ASSERT_NO_THROW(check_cpu_cap());
  const char* cap = std::getenv("VELNOR_CPU");
  if (cap != nullptr && *cap != '\0') {
    EXPECT_LE(cpu_level(), parse_cpu_level(cap));
  }
#if defined(__aarch64__)
  EXPECT_EQ(cpu_has_neon(), cpu_level() != CpuLevel::kGeneric);
  EXPECT_LE(cpu_level(), CpuLevel::kNeon);
#else
  EXPECT_FALSE(cpu_has_neon());
  EXPECT_NE(cpu_level(), CpuLevel::kNeon);
#endif
}

#if defined(__x86_64__) && defined(__linux__)
// The process holds the system's permission for the tile data exactly when
// it runs at the amx level: a run capped below never asks for it.
TEST(CpuLevel, TilePermissionOnlyAtTheAmxLevel) {
  constexpr long kGetPermission = 0x1022;  // ARCH_GET_XCOMP_PERM
  constexpr int kTileData = 18;            // XFEATURE_XTILEDATA
  unsigned long long permitted = 0;
  if (syscall(SYS_arch_prctl, kGetPermission, &permitted) != 0)
    GTEST_SKIP() << "this kernel does not report the permitted state components";
  EXPECT_EQ(((permitted >> kTileData) & 1u) != 0, cpu_level() == CpuLevel::kAmx)
      << "level in use: " << cpu_level_name(cpu_level());
}
#endif

}  // namespace
}  // namespace velnor
