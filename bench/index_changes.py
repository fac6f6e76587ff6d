"""An index that changes: recall after adds and removals against a fresh
build, and the cost of adding rows against hnswlib's add_items.

For one dataset of the benchmark (its first N base rows and Q held-out
queries), on the same threads:

- grow: velnor.Index built on the first two thirds of the rows, then grown
  by half again (the last third) in ten batches with Index.add; recall@10 of
  the queries at the default width, against a fresh build of all N rows.
  hnswlib (M=16, ef_construction=200) is built on the same two thirds and
  takes the same ten batches with add_items, each batch timed on one and
  then the other.
- remove: a seeded fifth of the rows removed from the fresh build of all N;
  recall@10 before compact() (removed rows skipped at search time) and
  after, against a fresh build of the other four fifths.

Recall counts a returned row as a hit when it is no farther than the exact
10th nearest (ties never count against an index). Times are wall clock on a
shared machine: read their ratio, not their values.

Usage: python3 -m bench.index_changes {fashion-mnist,synthetic,sentences,hard,patches} [N] [Q] [threads]
"""

from __future__ import annotations

import sys
import time

import numpy as np

import velnor
from bench import data
from bench.measures import recall_at_k, unit_rows
from bench.truth import exact_knn

K = 10
BATCHES = 10
HNSW_M, HNSW_EF_CONSTRUCTION = 16, 200


def _dataset(name: str, n: int, q: int) -> data.Dataset:
    make = {"fashion-mnist": data.fashion_mnist, "synthetic": data.synthetic,
            "sentences": data.sentences, "patches": data.patches, "hard": data.uniform_hard}[name]
    return make(n=n, n_queries=q)


def _recall(index: velnor.Index, scored: np.ndarray, queries: np.ndarray, kept: np.ndarray) -> float:
    """recall@K of `index` for `queries`, the truth over the base rows `kept`."""
    truth_ids, truth_sq = exact_knn(scored[kept], queries, K)
    ids, _ = index.query(queries, K)
    return recall_at_k(scored, queries, ids, truth_sq[:, K - 1], K)


def _timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main(argv: list[str]) -> None:
    name = argv[0]
    n = int(argv[1]) if len(argv) > 1 else 60_000
    q = int(argv[2]) if len(argv) > 2 else 1_000
    threads = int(argv[3]) if len(argv) > 3 else 2
    ds = _dataset(name, n, q)
    base, queries = ds.load()
    base, queries = np.ascontiguousarray(base), np.ascontiguousarray(queries)
    cosine = ds.metric == "cosine"
    scored = unit_rows(base) if cosine else base
    scored_queries = unit_rows(queries) if cosine else queries
    n = base.shape[0]
    first = 2 * n // 3
    batches = np.array_split(np.arange(first, n), BATCHES)
    print(f"{ds.name}: {n} x {base.shape[1]} ({ds.metric}), {queries.shape[0]} queries, "
          f"{threads} threads")

    fresh_s = []
    fresh = None

    def build_fresh():
        nonlocal fresh
        fresh = velnor.Index(base, ds.metric, n_jobs=threads)
    fresh_s.append(_timed(build_fresh))
    everything = np.arange(n)
    fresh_recall = _recall(fresh, scored, scored_queries, everything)

    import hnswlib
    space = "cosine" if cosine else "l2"
    hnsw = hnswlib.Index(space=space, dim=base.shape[1])
    hnsw.init_index(max_elements=n, M=HNSW_M, ef_construction=HNSW_EF_CONSTRUCTION, random_seed=0)
    hnsw.set_num_threads(threads)
    hnsw.add_items(base[:first], np.arange(first), num_threads=threads)
    grown = velnor.Index(base[:first], ds.metric, n_jobs=threads)
    # Each batch goes to one and then the other, so that both meet the
    # machine's load of the moment.
    add_s = hnsw_s = 0.0
    for b in batches:
        add_s += _timed(lambda: grown.add(base[b]))
        hnsw_s += _timed(lambda: hnsw.add_items(base[b], b, num_threads=threads))
    grown_recall = _recall(grown, scored, scored_queries, everything)
    print(f"grow {first} -> {n} in {BATCHES} adds: recall@{K} {grown_recall:.4f}, "
          f"fresh build of all {fresh_recall:.4f} (difference {grown_recall - fresh_recall:+.4f}); "
          f"adds {add_s:.2f} s, fresh build {fresh_s[0]:.2f} s")
    print(f"add cost: velnor {add_s:.2f} s, hnswlib add_items {hnsw_s:.2f} s "
          f"(M={HNSW_M}, ef_construction={HNSW_EF_CONSTRUCTION}); velnor / hnswlib = {add_s / hnsw_s:.2f}")

    rng = np.random.default_rng(0)
    removed = np.sort(rng.choice(n, n // 5, replace=False))
    kept = np.setdiff1d(everything, removed)
    remove_s = _timed(lambda: fresh.remove(removed))
    pending = _recall(fresh, scored, scored_queries, kept)
    compact_s = _timed(fresh.compact)
    compacted = _recall(fresh, scored, scored_queries, kept)
    rest = velnor.Index(base[kept], ds.metric, n_jobs=threads, ids=kept)
    rest_recall = _recall(rest, scored, scored_queries, kept)
    print(f"remove a fifth ({len(removed)} rows, {remove_s:.3f} s): recall@{K} {pending:.4f} before "
          f"compact(), {compacted:.4f} after ({compact_s:.2f} s); fresh build of the rest "
          f"{rest_recall:.4f} (differences {pending - rest_recall:+.4f}, {compacted - rest_recall:+.4f})")


if __name__ == "__main__":
    main(sys.argv[1:])
