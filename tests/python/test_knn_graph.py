import warnings

import numpy as np
import pytest

import velnor
from velnor import _velnor
from reference import (exact_neighbours, inner_product_recall, recall_at_k, reference_recall, scaled_clusters,
                       self_distances, unit_rows)


def self_recall(x, indices, k, metric="euclidean"):
    """recall@k of a kNN graph whose column 0 is the row itself."""
    rows = unit_rows(x) if metric == "cosine" else x
    _, d2, _ = exact_neighbours(rows, rows, k + 1)
    np.fill_diagonal(d2, np.inf)
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    kth = np.take_along_axis(d2, order[:, -1:], axis=1)[:, 0]
    return recall_at_k(indices[:, 1:k + 1], d2, kth, k)


@pytest.fixture(scope="module")
def images(fashion):
    return fashion[:4000].copy()


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_graph_layout_and_recall(images, metric):
    indices, distances = velnor.knn_graph(images, n_neighbors=11, metric=metric)
    n = images.shape[0]
    assert indices.shape == distances.shape == (n, 11)
    assert indices.dtype == np.int64 and distances.dtype == np.float32
    assert np.array_equal(indices[:, 0], np.arange(n))
    assert np.all(distances[:, 0] == 0)
    assert np.all(np.diff(distances, axis=1) >= 0), "rows must be sorted nearest first"
    assert all(len(set(row)) == 11 for row in indices[:200])
    assert self_recall(images, indices, 10, metric) >= 0.97
    # Reported distances are the metric's own, measured on the rows.
    rows = unit_rows(images) if metric == "cosine" else images.astype(np.float64)
    i, j = np.arange(n), indices[:, 5]
    d2 = ((rows[i] - rows[j]).astype(np.float64) ** 2).sum(1)
    expected = d2 / 2 if metric == "cosine" else np.sqrt(d2)
    np.testing.assert_allclose(distances[:, 5], expected, rtol=1e-4, atol=1e-4)


def test_same_graph_for_any_number_of_threads(images):
    runs = [velnor.knn_graph(images, 8, n_jobs=jobs, seed=3) for jobs in (1, 2, 3)]
    for indices, distances in runs[1:]:
        assert np.array_equal(indices, runs[0][0])
        assert np.array_equal(distances, runs[0][1])


def test_array_likes_are_converted(images):
    small = images[:300]
    expected = velnor.knn_graph(small, 5)
    for variant in (small.astype(np.float64), np.asfortranarray(small), small.tolist(),
                    small.astype(np.uint8)):
        got = velnor.knn_graph(variant, 5)
        assert np.array_equal(got[0], expected[0])


def test_tiny_inputs():
    x = np.array([[0.0, 0.0], [1.0, 0.0], [3.0, 0.0]], np.float32)
    indices, distances = velnor.knn_graph(x, 3)
    assert indices.tolist() == [[0, 1, 2], [1, 0, 2], [2, 1, 0]]
    np.testing.assert_allclose(distances, [[0, 1, 3], [0, 1, 2], [0, 2, 3]])
    indices, distances = velnor.knn_graph(x[:1], 1)
    assert indices.tolist() == [[0]] and distances.tolist() == [[0.0]]


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((np.zeros((5, 2)), 6), {}, ValueError, "larger than the number of rows"),
    ((np.zeros((5, 2)), 0), {}, ValueError, "at least 1"),
    ((np.zeros((0, 2)), 1), {}, ValueError, "no rows"),
    ((np.zeros((5, 0)), 1), {}, ValueError, "no columns"),
    ((np.zeros(5), 1), {}, ValueError, "2-D"),
    ((np.array([[0.0, np.nan]]), 1), {}, ValueError, "NaN"),
    ((np.full((5, 2), 3e19, np.float32), 2), {}, ValueError, "overflows float32"),
    ((np.zeros((5, 2)), 2), {"metric": "manhattan"}, ValueError, "unsupported metric"),
    ((np.zeros((5, 2)), 2.5), {}, TypeError, "n_neighbors"),
    ((np.zeros((5, 2)), 2), {"n_jobs": 0}, ValueError, "n_jobs"),
    ((np.zeros((5, 2)), 2), {"seed": -1}, ValueError, "seed"),
    (([["a", "b"]], 1), {}, ValueError, "numbers"),
])
def test_errors(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        velnor.knn_graph(*args, **kwargs)


def test_cosine_rows_of_extreme_magnitude():
    # Rows whose squares overflow or underflow float32 point where they
    # point: scaled, they are the same neighbours at the same distances.
    x = np.random.default_rng(3).standard_normal((300, 8)).astype(np.float32)
    reference = velnor.knn_graph(x, 5, metric="cosine")
    for scale in (np.float32(1e25), np.float32(1e-25)):
        indices, distances = velnor.knn_graph(x * scale, 5, metric="cosine")
        np.testing.assert_array_equal(indices, reference[0])
        np.testing.assert_allclose(distances, reference[1], atol=1e-5)


def test_knn_graph_goes_straight_into_umap(fashion):
    umap = pytest.importorskip("umap")
    x = fashion[:500]
    graph = velnor.knn_graph(x, 10)
    reducer = umap.UMAP(n_neighbors=10, precomputed_knn=graph, n_epochs=30, init="random",
                        random_state=0)
    with warnings.catch_warnings():
        # UMAP warns that without a search index it cannot transform new data.
        warnings.simplefilter("ignore")
        embedding = reducer.fit_transform(x)
    assert embedding.shape == (500, 2) and np.isfinite(embedding).all()
    # UMAP's fuzzy graph joins exactly the pairs of the kNN graph, in either
    # direction, without the rows themselves.
    fuzzy = reducer.graph_.tocoo()
    ours = {(i, j) for i, row in enumerate(graph.indices) for j in row[1:]}
    assert {(i, j) for i, j in zip(fuzzy.row, fuzzy.col)} <= ours | {(j, i) for i, j in ours}
    assert fuzzy.nnz >= len(ours)


# target_recall

@pytest.fixture(scope="module")
def uniform_d2(uniform):
    return self_distances(uniform)


# A rung too weak for uniform noise: one partition into leaves of 32 rows,
# no joins (the private binding takes rungs as overrides of the route).
WEAK = dict(runs=1, leaf_size=32, fanout=1, leaf_k=16, keep=16, joins=0)


def private_graph(x, n_neighbors, **kwargs):
    """The private binding's graph (n, n_neighbors) int64 and its measure."""
    indices, distances, stride, measured = _velnor._knn_graph(x, n_neighbors - 1, **kwargs)
    return indices.reshape(-1, stride).astype(np.int64), distances.reshape(-1, stride), measured


def test_target_recall_climbs_until_the_sample_meets_it(uniform, uniform_d2):
    route = velnor.knn_graph(uniform, 11)
    assert route.recall is None
    weak, _, measured = private_graph(uniform, 11, settings=WEAK)
    assert measured is None
    weak_recall = reference_recall(uniform_d2, weak[:, 1:], 10)
    assert weak_recall < 0.95

    ladder = [WEAK, {}]
    # Met by the first rung: its graph, with its recall (every row sampled).
    met, _, measured = private_graph(uniform, 11, target_recall=weak_recall, rungs=ladder)
    assert np.array_equal(met, weak) and measured == (weak_recall, True, 1000)
    # Not met by the first: the second rung's graph, the route's own.
    climbed, _, measured = private_graph(uniform, 11, target_recall=0.95, rungs=ladder)
    assert np.array_equal(climbed, route.indices)
    assert measured == (reference_recall(uniform_d2, route.indices[:, 1:], 10), True, 1000)
    assert measured[0] >= 0.95
    # The public function climbs the shipping ladder, whose first rung is the route.
    public = velnor.knn_graph(uniform, 11, target_recall=0.95)
    assert np.array_equal(public.indices, route.indices) and public.recall == measured[0]
    indices, distances = public
    assert indices is public.indices and distances is public.distances


def test_target_recall_out_of_reach_warns(uniform, uniform_d2, monkeypatch):
    def weak_only(*args, **kwargs):
        return _velnor_knn_graph(*args, **kwargs, rungs=[WEAK])

    _velnor_knn_graph = _velnor._knn_graph
    monkeypatch.setattr(_velnor, "_knn_graph", weak_only)
    with pytest.warns(RuntimeWarning, match=r"recall@10 on a sample of 1000 rows is 0\.\d+ at the highest"):
        graph = velnor.knn_graph(uniform, 11, target_recall=0.999)
    assert graph.recall == reference_recall(uniform_d2, graph.indices[:, 1:], 10) < 0.999


def test_private_graph_settings_and_rungs_are_checked(uniform):
    for kwargs, error, words in [
        (dict(settings=dict(leaves=2)), ValueError, "unknown setting: leaves"),
        (dict(settings=dict(runs=1.5)), ValueError, "runs must be a whole number"),
        (dict(settings=[("runs", 1)]), TypeError, "must be a dict of settings"),
        (dict(target_recall=0.9, rungs=[{}, dict(joins=-1)]), ValueError, "joins must be a whole number"),
        (dict(target_recall=0.9, rungs=[]), ValueError, "at least one rung"),
        (dict(target_recall=0.9, rungs=({},)), TypeError, "must be a list of dicts"),
        (dict(target_recall=0.9, rungs=[{}, 3]), TypeError, "must be a dict of settings"),
    ]:
        with pytest.raises(error, match=words):
            _velnor._knn_graph(uniform[:50], 4, **kwargs)


def test_target_recall_edge_cases_and_errors(uniform):
    assert velnor.knn_graph(uniform[:50], 1, target_recall=0.9).recall == 1.0
    small = velnor.knn_graph(uniform[:60], 60, target_recall=1.0)
    assert small.recall == 1.0
    for value, error in [(0.0, ValueError), (1.5, ValueError), ("high", TypeError), (True, TypeError)]:
        with pytest.raises(error, match="target_recall"):
            velnor.knn_graph(uniform[:50], 5, target_recall=value)


def test_inner_product_graph_keeps_each_row_first():
    x = scaled_clusters(3000, 24, 5)
    graph = velnor.knn_graph(x, n_neighbors=11, metric="ip", n_jobs=2)
    indices, values = graph
    assert indices.shape == values.shape == (3000, 11) and graph.recall is None
    # Column 0: the row itself with its own inner product; then the others,
    # largest first, with their exact inner products.
    assert np.array_equal(indices[:, 0], np.arange(3000))
    assert not np.any(indices[:, 1:] == np.arange(3000)[:, None])
    x64 = x.astype(np.float64)
    exact = np.einsum("nd,nkd->nk", x64, x64[indices])
    np.testing.assert_allclose(values, exact, rtol=1e-5, atol=1e-4)
    assert np.all(np.diff(values[:, 1:], axis=1) <= 0)
    reference = inner_product_recall(x, x, indices[:, 1:], 10, self_rows=True)
    assert reference >= 0.97
    # Most rows here are not their own best match: a graph that kept the
    # largest products, the row's own included, would differ.
    own = np.einsum("nd,nd->n", x64, x64)
    assert np.mean(own < exact[:, 1]) > 0.3
    measured = velnor.knn_graph(x, n_neighbors=11, metric="inner_product", n_jobs=2, target_recall=0.99)
    assert measured.recall >= 0.99
    assert abs(measured.recall - inner_product_recall(x, x, measured.indices[:, 1:], 10, self_rows=True)) < 0.01


def test_inner_product_name_only_where_it_is_supported():
    x = np.random.default_rng(0).random((50, 4), dtype=np.float32)
    for call in (lambda: velnor.KNeighborsTransformer(metric="ip").fit_transform(x),
                 lambda: velnor.build_and_self_knn(x, 3, metric="ip"),
                 lambda: velnor.VelnorIndex(x, metric="ip"),
                 lambda: velnor.knn_graph(x, 3, metric="dot")):
        with pytest.raises(ValueError, match="unsupported metric"):
            call()
