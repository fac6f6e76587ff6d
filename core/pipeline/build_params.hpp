#pragma once
// The parameter record of the partition-and-prune build, apart from the build
// itself so that the stages it configures (the partition) need not include
// the build driver.
#include <cstdint>

#include "core/base/metric.hpp"

namespace velnor {

struct BuildParams {
  std::uint64_t m = 12;        // hyperplanes, i.e. hash-code bits (at most 16)
  std::uint64_t l_max = 64;    // reservoir capacity and leaf neighbours per point
  std::uint64_t r = 64;        // out-degree bound of the graph (at least 1)
  std::uint64_t fanout = 2;    // leaves each point ends up in (carved + halo)
  std::uint64_t c_min = 256;   // carried along; no lower bound is enforced on leaves
  std::uint64_t c_max = 2048;  // largest carved leaf (at least 1)
  std::uint64_t runs = 1;      // partition passes feeding the same reservoirs (0 acts as 1)
  std::uint64_t seed = 0;      // hyperplanes and the per-run partition seeds
  float alpha = 1.2f;          // RobustPrune factor
  Metric metric;               // carried; the dataset already stores rows in its form
};

// Partition run t's seed: seed + t * 0x9E3779B97F4A7C15, wrapping.
std::uint64_t run_seed(std::uint64_t seed, std::uint64_t run);

}  // namespace velnor
