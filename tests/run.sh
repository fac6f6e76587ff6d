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

# tests/python/test_fuzz_arguments.py runs a few dozen random calls per entry
# point here. A longer, freshly random run, now and then:
#   VELNOR_FUZZ_EXAMPLES=3000 python3 -m pytest tests/python/test_fuzz_arguments.py
# (VELNOR_FUZZ_LOG=FILE keeps the call being tried in FILE, to find one that
# crashed the interpreter.)
# The package's annotations, checked (settings in pyproject.toml).
python3 -m mypy

python3 -m pytest tests/python tests/layout bench/test_helpers.py -q
