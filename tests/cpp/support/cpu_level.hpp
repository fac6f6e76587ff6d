#pragma once
// Skips a test whose subject needs an instruction-set level above the one in
// use (core/base/cpu.hpp), naming both: a processor without it, or a run
// capped below it by VELNOR_CPU, has no such path to test.
#include <gtest/gtest.h>

#include "core/base/cpu.hpp"

#define VELNOR_SKIP_BELOW_LEVEL(level, what)                                                  \
  do {                                                                                        \
    if (::velnor::cpu_level() < (level))                                                      \
      GTEST_SKIP() << (what) << " need the " << ::velnor::cpu_level_name(level)               \
                   << " level; the level in use is " << ::velnor::cpu_level_name(::velnor::cpu_level()); \
  } while (0)

// Skips a test whose subject does not run at the level in use (`runs` is
// false), naming that level: for subjects whose level depends on the
// architecture (half-precision rows need avx2 on x86 and neon on aarch64),
// asked of the subject itself.
#define VELNOR_SKIP_UNLESS_RUNS(runs, what)                                                   \
  do {                                                                                        \
    if (!(runs))                                                                              \
      GTEST_SKIP() << (what) << " do not run at the level in use, "                           \
                   << ::velnor::cpu_level_name(::velnor::cpu_level());                        \
  } while (0)
