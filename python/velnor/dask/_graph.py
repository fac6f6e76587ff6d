"""The kNN graph of a dask array's rows, built bucket by bucket on the workers."""

from __future__ import annotations

import math
import numbers
import operator
import os
from typing import Any

import dask.array as da
import numpy as np
import numpy.typing as npt
from dask.base import tokenize
from dask.delayed import Delayed
from dask.graph_manipulation import bind
from dask.highlevelgraph import HighLevelGraph

from velnor._arguments import count, file_path, metric_name, seed_value, workers
from velnor.dask import _checkpoint, _partition, _refine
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


def _merge(before: tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]] | None, start: int, size: int, k: int,
           *pieces: _Lists) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """One chunk's rows: the k nearest of the candidates from their buckets
    (and of the lists `before`, kept from earlier waves).

    Candidates are ordered by (row, distance, neighbour) and a neighbour met
    twice keeps its smaller distance, so the result does not depend on the
    order of the pieces or of the waves. The row itself comes first, at
    distance -1 until `_distances` reports it.
    """
    if before is not None:
        pieces = (*pieces, (np.arange(start, start + size), *before))
    rows = np.concatenate([np.repeat(p[0] - start, p[1].shape[1]) for p in pieces])
    cand = np.concatenate([p[1].ravel() for p in pieces])
    dist = np.concatenate([p[2].ravel() for p in pieces]).astype(np.float32)
    dist[cand == rows + start] = -1.0  # self first, whatever ties at distance 0
    kept = cand >= 0  # lists from earlier waves are -1 where a row had no candidates yet
    indices, distances, _ = k_nearest(rows[kept], cand[kept], dist[kept], size, k)
    return indices, distances


def _indices(pair: tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]],
             block_info: dict[Any, Any] | None = None) -> npt.NDArray[np.int64]:
    short = np.flatnonzero(pair[0][:, -1] < 0)
    if len(short):
        start = block_info[None]["array-location"][0][0] if block_info else 0
        raise RuntimeError(f"row {start + int(short[0])} found fewer candidates than n_neighbors: its buckets "
                           "are too small; use fewer buckets or more overlap")
    return pair[0]


def _distances(pair: tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]) -> npt.NDArray[np.float32]:
    return np.maximum(pair[1], 0.0)


def _nothing(*_: object) -> None:
    """Marks that its inputs are done."""


def _bucket_limit(value: object) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"bucket_limit must be a number or None, got {type(value).__name__}")
    if not 1.0 <= float(value) < math.inf:
        raise ValueError(f"bucket_limit must be at least 1 and finite, got {value}")
    return float(value)


def _mark_built(layer: dict[Any, Any], built: str, keys: list[Any]) -> str:
    """Adds the key `built`, done when all `keys` are. One task per key runs
    where that key's value is, so nothing moves."""
    for i, key in enumerate(keys):
        layer[(built, i)] = (_nothing, key)
    layer[built] = (_nothing, *[(built, i) for i in range(len(keys))])
    return built


def knn_graph(x: da.Array, n_neighbors: int = 15, metric: str = "euclidean", *,
              n_buckets: int | None = None, overlap: int = 2, partitions: int = 2, refine: int = 0,
              bucket_limit: float | None = 2.0, waves: int = 1, checkpoint: str | os.PathLike[str] | None = None,
              seed: int = 0,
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
    overlap : int, default 2
        Buckets each row joins (its nearest pivots'). More finds more
        neighbours that lie across a bucket's border, and moves and builds
        that many copies of every row.
    partitions : int, default 2
        Independent partitions (pivots from the same sample, drawn apart)
        whose buckets all feed each row's candidates: a row on a border in
        one partition is seldom on one in another. Each moves and builds
        `overlap` copies of every row.
    refine : int, default 0
        Rounds of refinement after the buckets are merged (none by default:
        a group's task holds its rows' neighbours too, which at 1,000,000
        rows on two workers with 1.8 times the input passed their memory
        limit, while two partitions alone stay within 0.01 of one
        process's recall on every set measured). A round groups
        the rows by their nearest pivot of the first partition (with room,
        as for bucket_limit) and, in each
        group's task, compares every two neighbours of a row (and the rows
        that list it), offering each row those nearer than its k-th
        neighbour: it finds the neighbours that lie across bucket borders.
        Each round moves every row once more, and once for each other
        group that lists it as a neighbour.
    bucket_limit : float or None, default 2.0
        A bucket holds at most this many times the mean bucket size
        (n_samples * overlap / n_buckets) plus one row per chunk: each chunk
        sends a bucket at most bucket_limit times its share, and rows past
        that go to their next nearest pivots with room. This bounds the
        memory of a bucket's task. The refinement's groups are bounded the
        same way (with overlap 1). None for no bound (nearest pivots only).
    waves : int, default 1
        Build each partition's buckets in this many rounds, each reading `x`
        again after the previous round's buckets are built: a round holds
        only its own buckets' rows (n_samples * overlap / waves rows in all),
        so a cluster with less memory than that many copies of the input can
        build the graph. Partitions also run one after the other. The graph
        is the same for any number of waves.
    checkpoint : str or path or None, default None
        A folder that every worker can write and read. With it, the call
        computes the waves (and the refinement rounds) but the last one at
        once, and the workers write each one's running lists there (one
        file per chunk, n_samples * n_neighbors * 12 bytes in all, the
        previous wave's files removed); the next wave starts from those
        files. A worker lost in a wave then costs that wave only, where
        without files Dask recomputes every earlier wave of the lost lists.
        The returned arrays read the last files: remove the folder after
        computing them. The graph is the same with or without.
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
    results. `x` is read 1 + partitions * waves + refine * (waves + 1) times, so
    persist it first when it is costly to produce. The rows never pass through the client.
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

    runs = count(partitions, "partitions", minimum=1)
    rounds_of_refinement = count(refine, "refine", minimum=0)
    limit = _bucket_limit(bucket_limit)
    folder = None if checkpoint is None else os.fsdecode(file_path(checkpoint, "checkpoint"))
    found = _partition.survey(x, buckets, seed)
    sample = _partition.unit_rows(found.sample) if metric == "cosine" else found.sample
    pivots = [_partition.kmeans(sample, buckets, seed, run) for run in range(runs)]
    overlap = min(overlap, min(p.shape[0] for p in pivots))
    waves = min(count(waves, "waves", minimum=1), min(p.shape[0] for p in pivots))
    token = tokenize(x, k, metric, buckets, overlap, runs, rounds_of_refinement, limit, waves, seed, jobs)
    cosine = metric == "cosine"
    graph: Any = None
    partial: str | None = None
    done: Delayed | None = None  # the previous round, when it is computed with this one
    earlier: list[Any] = []  # what holds the previous round's lists
    saved: list[str] = []
    rounds = [(run, group) for run in range(runs) for group in np.array_split(np.arange(len(pivots[run])), waves)]
    first_bucket = np.concatenate([[0], np.cumsum([len(p) for p in pivots])])
    for number, (run, group) in enumerate(rounds):
        # Each round reads the rows again, after the previous round's buckets
        # are built, so that only one round's routed rows are held at a time.
        rows = x if done is None else bind(x, done, seed=(token, number))
        name = f"{token}-{number}"
        layer, bucket_keys = _partition.bucket_layer(rows, found, pivots[run], overlap, cosine, name,
                                                     range(int(group[0]), int(group[-1]) + 1), limit)
        lists, pieces, merged = f"bucket-lists-{name}", f"lists-piece-{name}", f"knn-merge-{name}"
        for b, key in bucket_keys.items():
            layer[(lists, b)] = (_bucket_lists, key, k, metric, seed, int(first_bucket[run]) + b, jobs)
            layer[(lists, "split", b)] = (_split_by_chunk, (lists, b), found.starts)
            for c in range(chunks):
                layer[(pieces, b, c)] = (operator.getitem, (lists, "split", b), c)
        for c in range(chunks):
            size = found.starts[c + 1] - found.starts[c]
            before: tuple[str, int, int] | None = None if partial is None else (partial, c, 0)
            layer[(merged, c, 0)] = (_merge, before, found.starts[c], size, k,
                                     *[(pieces, b, c) for b in bucket_keys])
        built = _mark_built(layer, f"built-{name}", [(lists, b) for b in bucket_keys])
        parents: list[Any] = [rows, *earlier]
        graph = HighLevelGraph.from_collections(merged, layer, dependencies=parents)
        done, partial = Delayed(built, graph, layer=merged), merged
        earlier = [done]
        if folder is not None and (number < len(rounds) - 1 or rounds_of_refinement):
            # The next round starts from the files, and need not wait for anything.
            graph, partial, saved = _checkpoint.save_and_reload(graph, merged, chunks, folder, name, saved)
            done, earlier = None, [Delayed((partial, 0, 0), graph, layer=partial)]
    assert partial is not None
    for step in range(rounds_of_refinement):
        # Every wave of a round joins from the same lists (`base`) and folds its
        # offers into the running lists, so the graph is the same for any waves.
        base, plans = partial, f"refine-plan-{token}-{step}"
        for wave, group in enumerate(np.array_split(np.arange(len(pivots[0])), waves)):
            name = f"{token}-{len(rounds) + step * waves + wave}"
            rows = x if done is None else bind(x, done, seed=(token, name))
            layer, offers, joins = _refine.wave_layer(rows.__dask_keys__(), found.starts, pivots[0], base, plans,
                                                      wave == 0, range(int(group[0]), int(group[-1]) + 1), k,
                                                      metric, name, limit)
            merged = f"knn-merge-{name}"
            for c in range(chunks):
                size = found.starts[c + 1] - found.starts[c]
                layer[(merged, c, 0)] = (_merge, (partial, c, 0), found.starts[c], size, k, *offers[c])
            built = _mark_built(layer, f"built-{name}", joins)
            parents = [rows, *earlier]
            graph = HighLevelGraph.from_collections(merged, layer, dependencies=parents)
            done, partial = Delayed(built, graph, layer=merged), merged
            earlier = [done]
        if folder is not None and step < rounds_of_refinement - 1:
            graph, partial, saved = _checkpoint.save_and_reload(graph, partial, chunks, folder, name, saved)
            done, earlier = None, [Delayed((partial, 0, 0), graph, layer=partial)]
    # One block per input chunk, each the pair (indices, distances) of its rows.
    pairs: Any = da.Array(graph, partial, (x.chunks[0], (1,)), meta=np.empty((0, 0), object))
    out_chunks = (x.chunks[0], (k,))
    return (pairs.map_blocks(_indices, chunks=out_chunks, meta=np.empty((0, 0), np.int64)),
            pairs.map_blocks(_distances, chunks=out_chunks, meta=np.empty((0, 0), np.float32)))
