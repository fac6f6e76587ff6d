#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base/cpu.hpp"
#include "core/base/error.hpp"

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
  if (cap != nullptr && *cap != '\0') EXPECT_LE(cpu_level(), parse_cpu_level(cap));
#if defined(__aarch64__)
  EXPECT_EQ(cpu_has_neon(), cpu_level() != CpuLevel::kGeneric);
  EXPECT_LE(cpu_level(), CpuLevel::kNeon);
#else
  EXPECT_FALSE(cpu_has_neon());
  EXPECT_NE(cpu_level(), CpuLevel::kNeon);
#endif
}

}  // namespace
}  // namespace velnor
