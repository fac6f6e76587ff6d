"""A kNN graph of N x 128 rows on a LocalCluster smaller than twice its input.

    python -m bench.dask_scale [--rows 1000000] [--workers 2] [--memory 1.8] [--checkpoint] [--local]

The rows (the benchmark's clustered synthetic set, made once in bench/cache,
or --data FILE.npy) are read memory-mapped by the workers of a LocalCluster
of processes whose memory limits add up to --memory times the input's size.
The graph is written by the workers, block by block, to .npy files in
bench/out/dask-scale/, so neither the rows nor the graph pass through this
process. Prints the wall time, each worker's peak resident memory, and
recall@(k-1) on 1,000 sampled rows against their exact neighbours; with
--local, the same for velnor.knn_graph in one process on the same rows.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import resource
import shutil
import time
from pathlib import Path

import dask
import numpy as np

import velnor
import velnor.dask

OUT = Path(__file__).resolve().parent / "out" / "dask-scale"


def _peak_rss() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def _cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _write_block(block: np.ndarray, path: str) -> int:
    np.save(path, block)
    return len(block)


def exact_kth(path: str, sample: np.ndarray, k: int, block: int = 100_000) -> np.ndarray:
    """Distance of each sampled row's exact k-th nearest other row, by brute
    force over the file in blocks of rows."""
    rows = np.load(path, mmap_mode="r")
    queries = np.ascontiguousarray(rows[sample], dtype=np.float32)
    q_norms = (queries.astype(np.float64) ** 2).sum(1)
    best = np.full((len(sample), k), np.inf)
    for start in range(0, rows.shape[0], block):
        part = np.ascontiguousarray(rows[start:start + block], dtype=np.float32)
        sq = q_norms[:, None] + (part.astype(np.float64) ** 2).sum(1)[None, :] - 2.0 * (queries @ part.T)
        own = (sample >= start) & (sample < start + len(part))
        sq[np.flatnonzero(own), sample[own] - start] = np.inf
        best = np.partition(np.concatenate([best, sq], axis=1), k - 1, axis=1)[:, :k]
    return np.sqrt(np.maximum(best.max(axis=1), 0))


def recall(found: np.ndarray, kth: np.ndarray) -> float:
    return float((found <= kth[:, None] * (1 + 1e-5) + 1e-5).mean())


def _local_child(path: str, k: int, sample: np.ndarray, answer) -> None:
    rows = np.load(path, mmap_mode="r")
    start = time.perf_counter()
    graph = velnor.knn_graph(rows, k, n_jobs=-1)
    took = time.perf_counter() - start
    answer.send((took, graph.distances[sample, 1:], _peak_rss(), _cpu_seconds()))


def run_local(path: str, k: int, sample: np.ndarray) -> tuple[float, np.ndarray, int, float]:
    """velnor.knn_graph in a child process (its peak memory is its own)."""
    context = multiprocessing.get_context("spawn")
    here, there = context.Pipe()
    child = context.Process(target=_local_child, args=(path, k, sample, there))
    child.start()
    result = here.recv()
    child.join()
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--data", help="a .npy file of rows to use instead of the synthetic set")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--memory", type=float, default=1.8,
                        help="the workers' memory limits added up, in multiples of the input (default 1.8)")
    parser.add_argument("--chunk-rows", type=int, default=25_000)
    parser.add_argument("--buckets", type=int, default=None, help="n_buckets (default: one per chunk)")
    parser.add_argument("--overlap", type=int, default=2)
    parser.add_argument("--partitions", type=int, default=2, help="independent partitions (default 2)")
    parser.add_argument("--refine", type=int, default=0, help="rounds of refinement (default 0)")
    parser.add_argument("--bucket-limit", type=float, default=2.0, help="bucket_limit; 0 for none (default 2)")
    parser.add_argument("--waves", type=int, default=8, help="rounds of bucket builds (default 8)")
    parser.add_argument("--checkpoint", action="store_true",
                        help="keep each wave's lists in files (bench/out/dask-scale/lists)")
    parser.add_argument("--k", type=int, default=15)
    parser.add_argument("--local", action="store_true", help="also run velnor.knn_graph in one process")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    if args.data:
        path = args.data
    else:
        from bench import data
        path = data.synthetic(n=args.rows, d=args.dim, n_queries=1).base_path
    rows = np.load(path, mmap_mode="r")
    size = rows.shape[0] * rows.shape[1] * 4
    limit = int(args.memory * size / args.workers)
    print(f"{path}: {rows.shape[0]} x {rows.shape[1]} float32, {size / 2**20:.0f} MiB; {args.workers} workers "
          f"of 1 thread, memory limit {limit / 2**20:.0f} MiB each ({args.memory} x the input in all); "
          f"k={args.k}, overlap={args.overlap}, partitions={args.partitions}, refine={args.refine}, "
          f"bucket_limit={args.bucket_limit or None}, waves={args.waves}, checkpoint={args.checkpoint}, "
          f"{args.chunk_rows} rows a chunk", flush=True)
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir(parents=True)

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, memory_limit=limit, processes=True,
                      dashboard_address=None, local_directory=str(OUT / "spill")) as cluster, \
            Client(cluster) as client:
        start = time.perf_counter()
        x = velnor.dask.read_npy(path, chunk_rows=args.chunk_rows)
        indices, distances = velnor.dask.knn_graph(x, args.k, n_buckets=args.buckets, overlap=args.overlap,
                                                   partitions=args.partitions, refine=args.refine,
                                                   bucket_limit=args.bucket_limit or None, waves=args.waves,
                                                   checkpoint=OUT / "lists" if args.checkpoint else None)
        writes = [dask.delayed(_write_block)(block, str(OUT / f"{name}-{i:05d}.npy"))
                  for name, array in (("indices", indices), ("distances", distances))
                  for i, block in enumerate(array.to_delayed().ravel())]
        dask.compute(*writes)
        took = time.perf_counter() - start
        peaks, cpu = client.run(_peak_rss), client.run(_cpu_seconds)
    print(f"velnor.dask.knn_graph: {took:.1f} s; peak resident memory per worker (MiB): "
          + ", ".join(f"{p / 2**20:.0f}" for p in peaks.values()) + "; processor time per worker (s): "
          + ", ".join(f"{c:.0f}" for c in cpu.values()), flush=True)

    sample = np.sort(np.random.default_rng(0).choice(rows.shape[0], 1000, replace=False))
    kth = exact_kth(path, sample, args.k - 1)
    chunk = args.chunk_rows
    found = np.stack([np.load(OUT / f"distances-{i // chunk:05d}.npy", mmap_mode="r")[i % chunk, 1:]
                      for i in sample])
    firsts = np.stack([np.load(OUT / f"indices-{i // chunk:05d}.npy", mmap_mode="r")[i % chunk, 0]
                       for i in sample])
    print(f"  recall@{args.k - 1} on 1000 sampled rows: {recall(found, kth):.4f}; row itself first: "
          f"{bool((firsts == sample).all())}", flush=True)
    if args.local:
        took, local, peak, cpu = run_local(path, args.k, sample)
        print(f"velnor.knn_graph in one process: {took:.1f} s, {cpu:.0f} s of processor time, peak resident "
              f"memory {peak / 2**20:.0f} MiB, recall@{args.k - 1} {recall(local, kth):.4f}")


if __name__ == "__main__":
    os.environ.setdefault("MALLOC_TRIM_THRESHOLD_", "65536")
    main()
