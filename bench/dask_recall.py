"""Recall of velnor.dask.knn_graph against velnor.knn_graph on the same rows.

    python -m bench.dask_recall [--rows N] [--chunk-rows N] [--overlap 1 2 3] [--partitions P] [--buckets B]
        [--refine 0 1 2] [--bucket-limit 0 2] [--datasets ...]

For each dataset (the benchmark's cached files, cut to their first N rows),
prints recall@10 of the single-process graph and of the distributed one at
each overlap, measured on 1,000 sampled rows against their exact neighbours
(a found neighbour counts when it is no farther than the exact 10th), with
the wall time of each build. Dask runs on its threads scheduler here; the
graph is the same on any scheduler and any number of workers.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import dask
import dask.array as da
import numpy as np

import velnor
import velnor.dask

CACHE = Path(__file__).resolve().parent / "cache"
MAIN_CACHE = Path("/work/main/bench/cache")
DATASETS = {"fashion-mnist": ("fashion-mnist-base.npy", "euclidean"),
            "synthetic": ("synthetic-200000x128-seed0-v1-base.npy", "euclidean"),
            "sentences": ("sentences-v1/base.npy", "cosine"),
            "hard": ("uniform-100000x64-seed0-base.npy", "euclidean"),
            "patches": ("patches-v1-base.npy", "euclidean")}


def _load(file: str, rows: int) -> np.ndarray:
    if Path(file).is_absolute():
        return np.ascontiguousarray(np.load(file, mmap_mode="r")[:rows], dtype=np.float32)
    for folder in (CACHE, MAIN_CACHE):
        if (folder / file).exists():
            return np.ascontiguousarray(np.load(folder / file, mmap_mode="r")[:rows], dtype=np.float32)
    raise SystemExit(f"{file}: not in {CACHE} (run python -m bench once to make it)")


def exact_kth(rows: np.ndarray, sample: np.ndarray, k: int, metric: str, block: int = 256) -> np.ndarray:
    """Distance of each sampled row's exact k-th nearest other row."""
    if metric == "cosine":
        rows = rows / np.maximum(np.linalg.norm(rows, axis=1, keepdims=True), 1e-30)
    norms = (rows.astype(np.float64) ** 2).sum(1)
    kth = np.empty(len(sample))
    for a in range(0, len(sample), block):
        ids = sample[a:a + block]
        sq = norms[ids][:, None] + norms[None, :] - 2.0 * (rows[ids].astype(np.float64) @ rows.T.astype(np.float64))
        sq[np.arange(len(ids)), ids] = np.inf
        part = np.partition(sq, k - 1, axis=1)[:, k - 1]
        kth[a:a + block] = np.sqrt(np.maximum(part, 0)) if metric == "euclidean" else part / 2
    return kth


def recall(found: np.ndarray, kth: np.ndarray) -> float:
    return float((found <= kth[:, None] * (1 + 1e-5) + 1e-6).mean())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=60_000)
    parser.add_argument("--chunk-rows", type=int, default=10_000)
    parser.add_argument("--overlap", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--partitions", type=int, default=1, help="independent partitions (default 1)")
    parser.add_argument("--buckets", type=int, default=None, help="n_buckets (default: one per chunk)")
    parser.add_argument("--refine", type=int, nargs="+", default=[0], help="rounds of refinement (default 0)")
    parser.add_argument("--bucket-limit", type=float, nargs="+", default=[2.0],
                        help="bucket_limit values; 0 for none (default 2)")
    parser.add_argument("--datasets", nargs="+", default=list(DATASETS), choices=list(DATASETS))
    parser.add_argument("--data", help="a Euclidean .npy file of rows to use instead of the datasets")
    parser.add_argument("--k", type=int, default=11, help="neighbours per row, itself included (default 11)")
    args = parser.parse_args()
    sets = [(args.data, (str(Path(args.data).resolve()), "euclidean"))] if args.data else \
        [(name, DATASETS[name]) for name in args.datasets]
    for name, (file, metric) in sets:
        rows = _load(file, args.rows)
        sample = np.random.default_rng(0).choice(len(rows), min(1000, len(rows)), replace=False)
        kth = exact_kth(rows, sample, args.k - 1, metric)
        start = time.perf_counter()
        local = velnor.knn_graph(rows, args.k, metric)
        took = time.perf_counter() - start
        # Cosine distances come back as 1 - cos; the exact ones above as half the squared chord.
        print(f"{name} {rows.shape[0]}x{rows.shape[1]} {metric}: velnor.knn_graph recall@{args.k - 1} "
              f"{recall(local.distances[sample, 1:], kth):.4f} in {took:.1f} s")
        x = da.from_array(rows, chunks=(args.chunk_rows, -1))
        for overlap in args.overlap:
            for refine, limit in [(r, b) for r in args.refine for b in args.bucket_limit]:
                start = time.perf_counter()
                _, distances = dask.compute(*velnor.dask.knn_graph(x, args.k, metric, n_buckets=args.buckets,
                                                                    overlap=overlap, partitions=args.partitions,
                                                                    refine=refine, bucket_limit=limit or None),
                                            scheduler="threads")
                took = time.perf_counter() - start
                print(f"  velnor.dask.knn_graph overlap={overlap}, partitions={args.partitions}, refine={refine}, "
                      f"bucket_limit={limit or None}, "
                      f"{len(x.chunks[0])} chunks, buckets={args.buckets or len(x.chunks[0])}: "
                      f"recall@{args.k - 1} {recall(distances[sample, 1:], kth):.4f} in {took:.1f} s", flush=True)


if __name__ == "__main__":
    main()
