"""A reusable index for k-nearest-neighbour queries."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import numpy.typing as npt

from velnor import _velnor
from velnor._arguments import as_matrix, count, file_path, flag, id_array, metric_name, seed_value, workers

# The name a pickled index's bytes go by in errors.
_PICKLED = "pickled velnor.Index"

# No ids given: the core's default ids (row numbers, or those after the largest).
_NO_IDS = np.empty(0, np.uint64)


class Index:
    """An approximate nearest-neighbour index over the rows of `data`.

    Parameters
    ----------
    data : array-like of shape (n_samples, n_features)
        The rows to index; converted to float32 (copied only when needed).
        The index keeps its own copy: later changes to `data` do not reach it.
    metric : {"euclidean", "cosine", "ip"}, default "euclidean"
        "cosine" ranks by the cosine distance 1 - cos(a, b); "ip" (also
        "inner_product") by the largest inner product a . b, for rows of any
        length (see Notes).
    n_jobs : int or None, default -1
        Worker threads for the build and for queries; None or -1 for every
        logical CPU.
    seed : int, default 0
        Seed of the build's random partitions; the same seed gives the same
        index whatever the number of threads.
    verbose : bool, default False
        Show on standard error which stage of the build runs, how far it is
        and the time left, updated while the work runs.
    ids : array-like of int of shape (n_samples,), optional
        The 64-bit integer id of each row, all distinct, which `query`
        returns in place of row numbers. By default row i has id i.

    Raises
    ------
    ValueError
        If `data` is not 2-D, empty, or holds NaN or infinity, if `ids`
        repeats an id or has another length, or an argument is out of range.
    TypeError
        If an argument has the wrong type.

    See Also
    --------
    Index.load : An index saved with `save`.

    Notes
    -----
    Queries start from the indexed rows nearest to them among an even
    sample. Narrow searches (beam_l up to 24) find those from the sample's
    leading principal axes, which is faster and nearly always the same;
    wider ones measure the whole sample. Searches walk the graph on a copy
    of the rows rounded to bfloat16 (2 bytes a value, held besides the
    float32 rows), which halves the memory they read, and measure the
    nearest they find (twice the neighbours asked for) in float32: the
    distances returned are exact.

    An index pickles (and copies) through the bytes of its file format, so
    a pickled index answers exactly as the original does.

    With metric="ip" the index holds each row x lifted to
    (x, sqrt(M^2 - |x|^2)), M the largest row norm, and searches for a query
    q lifted to (q, 0): the Euclidean distance between them falls as q . x
    grows, so the nearest lifted rows are those of the largest inner
    products. Those searches walk the float32 rows and start from every
    seed, and what they keep, with the rows of largest norm (a 48th of the
    rows, from 128 to 4096: few edges lead to them, yet they hold many of
    the largest inner products), is scored again by the exact inner
    products, which `query` returns, largest first (as FAISS's IndexFlatIP
    does). Rows added later are lifted to the same length M; a row longer
    than M first lengthens every stored row to its norm (their added
    values are set anew, the graph is kept).

    Rows can be added (`add`) and removed (`remove`) after the build; one
    thread may change the index while others query it, and each query sees
    it either before or after a change.
    """

    def __init__(self, data: npt.ArrayLike, metric: str = "euclidean", *, n_jobs: int | None = -1,
                 seed: int = 0, verbose: bool = False, ids: npt.ArrayLike | None = None) -> None:
        x = as_matrix(data, "data")
        row_ids = _NO_IDS if ids is None else id_array(ids, "ids", x.shape[0])
        self._n_jobs = workers(n_jobs)
        self._core = _velnor._Index(x, metric_name(metric, inner_product=True), self._n_jobs, seed_value(seed),
                                    verbose=flag(verbose, "verbose"), ids=row_ids)

    # ------------------------------------------------------------ changes

    def add(self, data: npt.ArrayLike, ids: npt.ArrayLike | None = None) -> None:
        """Adds the rows of `data` to the index.

        Each row is searched for on the index's graph and linked to the
        neighbours it finds, pruned as the build prunes; the graph is not
        rebuilt. The rows are found by queries once the call returns.

        Parameters
        ----------
        data : array-like of shape (n_rows, n_features)
            The rows to add; converted to float32.
        ids : array-like of int of shape (n_rows,), optional
            Their 64-bit integer ids, distinct from each other and from the
            ids in the index (the id of a removed row may be given again).
            By default the ids that follow the largest one so far: row
            numbers, for an index built without ids.

        Raises
        ------
        ValueError
            If `data` is not 2-D, has another number of features, or holds
            NaN or infinity, or if `ids` has another length, repeats an id
            or names one the index holds (the message names a few).

        Notes
        -----
        Adding the same rows in the same order gives the same index whatever
        the number of threads.
        """
        x = as_matrix(data, "data", rows_needed=False)
        if x.shape[1] != self.dim:
            raise ValueError(f"data has {x.shape[1]} features, the index has {self.dim}")
        row_ids = _NO_IDS if ids is None else id_array(ids, "ids", x.shape[0])
        if x.shape[0] == 0:
            return
        self._core.add(x, row_ids, self._n_jobs)

    def remove(self, ids: npt.ArrayLike) -> None:
        """Removes the rows of `ids` from the index.

        Queries no longer return them from when the call returns. Their
        memory and edges are reclaimed by `compact`, which runs by itself
        once a quarter of the rows held are removed.

        Parameters
        ----------
        ids : array-like of int
            Ids of rows in the index, each once.

        Raises
        ------
        ValueError
            If an id is not in the index (or was removed already), an id is
            repeated (the message names a few), or every row would go.
        """
        self._core.remove(id_array(ids, "ids"), self._n_jobs)

    def compact(self) -> None:
        """Reclaims the memory and edges of removed rows.

        The neighbours of the removed rows are linked anew (pruned as the
        build prunes) and the rows dropped. Queries return the same ids as
        before.
        """
        self._core.compact(self._n_jobs)

    # ------------------------------------------------------------ persistence

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the index to the file `path`.

        The file is written under a temporary name in the same folder and
        then renamed, so `path` is never left half written: it holds either
        its old content or the whole index.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write; replaced when it exists.

        Raises
        ------
        OSError
            If the file cannot be written.
        """
        self._core.save(file_path(path))

    @classmethod
    def load(cls, path: str | os.PathLike[str], mmap: bool = False, *,
             n_jobs: int | None = -1) -> Index:
        """An index saved with `save`.

        Parameters
        ----------
        path : str or os.PathLike
            The index file.
        mmap : bool, default False
            Map the index's rows from the file instead of reading them into
            memory: processes that load the same file share one copy of the
            rows in the page cache (each holds its own bfloat16 copy for
            walking the graph). The graph is read in either case. The
            file is checked in full either way.
        n_jobs : int or None, default -1
            Worker threads for queries; None or -1 for every logical CPU.

        Returns
        -------
        Index
            An index that answers every query exactly as the saved one did.

        Raises
        ------
        ValueError
            If the file is empty, truncated, corrupted (a checksum does not
            match), not a velnor index, or of a newer format version; the
            message names the file and the problem.
        OSError
            If the file cannot be opened or read.
        """
        n_jobs = workers(n_jobs)
        return cls._wrap(_velnor._Index._load(file_path(path), flag(mmap, "mmap"), n_jobs), n_jobs)

    @classmethod
    def _wrap(cls, core: _velnor._Index, n_jobs: int) -> Index:
        index = cls.__new__(cls)
        index._core, index._n_jobs = core, n_jobs
        return index

    def __getstate__(self) -> dict[str, Any]:
        return {"index": self._core._to_bytes(), "n_jobs": self._n_jobs}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._core = _velnor._Index._from_bytes(state["index"], _PICKLED, state["n_jobs"])
        self._n_jobs = state["n_jobs"]

    @property
    def metric(self) -> str:
        """The metric the index ranks by: "euclidean", "cosine" or "ip"."""
        return self._core.metric

    @property
    def dim(self) -> int:
        """Number of features of each row."""
        return self._core.dim

    def __len__(self) -> int:
        return self._core.n

    def __repr__(self) -> str:
        return f"velnor.Index(n={len(self)}, dim={self.dim}, metric={self.metric!r})"

    def query(self, queries: npt.ArrayLike, k: int = 10, beam_l: int | None = None, *,
              filter: npt.ArrayLike | None = None  # noqa: A002 (the name users expect)
              ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]:
        """The k nearest indexed rows of each query row.

        Parameters
        ----------
        queries : array-like of shape (n_queries, n_features)
            The query rows; converted to float32.
        k : int, default 10
            Neighbours per query; at most the number of indexed rows.
        beam_l : int or None, default None
            Search width: larger is slower and finds more of the true
            neighbours. None uses the index's default; values below k
            search with width k.
        filter : array-like, optional
            The only rows the answers may hold: a boolean mask of length
            len(index) whose entry i allows id i (for an index whose ids are
            its row numbers), or the allowed ids (each may repeat). A search
            walks through the other rows but never returns one; it is widened
            as fewer rows are allowed, and where measuring every allowed row
            costs less than that search, they are measured instead, which is
            exact.

        Returns
        -------
        indices : ndarray of shape (n_queries, k), int64
            Ids of the neighbours (row numbers unless the index was given
            ids), nearest first (with metric="ip", largest inner product
            first).
        distances : ndarray of shape (n_queries, k), float32
            Their distances (Euclidean, or cosine distance 1 - cos); with
            metric="ip" the inner products themselves, descending.

        Raises
        ------
        ValueError
            If `queries` is not 2-D, has another number of features, holds
            NaN or infinity, or if k is below 1 or above the number of rows
            (or of rows the filter allows), or the filter is a mask of
            another length or names an id the index does not hold.
        """
        q = as_matrix(queries, "queries", rows_needed=False)
        if q.shape[1] != self.dim:
            raise ValueError(f"queries have {q.shape[1]} features, the index has {self.dim}")
        k = count(k, "k", minimum=1)
        if k > len(self):
            raise ValueError(f"k={k} is larger than the number of indexed rows ({len(self)})")
        beam = _velnor._Index.default_beam if beam_l is None else count(beam_l, "beam_l", minimum=1)
        if q.shape[0] == 0:
            return np.empty((0, k), np.int64), np.empty((0, k), np.float32)
        allowed = None if filter is None else self._allowed_ids(filter)
        ids, distances, stride = self._core.query(q, k, beam, self._n_jobs, allowed)
        return ids.reshape(-1, stride), distances.reshape(-1, stride)

    def _allowed_ids(self, selection: npt.ArrayLike) -> npt.NDArray[np.uint64]:
        """The ids a filter allows, as the core takes them."""
        array = np.asarray(selection)
        if array.dtype == np.bool_:
            if array.shape != (len(self),):
                raise ValueError(f"filter: a boolean mask must have shape ({len(self)},), got {array.shape}")
            return np.flatnonzero(array).astype(np.uint64)
        return id_array(array, "filter")

    def estimate_recall(self, k: int = 10, sample: int = 1000, seed: int = 0, *,
                        beam_l: int | None = None) -> float:
        """The recall@k of the index's answers, measured on a sample of its rows.

        Each sampled row is queried as the index stores it, and its answers
        (the row itself left out, as in a kNN graph) are compared with its
        exact k nearest other rows, found by brute force in one matrix
        product per block of sampled rows and re-measured exactly. A returned
        row counts as found when it is no farther than the exact k-th
        neighbour, so ties do not count against the index.

        Parameters
        ----------
        k : int, default 10
            Neighbours per sampled row; below the number of indexed rows.
        sample : int, default 1000
            Rows to sample; all rows when the index has fewer. The cost grows
            with sample x rows x features (one brute-force pass per sampled
            row, in matrix products).
        seed : int, default 0
            Seed of the sample.
        beam_l : int or None, default None
            Search width of the queries, as in `query`.

        Returns
        -------
        float
            The share of the sampled rows' k answers that are among their
            exact k nearest neighbours, in [0, 1].

        Raises
        ------
        ValueError
            If k is below 1 or not below the number of indexed rows, or
            sample or beam_l is below 1.

        Notes
        -----
        This is the recall for the index's own rows, what a kNN graph of the
        rows gets from it. Held-out queries can come out a little lower, as
        an indexed row is always found at distance zero: on Fashion-MNIST
        (50,000 rows indexed, the other 10,000 as queries) held-out
        recall@10 was 0.997 where this estimate gave 0.999.
        """
        k = count(k, "k", minimum=1)
        if k >= len(self):
            raise ValueError(f"k={k} must be below the number of indexed rows ({len(self)}): "
                             "each sampled row itself is left out")
        size = min(count(sample, "sample", minimum=1), len(self))
        beam = _velnor._Index.default_beam if beam_l is None else count(beam_l, "beam_l", minimum=1)
        return self._core.estimate_recall(k, size, seed_value(seed), beam, self._n_jobs)
