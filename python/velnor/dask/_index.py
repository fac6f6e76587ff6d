"""An index whose shards are built and kept on the workers of a Dask cluster."""

from __future__ import annotations

import json
import operator
import os
from typing import Any, BinaryIO, cast

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt
from dask.base import tokenize
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from velnor._arguments import as_matrix, count, metric_name, seed_value, workers
from velnor._atomic import write_atomically
from velnor.dask import _partition
from velnor.dask._merge import k_nearest
from velnor.index import Index as _LocalIndex

_FORMAT, _VERSION = "velnor-dask-index", 1
MANIFEST = "manifest.json"


class _Shard:
    """One shard: its rows' global numbers and the index over those rows
    (None for a shard that got no rows)."""

    __slots__ = ("ids", "index")

    def __init__(self, ids: npt.NDArray[np.int64], index: _LocalIndex | None) -> None:
        self.ids, self.index = ids, index


def _build_shard(bucket: tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]], metric: str, seed: int,
                 number: int, n_jobs: int) -> _Shard:
    ids, rows = bucket
    if len(ids) == 0:
        return _Shard(ids, None)
    return _Shard(ids, _LocalIndex(rows, metric, n_jobs=n_jobs, seed=(seed + number) % 2**64))


def _query_shard(shard: _Shard, asked: tuple[npt.NDArray[np.intp], npt.NDArray[np.float32]], k: int,
                 beam_l: int | None) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    """The shard's nearest rows of the queries routed to it, in global numbers."""
    positions, queries = asked
    if shard.index is None or len(positions) == 0:
        return positions[:0], np.empty((0, 0), np.int64), np.empty((0, 0), np.float32)
    found, distances = shard.index.query(queries, min(k, len(shard.ids)), beam_l=beam_l)
    return positions, shard.ids[found], distances


def _route_queries(block: Any, pivots: npt.NDArray[np.float32], sizes: npt.NDArray[np.int64], n_probe: int,
                   k: int, cosine: bool) -> list[tuple[npt.NDArray[np.intp], npt.NDArray[np.float32]]]:
    """The queries of a block split by shard: each visits its n_probe nearest
    shards, and more (in order of distance) until they hold k rows."""
    queries = as_matrix(block, "queries", rows_needed=False)
    order = _partition.nearest_pivots(_partition.unit_rows(queries) if cosine else queries, pivots,
                                      pivots.shape[0])
    held = np.cumsum(sizes[order], axis=1)
    needed = np.maximum(n_probe, (held < k).sum(axis=1) + 1)
    visit = np.arange(order.shape[1])[None, :] < needed[:, None]
    pieces = []
    for s in range(pivots.shape[0]):
        positions = np.flatnonzero(((order == s) & visit).any(axis=1))
        pieces.append((positions, queries[positions]))
    return pieces


def _merge_answers(size: int, k: int, *answers: tuple[npt.NDArray[np.intp], npt.NDArray[np.int64],
                                                      npt.NDArray[np.float32]]
                   ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
    rows = np.concatenate([np.repeat(a[0], a[1].shape[1]) for a in answers])
    cand = np.concatenate([a[1].ravel() for a in answers])
    dist = np.concatenate([a[2].ravel() for a in answers])
    indices, distances, _ = k_nearest(rows, cand, dist, size, k)
    return indices, distances


def _save_shard(shard: _Shard, folder: str, number: int) -> dict[str, Any]:
    entry: dict[str, Any] = {"rows": len(shard.ids), "ids": f"shard-{number:05d}-ids.npy",
                             "index": None if shard.index is None else f"shard-{number:05d}.vix"}
    write_atomically(os.path.join(folder, entry["ids"]), lambda f: np.save(f, shard.ids))
    if shard.index is not None:
        shard.index.save(os.path.join(folder, entry["index"]))
    return entry


def _load_shard(folder: str, entry: dict[str, Any], mmap: bool, n_jobs: int | None) -> _Shard:
    ids = np.load(os.path.join(folder, entry["ids"]), allow_pickle=False)
    if ids.shape != (entry["rows"],):
        raise ValueError(f"{folder}: {entry['ids']} holds {ids.shape} row numbers, the manifest says "
                         f"{entry['rows']}")
    index = None
    if entry["index"] is not None:
        index = _LocalIndex.load(os.path.join(folder, entry["index"]), mmap, n_jobs=n_jobs)
        if len(index) != entry["rows"]:
            raise ValueError(f"{folder}: {entry['index']} holds {len(index)} rows, the manifest says "
                             f"{entry['rows']}")
    return _Shard(ids, index)


def _current_client() -> Any:
    """The distributed client that Dask computes with now, or None."""
    try:
        from distributed import get_client
        return get_client()
    except (ImportError, ValueError):
        return None


class Index:
    """An approximate nearest-neighbour index over the rows of a dask array,
    in shards built and kept on the workers.

    Rows are split by a global partition (pivots placed by k-means on a
    sample of the rows): each row goes to its nearest pivot's shard, and a
    `velnor.Index` is built over each shard in a task. When Dask computes
    with a distributed client, the shards stay in the workers' memory;
    otherwise they come into this process. A query visits its `n_probe`
    nearest shards (more when those hold fewer than k rows) and keeps the
    k nearest of their answers.

    Parameters
    ----------
    x : dask.array.Array of shape (n_samples, n_features)
        The rows, chunked by rows with one chunk across the columns.
    metric : {"euclidean", "cosine"}, default "euclidean"
    n_shards : int or None, default None
        Shards of the partition; None for one per row chunk.
    seed : int, default 0
        Seed of the sample, the pivots and the shards' builds.
    n_jobs : int or None, default 1
        Threads of each shard's build and queries inside a task.

    Raises
    ------
    ValueError
        As `velnor.dask.knn_graph`: a bad chunk is named in the error.
    """

    def __init__(self, x: da.Array, metric: str = "euclidean", *, n_shards: int | None = None, seed: int = 0,
                 n_jobs: int | None = 1) -> None:
        x = _partition.check_input(x)
        metric, seed = metric_name(metric), seed_value(seed)
        workers(n_jobs)  # checked here, counted on each worker
        jobs = n_jobs
        shards = len(x.chunks[0]) if n_shards is None else count(n_shards, "n_shards", minimum=1)
        shards = max(1, min(shards, x.shape[0]))
        found = _partition.survey(x, shards, seed)
        sample = _partition.unit_rows(found.sample) if metric == "cosine" else found.sample
        pivots = _partition.kmeans(sample, shards, seed)
        token = tokenize(x, metric, pivots, seed, jobs)
        layer, bucket_keys = _partition.bucket_layer(x, found, pivots, 1, metric == "cosine", token)
        name = f"shard-{token}"
        for s, key in bucket_keys.items():
            layer[(name, s)] = (_build_shard, key, metric, seed, s, jobs)
        graph = HighLevelGraph.from_collections(name, layer, dependencies=[cast(Any, x)])
        built = [Delayed((name, s), graph, layer=name) for s in range(len(bucket_keys))]
        self._client = _current_client()
        self._shards: list[Any] = self._client.compute(built) if self._client else list(dask.compute(*built))
        sizes = self._client.gather([self._client.submit(_rows_of, s) for s in self._shards]) \
            if self._client else [len(s.ids) for s in self._shards]
        self._setup(metric, x.shape[1], pivots, np.asarray(sizes, np.int64), jobs)

    def _setup(self, metric: str, dim: int, pivots: npt.NDArray[np.float32], sizes: npt.NDArray[np.int64],
               n_jobs: int | None) -> None:
        self._metric, self._dim, self._pivots, self._sizes, self._n_jobs = metric, dim, pivots, sizes, n_jobs

    @property
    def metric(self) -> str:
        """The metric the index ranks by: "euclidean" or "cosine"."""
        return self._metric

    @property
    def dim(self) -> int:
        """Number of features of each row."""
        return self._dim

    @property
    def shard_sizes(self) -> list[int]:
        """Rows held by each shard."""
        return [int(s) for s in self._sizes]

    @property
    def on_cluster(self) -> bool:
        """Whether the shards live on the workers of a distributed cluster."""
        return self._client is not None

    def __len__(self) -> int:
        return int(self._sizes.sum())

    def __repr__(self) -> str:
        where = "on a cluster" if self.on_cluster else "in this process"
        return (f"velnor.dask.Index(n={len(self)}, dim={self.dim}, metric={self.metric!r}, "
                f"shards={len(self._sizes)}, {where})")

    def query(self, queries: Any, k: int = 10, *, n_probe: int = 3, beam_l: int | None = None
              ) -> tuple[Any, Any]:
        """The k nearest indexed rows of each query.

        Parameters
        ----------
        queries : array-like or dask.array.Array of shape (n_queries, n_features)
            NumPy rows (answered at once), or a dask array chunked by rows
            (answered lazily, one result block per query chunk).
        k : int, default 10
        n_probe : int, default 3
            Shards each query visits, nearest pivot first.
        beam_l : int or None, default None
            Search width inside each shard, as in `velnor.Index.query`.

        Returns
        -------
        indices, distances
            Arrays of shape (n_queries, k) in global row numbers, nearest
            first: NumPy arrays for NumPy queries, dask arrays for dask ones.
        """
        k = count(k, "k", minimum=1)
        if k > len(self):
            raise ValueError(f"k={k} is larger than the number of indexed rows ({len(self)})")
        n_probe = min(count(n_probe, "n_probe", minimum=1), len(self._sizes))
        beam = None if beam_l is None else count(beam_l, "beam_l", minimum=1)
        lazy = isinstance(queries, da.Array)
        if lazy:
            q = queries
            if q.ndim != 2 or len(q.chunks[1]) != 1:
                raise ValueError("queries must be a 2-D dask array with one chunk across its columns")
        else:
            q = da.from_array(as_matrix(queries, "queries", rows_needed=False), chunks=(-1, -1))
        if q.shape[1] != self._dim:
            raise ValueError(f"queries have {q.shape[1]} features, the index has {self._dim}")
        blocks = q.to_delayed().ravel()
        shards = len(self._sizes)
        answers = []
        for c, block in enumerate(blocks):
            routed = dask.delayed(_route_queries, pure=False)(block, self._pivots, self._sizes, n_probe, k,
                                                             self._metric == "cosine")
            found = [dask.delayed(_query_shard, pure=False)(self._shards[s], routed[s], k, beam)
                     for s in range(shards)]
            merged = dask.delayed(_merge_answers, pure=False)(q.chunks[0][c], k, *found)
            answers.append(merged)
        if lazy:
            indices = da.concatenate([da.from_delayed(dask.delayed(operator.itemgetter(0))(m),
                                                      (q.chunks[0][c], k), np.int64)
                                      for c, m in enumerate(answers)])
            distances = da.concatenate([da.from_delayed(dask.delayed(operator.itemgetter(1))(m),
                                                        (q.chunks[0][c], k), np.float32)
                                        for c, m in enumerate(answers)])
            return indices, distances
        if self._client is not None:
            (indices, distances), = self._client.gather(self._client.compute(answers))
        else:
            (indices, distances), = dask.compute(*answers)
        return indices, distances

    # ------------------------------------------------------------ persistence

    def save(self, folder: str | os.PathLike[str]) -> None:
        """Writes the index to `folder`: one velnor index file and one file
        of row numbers per shard, the pivots, and `manifest.json`.

        Each worker writes its own shards (the folder must be reachable
        from the workers, on a shared file system); the manifest is written
        last, so a folder with a manifest holds a whole index.
        """
        folder = os.fspath(folder)
        os.makedirs(folder, exist_ok=True)
        if self._client is not None:
            entries = self._client.gather([self._client.submit(_save_shard, s, folder, i, pure=False)
                                           for i, s in enumerate(self._shards)])
        else:
            entries = [_save_shard(s, folder, i) for i, s in enumerate(self._shards)]
        write_atomically(os.path.join(folder, "pivots.npy"), lambda f: np.save(f, self._pivots))
        manifest = {"format": _FORMAT, "version": _VERSION, "metric": self._metric, "dim": self._dim,
                    "rows": len(self), "pivots": "pivots.npy", "shards": entries}
        text = json.dumps(manifest, indent=1).encode()
        def write(f: BinaryIO) -> None:
            f.write(text)

        write_atomically(os.path.join(folder, MANIFEST), write)

    @classmethod
    def load(cls, folder: str | os.PathLike[str], *, client: Any = None, mmap: bool = False,
             n_jobs: int | None = 1) -> Index:
        """An index saved with `save`: onto the workers of `client`, or into
        this process when `client` is None.

        Raises
        ------
        ValueError
            If the folder holds no velnor dask index, or its files disagree
            with the manifest; the message names the folder.
        """
        folder = os.fspath(folder)
        workers(n_jobs)
        jobs = n_jobs
        path = os.path.join(folder, MANIFEST)
        try:
            with open(path, "rb") as f:
                manifest = json.load(f)
        except FileNotFoundError:
            raise ValueError(f"{folder}: no {MANIFEST}; not a saved velnor.dask.Index") from None
        except json.JSONDecodeError as e:
            raise ValueError(f"{path}: not valid JSON ({e})") from None
        if not isinstance(manifest, dict) or manifest.get("format") != _FORMAT:
            raise ValueError(f"{path}: not the manifest of a velnor.dask.Index")
        if manifest.get("version") != _VERSION:
            raise ValueError(f"{path}: format version {manifest.get('version')!r}, this velnor reads {_VERSION}")
        pivots = np.load(os.path.join(folder, manifest["pivots"]), allow_pickle=False)
        entries = manifest["shards"]
        if pivots.shape != (len(entries), manifest["dim"]):
            raise ValueError(f"{folder}: pivots of shape {pivots.shape} for {len(entries)} shards")
        index = cls.__new__(cls)
        index._client = client
        if client is not None:
            index._shards = [client.submit(_load_shard, folder, e, mmap, jobs, pure=False) for e in entries]
            client.gather(index._shards)  # a bad file fails here, not at the first query
        else:
            index._shards = [_load_shard(folder, e, mmap, jobs) for e in entries]
        index._setup(manifest["metric"], manifest["dim"], pivots.astype(np.float32),
                     np.array([e["rows"] for e in entries], np.int64), jobs)
        return index


def _rows_of(shard: _Shard) -> int:
    return len(shard.ids)
