"""Rows stored as .npy files, read memory-mapped by the workers themselves."""

from __future__ import annotations

import glob
import os
from collections.abc import Sequence

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt


def npy_paths(source: str | os.PathLike[str]) -> list[str]:
    """The .npy files of `source`: a file, a folder (its *.npy files) or a
    glob pattern; sorted by name."""
    text = os.fspath(source)
    if os.path.isdir(text):
        found = sorted(glob.glob(os.path.join(glob.escape(text), "*.npy")))
        if not found:
            raise ValueError(f"{text}: the folder holds no .npy file")
        return found
    if os.path.exists(text):
        return [text]
    found = sorted(glob.glob(text))
    if not found:
        raise ValueError(f"{text}: no such file, and no file matches it")
    return found


def _read_rows(path: str, start: int, stop: int) -> npt.NDArray[np.float32]:
    """Rows start..stop-1 of the file; a NaN or infinity there is named by
    the file and its row."""
    rows = np.ascontiguousarray(np.load(path, mmap_mode="r", allow_pickle=False)[start:stop], dtype=np.float32)
    bad = ~np.isfinite(rows).all(axis=1)
    if bad.any():
        raise ValueError(f"{path}: row {start + int(np.flatnonzero(bad)[0])} holds NaN or infinity")
    return rows


def read_npy(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], chunk_rows: int = 100_000
             ) -> da.Array:
    """The rows of one or more .npy files as one float32 dask array.

    Each file gives chunks of at most `chunk_rows` rows, read memory-mapped
    by the worker that needs them (the files must be reachable from the
    workers); this process reads only the files' headers.

    Parameters
    ----------
    paths : path, folder, glob pattern, or a sequence of paths
    chunk_rows : int, default 100000

    Raises
    ------
    ValueError
        If a file is not a 2-D array of real numbers, or its width differs
        from the first file's; the message names the file.
    """
    if isinstance(paths, (str, os.PathLike)):
        files = npy_paths(paths)
    else:
        files = [os.fspath(p) for p in paths]
    if chunk_rows < 1:
        raise ValueError(f"chunk_rows must be at least 1, got {chunk_rows}")
    blocks, width = [], None
    for path in files:
        try:
            header = np.load(path, mmap_mode="r", allow_pickle=False)
        except (OSError, ValueError) as e:
            raise ValueError(f"{path}: not a readable .npy file ({e})") from None
        if header.ndim != 2 or header.dtype.kind not in "fiu":
            raise ValueError(f"{path}: expected a 2-D array of real numbers, got {header.dtype} of shape "
                             f"{header.shape}")
        if width is None:
            width = header.shape[1]
        elif header.shape[1] != width:
            raise ValueError(f"{path}: {header.shape[1]} columns, the other files {width}")
        for start in range(0, header.shape[0], chunk_rows):
            stop = min(start + chunk_rows, header.shape[0])
            piece = dask.delayed(_read_rows, pure=True)(os.path.abspath(path), start, stop)
            blocks.append(da.from_delayed(piece, (stop - start, width), np.float32))
    if not blocks:
        raise ValueError(f"{files[0] if files else paths}: no rows")
    return da.concatenate(blocks)
