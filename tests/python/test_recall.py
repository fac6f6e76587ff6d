import numpy as np
import pytest

import velnor
from velnor import _velnor
from reference import sq_l2_rows, unit_rows


def self_distances(rows):
    """sq_l2 between every two rows in the library's own summation order,
    inf on the diagonal (a row is not its own neighbour)."""
    d2 = np.stack([sq_l2_rows(row, rows) for row in rows])
    np.fill_diagonal(d2, np.inf)
    return d2


def reference_recall(d2, found, k):
    """recall@k of found[i] (k ids for every row i): a hit is a distinct row,
    not i, no farther than i's k-th nearest other row."""
    kth = np.partition(d2, k - 1, axis=1)[:, k - 1]
    hits = sum(int((d2[i, np.setdiff1d(ids, [i])] <= kth[i]).sum()) for i, ids in enumerate(found))
    return hits / (len(found) * k)


def without_self(answers, k):
    """Each row's answers with the row itself dropped (else the last one)."""
    out = []
    for i, row in enumerate(answers):
        row = list(row)
        row.remove(i) if i in row else row.pop()
        out.append(row[:k])
    return np.array(out)


@pytest.fixture(scope="module")
def uniform():
    return np.random.default_rng(7).random((1000, 24), dtype=np.float32)


@pytest.fixture(scope="module")
def uniform_d2(uniform):
    return self_distances(uniform)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_estimate_recall_matches_a_numpy_reference(metric):
    # Hard enough that the narrowest search misses a few neighbours.
    x = np.random.default_rng(7).standard_normal((3000, 128), dtype=np.float32)
    index = velnor.Index(x, metric, n_jobs=2)
    d2 = self_distances(unit_rows(x) if metric == "cosine" else x)
    measured = []
    for beam in (1, 40):
        # A sample as large as the index takes every row.
        measured.append(index.estimate_recall(k=10, sample=5000, beam_l=beam))
        answers, _ = index.query(x, 11, beam_l=beam)
        assert measured[-1] == reference_recall(d2, without_self(answers, 10), 10)
    assert measured[0] < measured[1]


def test_estimate_recall_sample_and_errors(uniform):
    index = velnor.Index(uniform[:300], n_jobs=1)
    assert index.estimate_recall(sample=50, seed=1) == index.estimate_recall(sample=50, seed=1)
    assert 0.0 <= index.estimate_recall(k=299, sample=3) <= 1.0
    for kwargs, error, words in [
        (dict(k=300), ValueError, "below the number of indexed rows"),
        (dict(k=0), ValueError, "at least 1"),
        (dict(sample=0), ValueError, "at least 1"),
        (dict(beam_l=0), ValueError, "beam_l"),
        (dict(seed=-1), ValueError, "seed"),
        (dict(k=2.0), TypeError, "k must be an int"),
    ]:
        with pytest.raises(error, match=words):
            index.estimate_recall(**kwargs)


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
