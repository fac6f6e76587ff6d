"""kNN graphs: every row's nearest rows, itself first."""

from __future__ import annotations

import numbers
import warnings

import numpy as np
import numpy.typing as npt

from velnor import _velnor
from velnor._arguments import as_matrix, count, flag, metric_name, seed_value, workers


class KnnGraph(tuple[npt.NDArray[np.int64], npt.NDArray[np.float32]]):
    """A kNN graph: a pair ``(indices, distances)`` with the recall measured.

    It unpacks and indexes as the pair, so ``indices, distances =
    knn_graph(...)`` works, and goes as it is where a pair is expected
    (UMAP's ``precomputed_knn``). `knn_graph` makes it.

    Parameters
    ----------
    indices : ndarray of shape (n_samples, n_neighbors), int64
        Row i's neighbours, nearest first; column 0 is i itself.
    distances : ndarray of shape (n_samples, n_neighbors), float32
        Their distances; column 0 is 0.
    recall : float or None, default None
        The recall@(n_neighbors - 1) measured on a sample of rows.

    Attributes
    ----------
    recall : float or None
        The recall measured when `knn_graph` was given a target_recall,
        else None.
    """

    recall: float | None

    def __new__(cls, indices: npt.NDArray[np.int64], distances: npt.NDArray[np.float32],
                recall: float | None = None) -> KnnGraph:
        graph = super().__new__(cls, (indices, distances))
        graph.recall = recall
        return graph

    def __getnewargs__(self) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float32], float | None]:
        return (self[0], self[1], self.recall)

    @property
    def indices(self) -> npt.NDArray[np.int64]:
        """Row i's neighbours, nearest first; column 0 is i itself."""
        return self[0]

    @property
    def distances(self) -> npt.NDArray[np.float32]:
        """The neighbours' distances; column 0 is 0."""
        return self[1]

    def __repr__(self) -> str:
        n, k = self[0].shape
        return f"KnnGraph(n_samples={n}, n_neighbors={k}, recall={self.recall!r})"


def _target(value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"target_recall must be a number or None, got {type(value).__name__}")
    value = float(value)
    if not 0.0 < value <= 1.0:
        raise ValueError(f"target_recall must be in (0, 1], got {value}")
    return value


def knn_graph(data: npt.ArrayLike, n_neighbors: int = 15, metric: str = "euclidean", *,
              n_jobs: int | None = -1, seed: int = 0, target_recall: float | None = None,
              verbose: bool = False) -> KnnGraph:
    """The approximate k-nearest-neighbour graph of the rows of `data`.

    Parameters
    ----------
    data : array-like of shape (n_samples, n_features)
        The rows; converted to float32 (copied only when needed).
    n_neighbors : int, default 15
        Neighbours per row, the row itself included (the layout UMAP's
        ``precomputed_knn`` and PyNNDescent's ``neighbor_graph`` use).
    metric : {"euclidean", "cosine", "ip"}, default "euclidean"
        "ip" (also "inner_product") ranks by the largest inner product, for
        rows of any length (see Notes).
    n_jobs : int or None, default -1
        Worker threads; None or -1 for every logical CPU.
    seed : int, default 0
        Seed of the random partitions and of the recall sample; the same
        seed gives the same graph whatever the number of threads.
    target_recall : float in (0, 1] or None, default None
        When given, the recall@(n_neighbors - 1) of the graph (the row
        itself left out) is measured on a sample of 1000 rows against their
        exact neighbours, and the graph is built again with more effort,
        rung by rung, until the sample meets the target. The measured figure
        is the result's `recall`.
    verbose : bool, default False
        Show on standard error which stage runs, how far it is and the time
        left, updated while the work runs.

    Returns
    -------
    KnnGraph
        The pair ``(indices, distances)``:

        indices : ndarray of shape (n_samples, n_neighbors), int64
            Row i's neighbours, nearest first; column 0 is i itself.
        distances : ndarray of shape (n_samples, n_neighbors), float32
            Their distances (Euclidean, or cosine distance 1 - cos); column
            0 is 0. With metric="ip" the inner products, largest first
            after column 0, which holds row i's own inner product |x_i|^2.

        Its `recall` is the measured recall with `target_recall`, else None.

    Raises
    ------
    ValueError
        If `data` is not 2-D, empty, holds NaN or infinity, or if
        n_neighbors is below 1 or above the number of rows, or target_recall
        is outside (0, 1].
    TypeError
        If an argument has the wrong type.

    Warns
    -----
    RuntimeWarning
        When even the highest effort leaves the sample below target_recall;
        the graph of that effort is returned, with its measured recall.

    Notes
    -----
    Measuring costs about one brute-force pass over the data per sampled
    row (in matrix products), a small share of a build on large data.

    With metric="ip" column 0 still holds the row itself, as in every graph
    of the package, though a row need not be its own best match: the
    columns after it are the n_neighbors - 1 other rows of the largest inner
    products. The graph comes from a velnor.Index(data, metric="ip") whose
    searches ask for every row; with target_recall the searches widen
    (the index is built once) until the sample meets the target, the
    sample's recall measured against exact inner products.
    """
    x = as_matrix(data, "data")
    k = count(n_neighbors, "n_neighbors", minimum=1)
    if k > x.shape[0]:
        raise ValueError(f"n_neighbors={k} is larger than the number of rows ({x.shape[0]})")
    metric = metric_name(metric, inner_product=True)
    jobs, seed = workers(n_jobs), seed_value(seed)
    target = None if target_recall is None else _target(target_recall)

    flat_indices, flat_distances, stride, measured = _velnor._knn_graph(
        x, k - 1, metric, n_jobs=jobs, seed=seed, target_recall=target, verbose=flag(verbose, "verbose"))
    indices = flat_indices.reshape(-1, stride).astype(np.int64)
    distances = flat_distances.reshape(-1, stride)
    if measured is None:
        return KnnGraph(indices, distances)
    recall, met, sampled = measured
    if not met:
        warnings.warn(f"knn_graph: recall@{k - 1} on a sample of {sampled} rows is {recall:.4f} at the "
                      f"highest effort, below target_recall={target}", RuntimeWarning, stacklevel=2)
    return KnnGraph(indices, distances, recall=recall)
