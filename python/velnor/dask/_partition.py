"""The global partition shared by the distributed kNN graph and index.

A first pass over the row chunks (on the workers) checks every chunk and
draws a small sample of its rows; only the sample comes to the client, which
places pivots on it (a few rounds of k-means). Rows are then routed on the
workers to their nearest pivots, and each pivot's bucket gathers its rows
from every chunk. Every draw is seeded by the call's seed and the chunk's
number, and every gather keeps the chunks' order, so the buckets do not
depend on the number of workers or the order in which tasks finish.
"""

from __future__ import annotations

import math
import operator
from dataclasses import dataclass
from typing import Any

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

# Rows drawn per pivot for the k-means sample, and the sample's bounds.
_SAMPLE_PER_PIVOT = 64
_SAMPLE_MIN, _SAMPLE_MAX = 4_000, 200_000
_KMEANS_ROUNDS = 12


@dataclass(frozen=True)
class Survey:
    """What the first pass learnt: each chunk's first row and row count, and the sample."""

    starts: tuple[int, ...]
    sample: npt.NDArray[np.float32]

    @property
    def n(self) -> int:
        return self.starts[-1]


def chunk_rng(seed: int, chunk: int, purpose: int) -> np.random.Generator:
    return np.random.default_rng([seed, chunk, purpose])


def unit_rows(rows: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """Rows scaled to unit length (zero rows kept as they are)."""
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return np.asarray(rows / np.where(norms > 0, norms, 1), dtype=np.float32)


def _check_chunk(block: Any, chunk: int, start: int, width: int, rate: float, seed: int
                 ) -> tuple[str | None, npt.NDArray[np.float32]]:
    """A chunk's problem (None when sound) and its sample of rows."""
    rows = np.asarray(block)
    stop = start + (rows.shape[0] if rows.ndim else 0)
    where = f"chunk {chunk} (rows {start} to {stop - 1})"
    if rows.ndim != 2:
        return f"{where} is not 2-D: shape {rows.shape}", np.empty((0, width), np.float32)
    if rows.shape[1] != width:
        return (f"{where} has {rows.shape[1]} columns, the array {width}",
                np.empty((0, width), np.float32))
    if rows.dtype.kind not in "fiu":
        return f"{where} holds {rows.dtype}, not real numbers", np.empty((0, width), np.float32)
    rows = rows.astype(np.float32, copy=False)
    bad = ~np.isfinite(rows).all(axis=1)
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        return (f"{where} holds NaN or infinity (first in row {start + first})",
                np.empty((0, width), np.float32))
    rng = chunk_rng(seed, chunk, 0)
    taken = rng.random(rows.shape[0]) < rate
    return None, np.ascontiguousarray(rows[taken])


def check_input(x: da.Array, name: str = "x") -> da.Array:
    """`x` as a 2-D dask array with known row chunks and one chunk across columns."""
    if not isinstance(x, da.Array):
        raise TypeError(f"{name} must be a dask array, got {type(x).__name__}")
    if x.ndim != 2:
        raise ValueError(f"{name} must be a 2-D dask array, got {x.ndim} dimension(s)")
    if any(math.isnan(c) for c in x.chunks[0]):
        raise ValueError(f"{name} has unknown chunk sizes; call {name}.compute_chunk_sizes() first")
    if len(x.chunks[1]) != 1:
        raise ValueError(f"{name} must have one chunk across its {x.shape[1]} columns, got chunks "
                         f"{x.chunks[1]}; use {name}.rechunk({{1: -1}})")
    if x.shape[0] == 0 or x.shape[1] == 0:
        raise ValueError(f"{name} is empty (shape {x.shape})")
    if x.dtype.kind not in "fiu":
        raise ValueError(f"{name} holds {x.dtype}; it must hold real numbers")
    return x


def survey(x: da.Array, n_pivots: int, seed: int) -> Survey:
    """The first pass: every chunk checked and sampled on the workers.

    Raises ValueError naming the first bad chunk, before any other work.
    """
    sizes = x.chunks[0]
    starts = tuple(int(s) for s in np.concatenate([[0], np.cumsum(sizes)]))
    n, width = starts[-1], x.shape[1]
    target = min(n, max(_SAMPLE_MIN, min(_SAMPLE_MAX, _SAMPLE_PER_PIVOT * n_pivots)))
    rate = min(1.0, 1.2 * target / n)
    blocks = x.to_delayed().ravel()
    checks = [dask.delayed(_check_chunk, pure=True)(block, i, starts[i], width, rate, seed)
              for i, block in enumerate(blocks)]
    results = dask.compute(*checks)
    for problem, _ in results:
        if problem is not None:
            raise ValueError(problem)
    return Survey(starts, np.concatenate([sample for _, sample in results]))


def kmeans(sample: npt.NDArray[np.float32], n_pivots: int, seed: int, run: int = 0) -> npt.NDArray[np.float32]:
    """Pivots: a few rounds of Lloyd's k-means on the sample from distinct
    random rows (drawn by seed and run); a pivot that loses all its rows
    keeps its place."""
    rng = np.random.default_rng([seed, 1] if run == 0 else [seed, 1, run])
    n_pivots = min(n_pivots, len(sample))
    centres = sample[np.sort(rng.choice(len(sample), n_pivots, replace=False))].astype(np.float64)
    points = sample.astype(np.float64)
    for _ in range(_KMEANS_ROUNDS):
        nearest = nearest_pivots(points, centres, 1)[:, 0]
        counts = np.bincount(nearest, minlength=n_pivots)
        sums = np.zeros_like(centres)
        np.add.at(sums, nearest, points)
        moved = counts > 0
        centres[moved] = sums[moved] / counts[moved, None]
    return centres.astype(np.float32)


def nearest_pivots(rows: npt.NDArray[Any], pivots: npt.NDArray[Any], count: int) -> npt.NDArray[np.intp]:
    """Each row's `count` nearest pivots, nearest first (ties by pivot number)."""
    return _nearest(_scores(rows, pivots), count)


def _scores(rows: npt.NDArray[Any], pivots: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Squared distances from the rows to the pivots, less the rows' squared lengths."""
    return (pivots * pivots).sum(axis=1)[None, :] - 2.0 * (rows @ pivots.T)


def _nearest(scores: npt.NDArray[Any], count: int) -> npt.NDArray[np.intp]:
    if count < scores.shape[1]:
        part = np.argpartition(scores, count - 1, axis=1)[:, :count]
    else:
        part = np.broadcast_to(np.arange(scores.shape[1]), scores.shape).copy()
    order = np.lexsort((part, np.take_along_axis(scores, part, axis=1)), axis=1)
    return np.take_along_axis(part, order, axis=1)


def room(rows: int, pivots: int, copies: int, limit: float) -> int:
    """Rows a chunk of `rows` rows may send to one bucket: `limit` times its
    share of a bucket of the mean size, rounded up."""
    return math.ceil(limit * rows * copies / pivots)


def capped_pivots(rows: npt.NDArray[Any], pivots: npt.NDArray[Any], copies: int, limit: float | None
                  ) -> npt.NDArray[np.intp]:
    """Each row's `copies` buckets: its nearest pivots that have room, when a
    chunk may send at most room(len(rows), ..., limit) rows to each bucket
    (no bound when `limit` is None). -1 where a row found fewer buckets.

    Rows claim buckets in rounds of their next nearest pivot; where a bucket
    has less room than claims, rows with fewer buckets so far come first,
    then the nearer ones (then the lower row). Every row gets at least one
    bucket: while one has none, the buckets together have room for more
    than all the others' copies.
    """
    count = pivots.shape[0]
    copies = min(copies, count)
    if limit is None:
        return nearest_pivots(rows, pivots, copies)
    scores = _scores(rows, pivots)
    # The nearest few pivots serve almost every row; the rest are ranked
    # only if some row is still short of buckets after them.
    order = _nearest(scores, min(count, copies + 4))
    space = np.full(count, room(len(rows), count, copies, limit), np.int64)
    chosen = np.full((len(rows), copies), -1, np.intp)
    held = np.zeros(len(rows), np.intp)
    for rank in range(count):
        claim = np.flatnonzero(held < copies)
        if len(claim) == 0:
            break
        if rank == order.shape[1]:
            order = _nearest(scores, count)
        bucket = order[claim, rank]
        fresh = (chosen[claim] != bucket[:, None]).all(axis=1)  # the full ranking may reorder ties
        claim, bucket = claim[fresh], bucket[fresh]
        seq = np.lexsort((claim, scores[claim, bucket], held[claim], bucket))
        claim, bucket = claim[seq], bucket[seq]
        first = np.searchsorted(bucket, np.arange(count))
        place = np.arange(len(claim)) - first[bucket]
        won = place < space[bucket]
        claim, bucket = claim[won], bucket[won]
        chosen[claim, held[claim]] = bucket
        held[claim] += 1
        space -= np.bincount(bucket, minlength=count)
    return chosen


def _route(block: Any, start: int, pivots: npt.NDArray[np.float32], overlap: int, cosine: bool, first: int,
           stop: int, limit: float | None = None) -> list[tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]]:
    """A chunk's rows split by bucket: (global row numbers, rows) for each of
    the buckets first..stop-1."""
    rows = np.ascontiguousarray(np.asarray(block), dtype=np.float32)
    nearest = capped_pivots(unit_rows(rows) if cosine else rows, pivots, overlap, limit)
    ids = np.arange(start, start + rows.shape[0], dtype=np.int64)
    pieces = []
    for b in range(first, stop):
        mine = (nearest == b).any(axis=1)
        pieces.append((ids[mine], rows[mine]))
    return pieces


def _gather(*pieces: tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]
            ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """A bucket: its pieces from every chunk, in the chunks' order."""
    return (np.concatenate([p[0] for p in pieces]),
            np.concatenate([p[1] for p in pieces]))


def bucket_layer(x: da.Array, survey: Survey, pivots: npt.NDArray[np.float32], overlap: int,
                 cosine: bool, token: str, buckets: range | None = None, limit: float | None = None
                 ) -> tuple[dict[Any, Any], dict[int, tuple[str, int]]]:
    """The tasks that route every chunk of `x` and gather the given buckets
    (all by default), with each bucket's key, which holds (global row
    numbers, rows). Only a chunk's piece for a bucket moves to the bucket's
    worker, never the whole chunk. With `limit`, a bucket holds at most
    limit * n * overlap / buckets rows plus one per chunk (capped_pivots)."""
    buckets = range(pivots.shape[0]) if buckets is None else buckets
    route, piece, bucket = f"route-{token}", f"route-piece-{token}", f"bucket-{token}"
    pivots_key = f"pivots-{token}"
    layer: dict[Any, Any] = {pivots_key: pivots}
    blocks: Any = x.__dask_keys__()
    for c in range(len(survey.starts) - 1):
        layer[(route, c)] = (_route, blocks[c][0], survey.starts[c], pivots_key, overlap, cosine,
                             buckets.start, buckets.stop, limit)
        for i, b in enumerate(buckets):
            layer[(piece, c, b)] = (operator.getitem, (route, c), i)
    for b in buckets:
        layer[(bucket, b)] = (_gather, *[(piece, c, b) for c in range(len(survey.starts) - 1)])
    return layer, {b: (bucket, b) for b in buckets}
