"""A scikit-learn transformer into sparse kNN graphs, over velnor's index.

This module imports scikit-learn and SciPy; ``import velnor`` imports it only
when ``velnor.KNeighborsTransformer`` is first used.
"""

from __future__ import annotations

from numbers import Integral
from typing import Literal, Self

import numpy as np
import numpy.typing as npt
from scipy.sparse import csr_matrix
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted, validate_data

from velnor._arguments import metric_name, workers
from velnor.index import Index


class KNeighborsTransformer(TransformerMixin, BaseEstimator):
    """Every row's approximate nearest neighbours as a sparse graph.

    A drop-in for :class:`sklearn.neighbors.KNeighborsTransformer` that
    searches a :class:`velnor.Index` instead of exact neighbours: its graphs
    go into estimators that take ``metric="precomputed"`` (Isomap, t-SNE,
    DBSCAN, spectral clustering, ...), usually in a
    :class:`~sklearn.pipeline.Pipeline`.

    Parameters
    ----------
    n_neighbors : int, default 5
        Neighbours of each row. In "distance" mode each row of the graph
        holds n_neighbors + 1 entries, since on the fitted data the row
        itself comes first, at distance zero (stored explicitly); in
        "connectivity" mode it holds n_neighbors, the row itself included.
    mode : {"distance", "connectivity"}, default "distance"
        "distance" stores the distances, "connectivity" stores ones.
    metric : {"euclidean", "cosine"}, default "euclidean"
        "cosine" is the cosine distance 1 - cos(a, b).
    n_jobs : int or None, default None
        Worker threads: None or -1 for every logical CPU, -2 for all but
        one, and so on; a positive number that many.
    random_state : int, numpy.random.RandomState or None, default None
        Draws the seed of the index's build at `fit`. An int gives the same
        graphs at every fit; None draws from NumPy's global random state.
    beam_l : int or None, default None
        Search width of the queries; None for the index's default. Larger
        finds more of the true neighbours, slower.

    Attributes
    ----------
    index_ : velnor.Index
        The index over the fitted rows.
    n_features_in_ : int
        Number of features seen during `fit`.
    n_samples_fit_ : int
        Number of rows fitted.

    See Also
    --------
    velnor.knn_graph : The kNN graph of a data set as dense arrays.

    Notes
    -----
    Needs scikit-learn (1.6 or newer) and SciPy. Each graph row lists its
    neighbours nearest first, as scikit-learn's transformer does; the data
    are float64 distances (computed in float32).

    Examples
    --------
    >>> from sklearn.manifold import Isomap
    >>> from sklearn.pipeline import make_pipeline
    >>> import velnor
    >>> embed = make_pipeline(velnor.KNeighborsTransformer(n_neighbors=10),
    ...                       Isomap(n_neighbors=10, metric="precomputed"))
    """

    # Checked by scikit-learn at fit, with messages naming the parameter.
    _parameter_constraints: dict = {
        "n_neighbors": [Interval(Integral, 1, None, closed="left")],
        "mode": [StrOptions({"distance", "connectivity"})],
        "metric": [str],
        "n_jobs": [Integral, None],
        "random_state": ["random_state"],
        "beam_l": [Interval(Integral, 1, None, closed="left"), None],
    }

    def __init__(self, n_neighbors: int = 5, *, mode: Literal["distance", "connectivity"] = "distance",
                 metric: str = "euclidean", n_jobs: int | None = None,
                 random_state: int | np.random.RandomState | None = None, beam_l: int | None = None) -> None:
        self.n_neighbors = n_neighbors
        self.mode = mode
        self.metric = metric
        self.n_jobs = n_jobs
        self.random_state = random_state
        self.beam_l = beam_l

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X: npt.ArrayLike, y: object = None) -> Self:
        """Builds the index over the rows of X.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows to fit; dense, finite.
        y : None
            Ignored.

        Returns
        -------
        KNeighborsTransformer
            This transformer, fitted.

        Raises
        ------
        ValueError
            If X is not 2-D, empty, holds NaN or infinity, or a parameter is
            out of range.
        TypeError
            If X is sparse or a parameter has the wrong type.
        """
        metric = metric_name(self.metric)
        workers(self.n_jobs)  # 0 passes the type check above, and has no meaning
        rows: np.ndarray = validate_data(self, X, dtype=np.float32)
        seed = int(check_random_state(self.random_state).randint(0, 2**64, dtype=np.uint64))
        self.index_ = Index(rows, metric, n_jobs=self.n_jobs, seed=seed)
        self.n_samples_fit_ = rows.shape[0]
        return self

    def transform(self, X: npt.ArrayLike) -> csr_matrix:
        """The neighbours of each row of X among the fitted rows.

        Parameters
        ----------
        X : array-like of shape (n_queries, n_features)
            The rows to look up; dense, finite. The fitted rows themselves
            give the graph of the fitted data.

        Returns
        -------
        scipy.sparse.csr_matrix of shape (n_queries, n_samples_fit)
            Row i holds the neighbours of X[i], nearest first: n_neighbors + 1
            distances in "distance" mode, n_neighbors ones in "connectivity"
            mode.

        Raises
        ------
        ValueError
            If X has another number of features than the fitted data, holds
            NaN or infinity, or the graph asks for more neighbours than rows
            were fitted.
        sklearn.exceptions.NotFittedError
            If the transformer is not fitted.
        """
        check_is_fitted(self)
        queries: np.ndarray = validate_data(self, X, dtype=np.float32, reset=False)
        k = self.n_neighbors + (self.mode == "distance")
        if k > self.n_samples_fit_:
            raise ValueError(f"Expected n_neighbors <= n_samples_fit, but n_neighbors = {k}, "
                             f"n_samples_fit = {self.n_samples_fit_}, n_samples = {queries.shape[0]}")
        indices, distances = self.index_.query(queries, k, beam_l=self.beam_l)
        n_queries = queries.shape[0]
        data = distances.ravel().astype(np.float64) if self.mode == "distance" else np.ones(n_queries * k)
        indptr = np.arange(0, n_queries * k + 1, k)
        return csr_matrix((data, indices.ravel(), indptr), shape=(n_queries, self.n_samples_fit_))

    def fit_transform(self, X: npt.ArrayLike, y: object = None) -> csr_matrix:
        """Fits on X and returns the graph of X: ``fit(X).transform(X)``.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            The rows to fit; dense, finite.
        y : None
            Ignored.

        Returns
        -------
        scipy.sparse.csr_matrix of shape (n_samples, n_samples)
            Row i holds i itself at distance zero, then its nearest rows.

        Raises
        ------
        ValueError, TypeError
            As `fit` and `transform` raise them.
        """
        return self.fit(X).transform(X)
