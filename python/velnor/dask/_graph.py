"""The kNN graph of a dask array's rows, built bucket by bucket on the workers."""

from __future__ import annotations

import operator
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from velnor._arguments import count, metric_name, seed_value, workers
from velnor.dask import _partition
from velnor.dask._merge import k_nearest
from velnor.knn import knn_graph as _local_knn_graph

# Candidate lists of one bucket: (row numbers, their neighbours, distances).
_Lists = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float32]]


def _bucket_lists(bucket: tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]], k: int,
                  metric: str, seed: int, number: int, n_jobs: int) -> _Lists:
    """The kNN graph of one bucket's rows, in global row numbers."""
    ids, rows = bucket
    if len(ids) == 0:
        return ids, np.empty((0, k), np.int64), np.empty((0, k), np.float32)
    local_k = min(k, len(ids))
    graph = _local_knn_graph(rows, local_k, metric, n_jobs=n_jobs, seed=(seed + number) % 2**64)
    return ids, ids[graph.indices], graph.distances


def _split_by_chunk(lists: _Lists, starts: tuple[int, ...]) -> list[_Lists]:
    """A bucket's lists cut by the input chunk their rows belong to."""
    ids, neighbours, distances = lists
    # Bucket rows come in the chunks' order, so each chunk's rows are one run.
    cuts = np.searchsorted(ids, starts)
    return [(ids[a:b], neighbours[a:b], distances[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]


def _merge(start: int, size: int, k: int, *pieces: _Lists
           ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """One chunk's rows: the k nearest of the candidates from all their buckets.

    Candidates are ordered by (row, distance, neighbour) and a neighbour met
    twice keeps its smaller distance, so the result does not depend on the
    order of the pieces. The row itself comes first.
    """
    rows = np.concatenate([np.repeat(p[0] - start, p[1].shape[1]) for p in pieces])
    cand = np.concatenate([p[1].ravel() for p in pieces])
    dist = np.concatenate([p[2].ravel() for p in pieces]).astype(np.float32)
    dist[cand == rows + start] = -1.0  # self first, whatever ties at distance 0
    indices, distances, found = k_nearest(rows, cand, dist, size, k)
    if found.min() < k:
        short = int(np.argmin(found))
        raise RuntimeError(f"row {start + short} found {found[short]} candidates for {k} neighbours: its "
                           "buckets are too small; use fewer buckets or more overlap")
    return indices, np.maximum(distances, 0.0)


def knn_graph(x: da.Array, n_neighbors: int = 15, metric: str = "euclidean", *,
              n_buckets: int | None = None, overlap: int = 3, seed: int = 0,
              n_jobs: int | None = 1) -> tuple[da.Array, da.Array]:
    """The approximate k-nearest-neighbour graph of the rows of a dask array.

    Parameters
    ----------
    x : dask.array.Array of shape (n_samples, n_features)
        The rows, chunked by rows with one chunk across the columns; any real
        dtype (converted to float32 on the workers).
    n_neighbors : int, default 15
        Neighbours per row, the row itself included.
    metric : {"euclidean", "cosine"}, default "euclidean"
    n_buckets : int or None, default None
        Buckets of the global partition; None for one per row chunk. A
        bucket holds about n_samples * overlap / n_buckets rows and is built
        in one task.
    overlap : int, default 3
        Buckets each row joins (its nearest pivots'). More finds more
        neighbours that lie across a bucket's border, and moves and builds
        that many copies of every row.
    seed : int, default 0
        Seed of the sample, the pivots and the buckets' builds. The same
        seed and chunking give the same graph on any scheduler and any
        number of workers.
    n_jobs : int or None, default 1
        Threads of each bucket's build inside a worker task (velnor's rule:
        None or -1 for every logical CPU). One suits workers that run a
        task per core.

    Returns
    -------
    indices : dask.array.Array of shape (n_samples, n_neighbors), int64
        Row i's neighbours in global row numbers, nearest first; column 0
        is i itself. Chunked by rows as `x`.
    distances : dask.array.Array of shape (n_samples, n_neighbors), float32
        Their distances (Euclidean, or cosine distance 1 - cos).

    Raises
    ------
    ValueError
        If `x` is not 2-D, has unknown chunk sizes or several chunks across
        its columns, or if n_neighbors is out of range. A chunk holding NaN
        or infinity, or of another width than the array, is named in the
        error, raised by the first pass over the chunks before any build.

    Notes
    -----
    The call runs one pass over the chunks at once (checks and a sample
    that comes to the client); the rest is lazy: compute or persist the
    results. `x` is read twice, so persist it first when it is costly to
    produce. The rows never pass through the client.
    """
    x = _partition.check_input(x)
    k = count(n_neighbors, "n_neighbors", minimum=1)
    n = x.shape[0]
    if k > n:
        raise ValueError(f"n_neighbors={k} is larger than the number of rows ({n})")
    metric, seed = metric_name(metric), seed_value(seed)
    workers(n_jobs)  # checked here, counted on each worker
    jobs = n_jobs
    chunks = len(x.chunks[0])
    buckets = chunks if n_buckets is None else count(n_buckets, "n_buckets", minimum=1)
    overlap = min(count(overlap, "overlap", minimum=1), buckets)
    buckets = max(1, min(buckets, n // max(k, 1)))

    found = _partition.survey(x, buckets, seed)
    sample = _partition.unit_rows(found.sample) if metric == "cosine" else found.sample
    pivots = _partition.kmeans(sample, buckets, seed)
    buckets = pivots.shape[0]
    overlap = min(overlap, buckets)
    token = tokenize(x, k, metric, buckets, overlap, seed, jobs)
    layer, bucket_keys = _partition.bucket_layer(x, found, pivots, overlap, metric == "cosine", token)

    lists, pieces, merged = f"bucket-lists-{token}", f"lists-piece-{token}", f"knn-merge-{token}"
    for b, key in enumerate(bucket_keys):
        layer[(lists, b)] = (_bucket_lists, key, k, metric, seed, b, jobs)
        layer[(lists, "split", b)] = (_split_by_chunk, (lists, b), found.starts)
        for c in range(chunks):
            layer[(pieces, b, c)] = (operator.getitem, (lists, "split", b), c)
    for c in range(chunks):
        size = found.starts[c + 1] - found.starts[c]
        layer[(merged, c, 0)] = (_merge, found.starts[c], size, k, *[(pieces, b, c) for b in range(buckets)])
    graph = HighLevelGraph.from_collections(merged, layer, dependencies=[x])
    # One block per input chunk, each the pair (indices, distances) of its rows.
    pairs = da.Array(graph, merged, (x.chunks[0], (1,)), meta=np.empty((0, 0), object))
    out_chunks = (x.chunks[0], (k,))
    return (pairs.map_blocks(operator.itemgetter(0), chunks=out_chunks, meta=np.empty((0, 0), np.int64)),
            pairs.map_blocks(operator.itemgetter(1), chunks=out_chunks, meta=np.empty((0, 0), np.float32)))
