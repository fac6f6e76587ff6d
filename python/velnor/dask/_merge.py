"""Merging candidate lists into each row's k nearest, in any order of arrival."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt


def k_nearest(rows: npt.NDArray[np.int64], cand: npt.NDArray[np.int64], dist: npt.NDArray[np.float32],
              size: int, k: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], npt.NDArray[np.intp]]:
    """The k nearest distinct candidates of each of `size` rows.

    `rows[i]` (in 0..size-1) offers candidate `cand[i]` at `dist[i]`.
    Candidates are ordered by (row, distance, candidate), and a candidate
    offered twice keeps its smaller distance, so the result is the same for
    any order of the offers. Returns the (size, k) indices and distances,
    -1 and infinity where a row had fewer than k candidates, and each row's
    count of candidates.
    """
    order = np.lexsort((dist, cand, rows))
    rows, cand, dist = rows[order], cand[order], dist[order]
    first = np.ones(len(rows), bool)
    first[1:] = (rows[1:] != rows[:-1]) | (cand[1:] != cand[:-1])
    rows, cand, dist = rows[first], cand[first], dist[first]
    order = np.lexsort((cand, dist, rows))
    rows, cand, dist = rows[order], cand[order], dist[order]
    found = np.bincount(rows, minlength=size)
    begin = np.concatenate([[0], np.cumsum(found)[:-1]]).astype(np.intp)
    rank = np.arange(len(rows)) - begin[rows]
    kept = rank < k
    indices = np.full((size, k), -1, np.int64)
    distances = np.full((size, k), np.inf, np.float32)
    indices[rows[kept], rank[kept]] = cand[kept]
    distances[rows[kept], rank[kept]] = dist[kept]
    return indices, distances, found
