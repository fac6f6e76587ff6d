#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/base/dataset.hpp"
#include "core/base/parallel.hpp"
#include "core/hnsw/node_distance.hpp"
#include "core/hnsw/structure.hpp"
#include "core/kernels/sq8.hpp"
#include "tests/cpp/support/fashion_mnist.hpp"

namespace velnor {
namespace {

// The frozen graph's shape: lists within their caps, without the owner or
// repeats, pointing only at nodes that live on the layer; the entry on the
// top level; every node with a layer-0 neighbour.
void expect_well_formed(const Hnsw& g, std::uint64_t m) {
  std::uint64_t top = 0;
  for (std::uint32_t i = 0; i < g.size(); ++i) {
    top = std::max(top, g.level(i));
    for (std::uint64_t layer = 0; layer <= g.level(i); ++layer) {
      const auto list = g.neighbors(i, layer);
      ASSERT_LE(list.size(), layer_cap(m, layer)) << i;
      ASSERT_EQ(std::set<std::uint32_t>(list.begin(), list.end()).size(), list.size()) << i;
      for (const std::uint32_t e : list) {
        ASSERT_NE(e, i);
        ASSERT_LT(e, g.size());
        ASSERT_GE(g.level(e), layer) << i << " -> " << e;
      }
      if (layer == 0) {
        ASSERT_FALSE(list.empty()) << i;
      }
    }
  }
  EXPECT_EQ(g.entry_level, top);
  EXPECT_EQ(g.level(g.entry), top);
}

// Nodes reachable from the entry through layer-0 lists.
std::uint64_t reachable_on_layer0(const Hnsw& g) {
  std::vector<char> seen(g.size(), 0);
  std::vector<std::uint32_t> stack = {g.entry};
  seen[g.entry] = 1;
  std::uint64_t count = 0;
  while (!stack.empty()) {
    const std::uint32_t u = stack.back();
    stack.pop_back();
    ++count;
    for (const std::uint32_t e : g.neighbors(u, 0)) {
      if (!seen[e]) {
        seen[e] = 1;
        stack.push_back(e);
      }
    }
  }
  return count;
}

TEST(HnswBuild, ConcurrentBuildIsWellFormed) {
  const std::uint64_t n = 1500, m = 8;
  VELNOR_LOAD_FASHION_OR_SKIP(data, n);
  const Dataset ds(data, n, testdata::kFashionDim, Metric::L2);
  const Sq8 sq8(ds);
  const PoolScope four(Pool::with_threads(4));
  // m = 8 spreads the nodes over four levels, so the entry moves and upper
  // layers are contended too. Concurrent pruning may drop a node's last
  // in-link now and then (0 to 4 nodes over these four builds in 60 runs,
  // against none with one worker); a node that became reachable before its
  // own lists were set cuts newcomers off by the dozen (19 to 65 over the
  // same four builds).
  std::uint64_t lost = 0;
  for (std::uint64_t seed = 0; seed < 2; ++seed) {
    const Hnsw exact = Hnsw::build(ExactDistance{ds}, n, m, 40, seed);
    expect_well_formed(exact, m);
    lost += n - reachable_on_layer0(exact);
    const Hnsw quantized = Hnsw::build(CodeDistance{sq8}, n, m, 40, seed);
    expect_well_formed(quantized, m);
    lost += n - reachable_on_layer0(quantized);
  }
  EXPECT_LE(lost, 8u);
}

}  // namespace
}  // namespace velnor
