"""Refinement of a merged kNN graph by neighbour joins, on the workers.

Two neighbours of a row are often each other's neighbours, and a neighbour's
neighbour is often one's own. A round groups the rows by their nearest pivot
with room (the group's centres, at most bucket_limit times the mean), brings
to the group's task the rows of its centres and of their current
neighbours, and compares, for every centre v, every pair of rows among v's
neighbours and the centres that list v (its reverse neighbours in the
group). A row is offered each row nearer than its current
k-th neighbour; the offers are merged into each chunk's lists by the same
order-independent merge as the bucket lists, so the result does not depend
on the number of workers or the order of the tasks.

Grouping by pivot keeps the rows a group needs mostly its own: the rows move
once to their group and once more for each group that lists them as a
neighbour, never a whole chunk to a group.
"""

from __future__ import annotations

from operator import getitem
from typing import Any

import numpy as np
import numpy.typing as npt

from velnor.dask._merge import k_nearest
from velnor.dask._partition import capped_pivots, unit_rows

_Ids = npt.NDArray[np.int64]
_Pair = tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]
# Centres of a group: their row numbers, their lists and distances.
_Centres = tuple[_Ids, npt.NDArray[np.int64], npt.NDArray[np.float32]]
# Rows a group needs: row numbers (ascending), the rows, their current lists
# and each one's current k-th distance.
_Served = tuple[_Ids, npt.NDArray[np.float32], npt.NDArray[np.int64], npt.NDArray[np.float32]]

# Pairs compared in one batch of centres (bounds the batch's memory).
_PAIR_VALUES = 1 << 22


def plan(block: Any, pair: _Pair, start: int, pivots: npt.NDArray[np.float32], cosine: bool,
         starts: tuple[int, ...], limit: float | None) -> tuple[list[_Centres], list[_Ids]]:
    """A chunk's rows split by group (their nearest pivot with room), and its requests:
    for each chunk, the keys row * groups + group of the rows that the
    chunk's centres need in their groups (themselves and their neighbours)."""
    rows = np.asarray(block, dtype=np.float32)
    groups = pivots.shape[0]
    primary = capped_pivots(unit_rows(rows) if cosine else rows, pivots, 1, limit)[:, 0].astype(np.int64)
    indices, distances = pair
    ids = np.arange(start, start + len(indices), dtype=np.int64)
    order = np.argsort(primary, kind="stable")
    cuts = np.searchsorted(primary[order], np.arange(groups + 1))
    centres = [(ids[order[a:b]], indices[order[a:b]], distances[order[a:b]]) for a, b in zip(cuts[:-1], cuts[1:])]
    wanted = indices[indices >= 0] * groups + np.repeat(primary, indices.shape[1])[(indices >= 0).ravel()]
    wanted = np.unique(wanted)  # ascending by row, so each chunk's requests are one run
    cuts = np.searchsorted(wanted, np.asarray(starts, np.int64) * groups)
    return centres, [wanted[a:b] for a, b in zip(cuts[:-1], cuts[1:])]


def serve(block: Any, pair: _Pair, start: int, groups: int, first: int, stop: int,
          *requests: _Ids) -> list[_Served]:
    """The rows of this chunk that groups first..stop-1 asked for, with each
    row's current list and k-th distance (infinity when it has fewer than k)."""
    rows = np.asarray(block, dtype=np.float32)
    keys = np.unique(np.concatenate(requests))
    row, group = keys // groups - start, keys % groups
    order = np.argsort(group, kind="stable")  # stays ascending by row within a group
    cuts = np.searchsorted(group[order], np.arange(first, stop + 1))
    kth = np.where(pair[0][:, -1] >= 0, pair[1][:, -1], np.inf).astype(np.float32)
    out = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        mine = row[order[a:b]]
        out.append((mine + start, np.ascontiguousarray(rows[mine]), pair[0][mine], kth[mine]))
    return out


def _reverse(centre_pos: npt.NDArray[np.intp], lists_pos: npt.NDArray[np.intp],
             dist: npt.NDArray[np.float32], centre_of: npt.NDArray[np.intp], k: int) -> npt.NDArray[np.intp]:
    """For each centre, up to k nearest centres that list it (positions, -1 pads)."""
    m, width = lists_pos.shape
    source = np.repeat(centre_pos, width)
    target = centre_of[np.where(lists_pos >= 0, lists_pos, 0).ravel()]
    kept = (lists_pos.ravel() >= 0) & (target >= 0) & (lists_pos.ravel() != source)
    indices, _, _ = k_nearest(target[kept], source[kept], dist.ravel()[kept], m, k)
    return indices


def join(k: int, metric: str, starts: tuple[int, ...], n_chunks: int,
         *pieces: Any) -> list[tuple[_Ids, npt.NDArray[np.int64], npt.NDArray[np.float32]]]:
    """One group's offers, cut by the input chunk of the rows they are for.

    `pieces` are the group's served rows from each chunk, then its centres
    from each chunk."""
    served, centres = pieces[:n_chunks], pieces[n_chunks:]
    ids = np.concatenate([s[0] for s in served])
    width = served[0][1].shape[1]
    rows = np.concatenate([s[1] for s in served]).reshape(-1, width)
    known = np.concatenate([s[2] for s in served])
    kth = np.concatenate([s[3] for s in served])
    cosine = metric == "cosine"
    if cosine:
        rows = unit_rows(rows)
    cids = np.concatenate([c[0] for c in centres])
    lists = np.concatenate([c[1] for c in centres])
    dist = np.concatenate([c[2] for c in centres])
    empty = (np.empty(0, np.int64), np.empty((0, k), np.int64), np.empty((0, k), np.float32))
    if len(cids) == 0:
        return [empty] * (len(starts) - 1)
    centre_pos = np.searchsorted(ids, cids)
    lists_pos = _positions(ids, lists)
    known = _positions(ids, known)  # every row's current neighbours that are in this task
    centre_of = np.full(len(ids), -1, np.intp)
    centre_of[centre_pos] = np.arange(len(cids))
    reverse = _reverse(centre_pos, lists_pos, dist, centre_of, k)
    members = np.concatenate([np.where(lists_pos == centre_pos[:, None], -1, lists_pos), reverse], axis=1)

    # Thresholds in the units of the Gram matrix: squared length, or 1 - cos.
    slack = 1e-3
    limit = np.where(np.isfinite(kth), kth * kth if not cosine else kth, np.inf) * (1 + slack) + slack
    norms = (rows.astype(np.float64) ** 2).sum(1)
    per_batch = max(1, _PAIR_VALUES // (members.shape[1] * max(width, members.shape[1])))
    keys: list[npt.NDArray[np.int64]] = []  # pairs as target * len(ids) + candidate, each list distinct
    held = 0
    for a in range(0, len(members), per_batch):
        group = members[a:a + per_batch]
        valid = group >= 0
        safe = np.where(valid, group, 0)
        block = rows[safe]
        gram = np.matmul(block, block.transpose(0, 2, 1)).astype(np.float64)
        if cosine:
            measure = 1.0 - gram
        else:
            measure = norms[safe][:, :, None] + norms[safe][:, None, :] - 2.0 * gram
        keep = valid[:, :, None] & valid[:, None, :] & (safe[:, :, None] != safe[:, None, :])
        keep &= measure < limit[safe][:, :, None]
        b, i, j = np.nonzero(keep)
        target, cand = safe[b, i], safe[b, j]
        new = ~(known[target] == cand[:, None]).any(axis=1)
        keys.append(np.unique(target[new].astype(np.int64) * len(ids) + cand[new]))
        held += len(keys[-1])
        if held > _PAIR_VALUES:  # a pair met from several centres is kept once
            keys = [np.unique(np.concatenate(keys))]
            held = len(keys[0])
    pairs = np.unique(np.concatenate(keys))
    target, cand = pairs // len(ids), pairs % len(ids)
    exact = _distances(rows, target, cand, cosine)
    indices, distances, found = k_nearest(target, cand, exact, len(ids), k)
    has = np.flatnonzero(found > 0)
    offers = (ids[has], np.where(indices[has] >= 0, ids[np.where(indices[has] >= 0, indices[has], 0)], -1),
              distances[has])
    cuts = np.searchsorted(offers[0], starts)
    return [(offers[0][a:b], offers[1][a:b], offers[2][a:b]) for a, b in zip(cuts[:-1], cuts[1:])]


def _positions(ids: _Ids, rows: npt.NDArray[np.int64]) -> npt.NDArray[np.intp]:
    """Positions in `ids` (ascending) of the row numbers, -1 for those not there."""
    where = np.minimum(np.searchsorted(ids, rows), len(ids) - 1)
    return np.where((rows >= 0) & (ids[where] == rows), where, -1)


def _distances(rows: npt.NDArray[np.float32], target: npt.NDArray[np.int64], cand: npt.NDArray[np.int64],
               cosine: bool, batch: int = 1 << 16) -> npt.NDArray[np.float32]:
    """Distances of the pairs, each computed from its two rows (Euclidean, or 1 - cos of unit rows)."""
    out = np.empty(len(target), np.float32)
    for a in range(0, len(target), batch):
        t, c = rows[target[a:a + batch]], rows[cand[a:a + batch]]
        if cosine:
            out[a:a + batch] = 1.0 - np.einsum("ij,ij->i", t, c)
        else:
            out[a:a + batch] = np.sqrt(np.einsum("ij,ij->i", t - c, t - c))
    return out


def wave_layer(rows_keys: Any, starts: tuple[int, ...], pivots: npt.NDArray[np.float32], base: str,
               plans: str, first_wave: bool, groups: range, k: int, metric: str, name: str,
               limit: float | None
               ) -> tuple[dict[Any, Any], dict[int, list[tuple[str, int, int]]], list[tuple[str, int]]]:
    """The tasks of one wave of a round: the plans (in the round's first wave,
    from the lists `base`), the served rows and the joins of `groups`.

    Returns the layer, each chunk's offer keys, and the join keys."""
    chunks = len(starts) - 1
    layer: dict[Any, Any] = {}
    if first_wave:
        pivots_key = f"{plans}-pivots"
        layer[pivots_key] = pivots
        for c in range(chunks):
            layer[(plans, c)] = (plan, rows_keys[c][0], (base, c, 0), starts[c], pivots_key, metric == "cosine",
                                 starts, limit)
            layer[(plans, "centres", c)] = (getitem, (plans, c), 0)
            layer[(plans, "requests", c)] = (getitem, (plans, c), 1)
            for g in range(pivots.shape[0]):
                layer[(plans, "centre", c, g)] = (getitem, (plans, "centres", c), g)
            for to in range(chunks):
                layer[(plans, "request", c, to)] = (getitem, (plans, "requests", c), to)
    served, joined, offer = f"refine-serve-{name}", f"refine-join-{name}", f"refine-offer-{name}"
    for c in range(chunks):
        layer[(served, c)] = (serve, rows_keys[c][0], (base, c, 0), starts[c], pivots.shape[0], groups.start,
                              groups.stop, *[(plans, "request", src, c) for src in range(chunks)])
        for i, g in enumerate(groups):
            layer[(served, c, g)] = (getitem, (served, c), i)
    offers: dict[int, list[tuple[str, int, int]]] = {c: [] for c in range(chunks)}
    for g in groups:
        layer[(joined, g)] = (join, k, metric, starts, chunks, *[(served, c, g) for c in range(chunks)],
                              *[(plans, "centre", c, g) for c in range(chunks)])
        for c in range(chunks):
            layer[(offer, g, c)] = (getitem, (joined, g), c)
            offers[c].append((offer, g, c))
    return layer, offers, [(joined, g) for g in groups]
