"""Running lists kept in files between waves, so that a lost worker costs one wave.

Dask recomputes a lost key from its inputs; the running lists of a wave are
computed from the previous wave's, so without files a worker lost in the
last wave sends Dask back to the first. With a checkpoint folder each wave
is computed on its own, its lists written by the workers (one file per
chunk), and the next wave starts from tasks that read those files.
"""

from __future__ import annotations

import os
from typing import Any

import dask
import numpy as np
import numpy.typing as npt
from dask.delayed import Delayed
from dask.highlevelgraph import HighLevelGraph

from velnor._atomic import write_atomically

_Pair = tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]


def _save(pair: _Pair, path: str) -> str:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_atomically(path, lambda f: np.savez(f, indices=pair[0], distances=pair[1]))
    return path


def _load(path: str) -> _Pair:
    with np.load(path) as saved:
        return saved["indices"], saved["distances"]


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def save_and_reload(graph: HighLevelGraph, merged: str, chunks: int, folder: str, name: str,
                    earlier: list[str]) -> tuple[HighLevelGraph, str, list[str]]:
    """Computes the lists `merged` (one key per chunk) and writes them to
    `folder` on the workers, then removes the files `earlier`. Returns a
    graph of tasks that read the new files, their key name, and the paths."""
    paths = [os.path.join(folder, f"lists-{name}-{c:05d}.npz") for c in range(chunks)]
    saved = f"checkpoint-save-{name}"
    layer: dict[Any, Any] = {(saved, c): (_save, (merged, c, 0), paths[c]) for c in range(chunks)}
    parents: list[Any] = [Delayed((merged, 0, 0), graph, layer=merged)]
    writes = HighLevelGraph.from_collections(saved, layer, dependencies=parents)
    dask.compute(*[Delayed((saved, c), writes, layer=saved) for c in range(chunks)])
    if earlier:
        dask.compute(*[dask.delayed(_remove, pure=False)(path) for path in earlier])
    loaded = f"checkpoint-load-{name}"
    reads = HighLevelGraph.from_collections(loaded, {(loaded, c, 0): (_load, paths[c]) for c in range(chunks)},
                                            dependencies=[])
    return reads, loaded, paths
