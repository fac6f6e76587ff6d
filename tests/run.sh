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
per_level_cpp+=":TileProducts.*:ByteProducts.*:KnnGraph.*:LeafNeighbors.*:LocalJoin.*:NeighborLists.*"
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

# velnor on 64-bit ARM: the core and the C++ tests of its kernels, of the
# worker pool and of the shared state of the kNN route and the index (the
# concurrency tests, under ARM's weaker memory ordering) cross-compiled with
# Debian's aarch64 compiler and run under qemu-user as a Neoverse N1 (qemu's
# default model makes OpenBLAS pick kernels whose products it gets wrong).
# The target's OpenBLAS is the aarch64 scipy-openblas32 wheel, unpacked; its
# libgfortran needs the target's zlib, taken from Debian's arm64 package,
# downloaded and unpacked beside it: installing arm64 packages would put an
# arm64 C library where the emulator finds it before the cross compiler's.
arm=build/arm
arm_blas=$arm/blas/scipy_openblas32
arm_missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || arm_missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || arm_missing+=(qemu-user)
if [ ${#arm_missing[@]} -gt 0 ] || [ ! -f "$arm_blas/lib/libz.so.1" ]; then
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  [ ${#arm_missing[@]} -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${arm_missing[@]}" >/dev/null
  rm -rf "$arm/download" "$arm/blas" && mkdir -p "$arm/download"
  (cd "$arm/download" && apt-get download -qq zlib1g:arm64 2>/dev/null &&
     python3 -m pip download -q --disable-pip-version-check --no-deps --only-binary=:all: \
       --platform manylinux2014_aarch64 scipy-openblas32==0.3.31.188.0)
  python3 -m zipfile -e "$arm"/download/scipy_openblas32-*.whl "$arm/blas"
  dpkg -x "$arm"/download/zlib1g_*_arm64.deb "$arm/download/zlib"
  cp -a "$arm"/download/zlib/lib/aarch64-linux-gnu/libz.so.1* "$arm_blas/lib/"
fi
arm_files="base/test_cpu.cpp;base/test_parallel.cpp;kernels/test_distance.cpp;kernels/test_sq8.cpp;kernels/test_rounded_rows.cpp"
arm_files+=";kernels/test_half_rows.cpp;kernels/test_rounded_join_rows.cpp;kernels/test_bfloat16.cpp"
arm_files+=";kernels/test_encoded_rows.cpp;kernels/test_tile_products.cpp;linalg/test_gram.cpp"
arm_files+=";knn/test_neighbor_lists.cpp;knn/test_local_join.cpp;knn/test_leaf_neighbors.cpp"
arm_files+=";search/test_pivots.cpp;index/test_index.cpp"
build_cpp_suite "$arm/tests" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  "-DVELNOR_BLAS_DIR=$PWD/$arm_blas" -DVELNOR_GTEST_SOURCE=/usr/src/googletest "-DVELNOR_TEST_FILES=$arm_files"
arm_run=(env VELNOR_TEST_EMULATOR=qemu-user qemu-aarch64 -cpu neoverse-n1 -L /usr/aarch64-linux-gnu
  "$arm/tests/velnor_tests" --gtest_brief=1)
"${arm_run[@]}" --gtest_filter='-PivotSeeds.*OnRealData'
# The plain loops, as VELNOR_CPU=generic takes them on ARM.
VELNOR_CPU=generic "${arm_run[@]}" --gtest_filter='CpuLevel.*:Bfloat16.*:SqL2.*:Sq8*:RoundedRows.*:HalfRows.*:RoundedJoinRows.*:EncodedRows.*:PivotSeeds.*Ties*'

# tests/python/test_fuzz_arguments.py runs a few dozen random calls per entry
# point here. A longer, freshly random run, now and then:
#   VELNOR_FUZZ_EXAMPLES=3000 python3 -m pytest tests/python/test_fuzz_arguments.py
# (VELNOR_FUZZ_LOG=FILE keeps the call being tried in FILE, to find one that
# crashed the interpreter.)
# The package's annotations, checked (settings in pyproject.toml).
python3 -m mypy

python3 -m pytest tests/python tests/layout bench/test_helpers.py -q
