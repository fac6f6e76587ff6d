#!/usr/bin/env bash
# Installs everything the tests need, then runs every test: the C++ suite
# (plain, then under AddressSanitizer + UndefinedBehaviorSanitizer) and the
# Python suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz ] || missing+=(dataset-fashion-mnist)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check ".[test]"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

build_cpp_suite() {  # build dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" "${generator[@]}" -DVELNOR_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j2
}

build_cpp_suite build/tests
ctest --test-dir build/tests --output-on-failure -j2

build_cpp_suite build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_SANITIZE=address,undefined
ctest --test-dir build/asan --output-on-failure -j2

# The worker pool, the concurrent HNSW build, concurrent queries on one
# index, and the kNN route's shared neighbour lists (offers, local joins,
# trees, connecting the graph on several workers), and queries while rows
# are added and removed, under ThreadSanitizer.
# Only the files of those tests are built here.
tsan_files="base/test_parallel.cpp;hnsw/test_build.cpp;pipeline/test_batch_query.cpp;knn/test_neighbor_lists.cpp"
tsan_files+=";knn/test_local_join.cpp;knn/test_rp_tree.cpp;search/test_connect.cpp;index/test_index.cpp"
build_cpp_suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_SANITIZE=thread "-DVELNOR_TEST_FILES=$tsan_files"
TSAN_OPTIONS="halt_on_error=1" ./build/tsan/velnor_tests --gtest_filter='ParallelFor.*:Pool.*:HnswBuild.*:FashionSlice.ConcurrentQueriesOnOneIndex:NeighborLists.ConcurrentOffersEndAsSequentialOnes:LocalJoin.SameListsForAnyNumberOfWorkers:RpTree.SameTreeForAnyNumberOfWorkersAndSmallSetsAreOneLeaf:ConnectFromMedoid.SameLinksForAnyNumberOfWorkers:IndexChanges.ConcurrentQueriesWhileRowsComeAndGo:IndexChanges.AddedRowsAreFoundAndTheSameForAnyWorkerCount'

# The runs above take the best instruction-set level this processor has.
# Each level below it, through the cap VELNOR_CPU: the C++ tests of the
# kernels and of the routes that choose among them (local joins, pivots,
# searches, the index, the kNN graph and the build at small size; not the
# tests of worker counts and concurrency, which no level changes), then a few
# Python tests of the same routes. tests/python/test_cpu_level.py compares
# the levels' results with each other.
levels_below=$(env -u VELNOR_CPU python3 -c '
import platform, velnor
ladder = ["generic", "neon"] if platform.machine() in ("aarch64", "arm64") else ["generic", "avx2", "avx512", "amx"]
print(" ".join(ladder[:ladder.index(velnor.cpu_level())]))')
per_level_cpp="CpuLevel.*:Bfloat16.*:SqL2.*:EncodedRows.*:HalfRows.*:RoundedJoinRows.*:RoundedRows.*:Sq8*"
per_level_cpp+=":TileProducts.*:ByteTileProducts.*:KnnGraph.*:LeafNeighbors.*:LocalJoin.*:NeighborLists.*"
per_level_cpp+=":RecallLadder.*:RpTree.*:BeamSearch.*:PivotScreen.*:PivotSeeds.*:SearchIndex.*:ConnectFromMedoid.*"
per_level_cpp+=":GraphIndex.*:Index.*:IndexFile.*:Partition.*:NearestCentroids.*:Halo.*:LeafBlock.*:LeafEdges.*"
per_level_cpp+=":Reservoir.*:Hyperplanes.*:Build.*:KnnQuery.*:KnnSelfGraph.*:KnnSelfReservoir.*:BruteForce.*"
per_level_cpp+=":HnswSearchLayer.*-*AnyNumberOfWorkers*:*Concurrent*"
per_level_python=(tests/python/test_cpu_level.py::test_the_level_in_use_is_named
  tests/python/test_index.py::{test_queries_find_the_exact_neighbours,test_narrow_beams_answer_each_query_as_if_alone}
  tests/python/test_index.py::test_cosine_distances_are_one_minus_cos
  tests/python/test_knn_graph.py::{test_tiny_inputs,test_cosine_rows_of_extreme_magnitude}
  tests/python/test_knn_graph.py::test_target_recall_climbs_until_the_sample_meets_it
  tests/python/test_index_save_load.py::test_file_of_the_first_release_loads_and_answers_as_it_did)
for level in $levels_below; do
  echo "== instruction-set level $level (VELNOR_CPU=$level)"
  VELNOR_CPU=$level ./build/tests/velnor_tests --gtest_brief=1 "--gtest_filter=$per_level_cpp"
  VELNOR_CPU=$level python3 -m pytest -q "${per_level_python[@]}"
done

# tests/python/test_fuzz_arguments.py runs a few dozen random calls per entry
# point here. A longer, freshly random run, now and then:
#   VELNOR_FUZZ_EXAMPLES=3000 python3 -m pytest tests/python/test_fuzz_arguments.py
# (VELNOR_FUZZ_LOG=FILE keeps the call being tried in FILE, to find one that
# crashed the interpreter.)
# The package's annotations, checked (settings in pyproject.toml).
python3 -m mypy

python3 -m pytest tests/python tests/layout bench/test_helpers.py -q
