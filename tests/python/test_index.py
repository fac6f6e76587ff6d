import pickle
import threading

import numpy as np
import pytest

import velnor
from conftest import assert_memory_flat
from reference import (exact_neighbours, inner_product_recall, recall_at_k, reference_recall, scaled_clusters,
                       self_distances, unit_rows, without_self)


@pytest.fixture(scope="module")
def base_and_queries(fashion):
    return fashion[:4000].copy(), fashion[4500:4800].copy()


@pytest.fixture(scope="module")
def index(base_and_queries):
    return velnor.Index(base_and_queries[0], n_jobs=2)


def test_queries_find_the_exact_neighbours(index, base_and_queries):
    base, queries = base_and_queries
    indices, distances = index.query(queries, k=10)
    assert indices.shape == distances.shape == (300, 10)
    assert indices.dtype == np.int64 and distances.dtype == np.float32
    assert np.all(np.diff(distances, axis=1) >= 0)
    _, d2, kth = exact_neighbours(base, queries, 10)
    assert recall_at_k(indices, d2, kth, 10) >= 0.97
    wide, _ = index.query(queries, k=10, beam_l=128)
    assert recall_at_k(wide, d2, kth, 10) >= 0.995
    got = np.take_along_axis(d2, indices, axis=1)
    np.testing.assert_allclose(distances, np.sqrt(got), rtol=1e-4)


def test_narrow_beams_answer_each_query_as_if_alone(index, base_and_queries):
    # Narrow searches start from approximate seeds, still found per query.
    base, queries = base_and_queries
    indices, distances = index.query(queries, k=10, beam_l=12)
    for i in range(0, len(queries), 23):
        alone = index.query(queries[i:i + 1], k=10, beam_l=12)
        np.testing.assert_array_equal(alone[0], indices[i:i + 1])
        np.testing.assert_array_equal(alone[1], distances[i:i + 1])
    _, d2, kth = exact_neighbours(base, queries, 10)
    assert recall_at_k(indices, d2, kth, 10) >= 0.95


def test_queries_reach_small_clusters():
    # A thousand tight clusters of about 30 rows: every kNN edge stays inside
    # a cluster, and most clusters hold no search seed. The index still needs
    # edges that lead a search from a seed's cluster to the query's.
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((1000, 32)).astype(np.float32) * 10
    base = centres[rng.integers(0, 1000, 30_000)] + rng.standard_normal((30_000, 32), np.float32)
    queries = centres[rng.integers(0, 1000, 300)] + rng.standard_normal((300, 32), np.float32)
    indices, _ = velnor.Index(base, n_jobs=2).query(queries, k=10, beam_l=64)
    _, d2, kth = exact_neighbours(base, queries, 10)
    assert recall_at_k(indices, d2, kth, 10) >= 0.99


def test_cosine_distances_are_one_minus_cos(base_and_queries):
    base, queries = base_and_queries
    index = velnor.Index(base[:2000], metric="cosine")
    indices, distances = index.query(queries[:50] * 3.0, k=5)
    b, q = unit_rows(base[:2000]).astype(np.float64), unit_rows(queries[:50]).astype(np.float64)
    cos = np.einsum("ij,ij->i", q.repeat(5, axis=0), b[indices.ravel()]).reshape(50, 5)
    np.testing.assert_allclose(distances, 1 - cos, atol=1e-5)
    exact = np.argsort(-(q @ b.T), axis=1)[:, :5]
    assert (indices == exact).mean() >= 0.95


def test_same_index_for_any_number_of_threads(base_and_queries):
    base, queries = base_and_queries
    results = [velnor.Index(base, n_jobs=jobs, seed=5).query(queries, 10) for jobs in (1, 3)]
    assert np.array_equal(results[0][0], results[1][0])
    assert np.array_equal(results[0][1], results[1][1])


def test_concurrent_queries_match_sequential(index, base_and_queries):
    queries = base_and_queries[1]
    expected = index.query(queries, 10, beam_l=48)
    out = [None] * 4

    def run(t):
        out[t] = index.query(queries, 10, beam_l=48)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in out:
        assert np.array_equal(got[0], expected[0])


def test_index_keeps_its_own_rows(base_and_queries):
    base, queries = base_and_queries
    data = base[:1000].copy()
    index = velnor.Index(data)
    before = index.query(queries[:20], 5)
    data[:] = 0
    assert np.array_equal(index.query(queries[:20], 5)[0], before[0])
    assert len(index) == 1000 and index.dim == 784 and index.metric == "euclidean"


def test_empty_query_batch_and_no_leak(index):
    indices, distances = index.query(np.zeros((0, 784), np.float32), k=3)
    assert indices.shape == distances.shape == (0, 3)
    one = np.zeros((1, 784), np.float32)
    assert_memory_flat(lambda: index.query(one, 10), warmup=50, repeats=300)


@pytest.mark.parametrize("call, error, words", [
    (lambda ix: ix.query(np.zeros((2, 5)), 3), ValueError, "features"),
    (lambda ix: ix.query(np.zeros((2, 784)), 0), ValueError, "at least 1"),
    (lambda ix: ix.query(np.zeros((2, 784)), 4001), ValueError, "larger than"),
    (lambda ix: ix.query(np.zeros(784), 3), ValueError, "2-D"),
    (lambda ix: ix.query(np.full((1, 784), np.inf), 3), ValueError, "NaN or infinite"),
    (lambda ix: ix.query(np.zeros((1, 784)), 3, beam_l=0), ValueError, "beam_l"),
])
def test_query_errors(index, call, error, words):
    with pytest.raises(error, match=words):
        call(index)


@pytest.mark.parametrize("args, kwargs, error, words", [
    ((np.zeros((0, 3)),), {}, ValueError, "no rows"),
    ((np.zeros((3, 0)),), {}, ValueError, "no columns"),
    ((np.zeros((3, 3)),), {"metric": "dot"}, ValueError, "unsupported metric"),
    ((np.zeros((3, 3)),), {"n_jobs": 1.5}, TypeError, "n_jobs"),
    ((np.array([[1.0, np.nan]]),), {}, ValueError, "NaN"),
    ((np.full((5, 2), 3e19, np.float32),), {}, ValueError, "overflows float32"),
])
def test_build_errors(args, kwargs, error, words):
    with pytest.raises(error, match=words):
        velnor.Index(*args, **kwargs)


def test_build_settings_cross_the_binding_by_name(tmp_path):
    # The private index takes overrides of the core's settings by name, records
    # them (the index file stores them) and builds with them.
    x = np.random.default_rng(1).random((300, 8), dtype=np.float32)
    shipped = velnor._velnor._Index(x, "euclidean", 1, 0)
    assert shipped.settings == {"alpha": 1.2, "fanout": 2, "joins": 1, "keep": 32, "leaf_k": 32,
                                "leaf_size": 512, "r": 64, "refine_every": 8, "runs": 3,
                                "variance": 0.93}
    assert (shipped.n, shipped.dim, shipped.seed, shipped.metric) == (300, 8, 0, "euclidean")
    narrow = velnor._velnor._Index(x, "euclidean", 1, 0, settings={"r": 4, "refine_every": 0})
    assert (narrow.settings["r"], narrow.settings["refine_every"]) == (4, 0)
    path = tmp_path / "narrow.vix"
    narrow.save(str(path))
    assert velnor.Index.load(path)._core.settings == narrow.settings
    assert not np.array_equal(narrow.query(x[:50], 10, 32, 1)[0], shipped.query(x[:50], 10, 32, 1)[0])
    for settings, words in (({"seed": 1}, "unknown setting: seed"), ({"runs": 1.5}, "runs")):
        with pytest.raises(ValueError, match=words):
            velnor._velnor._Index(x, "euclidean", 1, 0, settings=settings)


# estimate_recall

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


# ---------------------------------------------------------------- changes

def test_added_rows_are_found_and_recall_holds(fashion):
    base, queries = fashion[:3000], fashion[4500:4800]
    index = velnor.Index(base[:2000], n_jobs=2)
    for batch in np.array_split(np.arange(2000, 3000), 5):
        index.add(base[batch])
    assert len(index) == 3000
    own, distances = index.query(base[2000:3000], k=1)
    np.testing.assert_array_equal(own[:, 0], np.arange(2000, 3000))  # default ids continue
    assert np.all(distances == 0)
    _, d2, kth = exact_neighbours(base, queries, 10)
    grown = recall_at_k(index.query(queries, k=10)[0], d2, kth, 10)
    fresh = recall_at_k(velnor.Index(base, n_jobs=2).query(queries, k=10)[0], d2, kth, 10)
    assert grown >= fresh - 0.01


def test_removed_rows_are_never_returned_and_ids_survive_compaction(fashion):
    base, queries = fashion[:2000], fashion[4500:4700]
    ids = np.arange(2000, dtype=np.int64) * 3 - 2**40
    index = velnor.Index(base, n_jobs=2, ids=ids)
    gone = ids[::5]
    index.remove(gone)
    assert len(index) == 1600
    before, _ = index.query(queries, k=10)
    assert not np.isin(before, gone).any()
    keep = np.setdiff1d(np.arange(2000), np.arange(0, 2000, 5))
    _, d2, kth = exact_neighbours(base[keep], queries, 10)
    as_rows = np.searchsorted(ids[keep], before)  # ids ascend: back to rows of base[keep]
    assert recall_at_k(as_rows, d2, kth, 10) >= 0.97
    index.compact()
    after, _ = index.query(queries, k=10)
    assert not np.isin(after, gone).any()
    mine, _ = index.query(base[keep[:50]], k=1)
    np.testing.assert_array_equal(mine[:, 0], ids[keep[:50]])


@pytest.mark.parametrize("call, error, words", [
    (lambda ix: ix.add(np.zeros((2, 784)), ids=[7, 7]), ValueError, "repeated ids: 7"),
    (lambda ix: ix.add(np.zeros((2, 784)), ids=[1, 5000]), ValueError, "ids already in the index: 1"),
    (lambda ix: ix.add(np.zeros((2, 784)), ids=[1]), ValueError, "ids has 1 ids for 2 rows"),
    (lambda ix: ix.add(np.zeros((2, 784)), ids=[0.5, 1.5]), TypeError, "ids must hold integers"),
    (lambda ix: ix.add(np.zeros((2, 5))), ValueError, "data has 5 features"),
    (lambda ix: ix.add(np.full((1, 784), np.nan)), ValueError, "NaN"),
    (lambda ix: ix.remove([3, 10**6, -1]), ValueError, "ids not in the index: 1000000, -1"),
    (lambda ix: ix.remove([4, 4]), ValueError, "repeated ids: 4"),
    (lambda ix: ix.remove(np.arange(300)), ValueError, "every row"),
    (lambda ix: ix.remove(np.array([2**64 - 1], np.uint64)), ValueError, "64-bit signed"),
])
def test_change_errors_name_the_ids_and_change_nothing(fashion, call, error, words):
    index = velnor.Index(fashion[:300], n_jobs=1)
    before = index.query(fashion[:20], k=5)
    with pytest.raises(error, match=words):
        call(index)
    assert len(index) == 300
    after = index.query(fashion[:20], k=5)
    np.testing.assert_array_equal(before[0], after[0])


def test_queries_during_changes_see_the_index_before_or_after(fashion):
    # Queries for rows that never change find themselves first, whatever
    # rows come and go meanwhile on another thread.
    index = velnor.Index(fashion[:1500], n_jobs=2)
    stable = fashion[:200]
    failures, done = [], threading.Event()

    def reader():
        while not done.is_set():
            ids, _ = index.query(stable, k=5)
            if not np.array_equal(ids[:, 0], np.arange(200)):
                failures.append(ids)

    threads = [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for start in range(1500, 3500, 500):
        index.add(fashion[start:start + 500])
        index.remove(np.arange(start, start + 250))
    done.set()
    for t in threads:
        t.join()
    assert not failures
    assert len(index) == 1500 + 4 * 250


# metric="ip"

@pytest.fixture(scope="module")
def ip_rows():
    x = scaled_clusters(5300, 32, 3)
    return x[:5000], x[5000:]


@pytest.fixture(scope="module")
def ip_index(ip_rows):
    return velnor.Index(ip_rows[0], metric="ip", n_jobs=2)


def test_inner_product_queries_find_the_largest_inner_products(ip_index, ip_rows):
    base, queries = ip_rows
    assert (ip_index.metric, ip_index.dim, len(ip_index)) == ("ip", 32, 5000)
    indices, values = ip_index.query(queries, k=10)
    assert indices.shape == values.shape == (300, 10) and values.dtype == np.float32
    assert np.all(np.diff(values, axis=1) <= 0)  # largest first
    exact = np.einsum("qd,qkd->qk", queries.astype(np.float64), base[indices].astype(np.float64))
    np.testing.assert_allclose(values, exact, rtol=1e-5, atol=1e-4)
    assert inner_product_recall(base, queries, indices, 10) >= 0.97
    wide, _ = ip_index.query(queries, k=10, beam_l=128)
    assert inner_product_recall(base, queries, wide, 10) >= 0.995
    # Its own estimate agrees with an exact reference on its rows.
    answers, _ = ip_index.query(base, 11, beam_l=40)
    mine = without_self(answers, 10)
    assert abs(ip_index.estimate_recall(k=10, sample=5000, beam_l=40)
               - inner_product_recall(base, base, mine, 10, self_rows=True)) < 0.002


@pytest.mark.parametrize("reload", ["load", "mmap", "pickle"])
def test_inner_product_index_reloads(ip_index, ip_rows, reload, tmp_path):
    path = tmp_path / "ip.vix"
    if reload == "pickle":
        again = pickle.loads(pickle.dumps(ip_index))
    else:
        ip_index.save(path)
        again = velnor.Index.load(path, mmap=reload == "mmap")
    assert (again.metric, again.dim) == ("ip", 32)
    expected, got = ip_index.query(ip_rows[1], 10), again.query(ip_rows[1], 10)
    assert np.array_equal(got[0], expected[0]) and np.array_equal(got[1], expected[1])
    with pytest.raises(ValueError, match="queries have 33 features, the index has 32"):
        again.query(np.zeros((1, 33)), 3)


# filter=

def test_filtered_queries_return_only_allowed_rows(index, base_and_queries):
    base, queries = base_and_queries
    mask = np.random.default_rng(4).random(len(base)) < 0.1
    indices, distances = index.query(queries, k=10, filter=mask)
    assert mask[indices].all()
    assert np.all(np.diff(distances, axis=1) >= 0)
    allowed = np.flatnonzero(mask)
    _, d2, kth = exact_neighbours(base[allowed], queries, 10)
    assert recall_at_k(np.searchsorted(allowed, indices), d2, kth, 10) >= 0.95
    # The same rows as ids, in any order and repeated, answer alike.
    by_ids = index.query(queries, k=10, filter=np.concatenate([allowed[::-1], allowed[:5]]))
    assert np.array_equal(by_ids[0], indices) and np.array_equal(by_ids[1], distances)


def test_few_allowed_rows_are_answered_exactly(index, base_and_queries):
    base, queries = base_and_queries
    allowed = np.array([3, 999, 41, 2500, 7, 1234, 3999])
    indices, distances = index.query(queries, k=5, filter=allowed)
    d2 = ((queries[:, None, :].astype(np.float64) - base[allowed][None]) ** 2).sum(-1)
    order = np.argsort(d2, axis=1, kind="stable")[:, :5]
    assert np.array_equal(indices, allowed[order])
    np.testing.assert_allclose(distances, np.sqrt(np.take_along_axis(d2, order, 1)), rtol=1e-5)


def test_filtered_inner_product_queries(ip_index, ip_rows):
    base, queries = ip_rows
    mask = np.random.default_rng(5).random(len(base)) < 0.1
    indices, values = ip_index.query(queries, k=10, filter=mask)
    assert mask[indices].all()
    allowed = np.flatnonzero(mask)
    assert inner_product_recall(base[allowed], queries, np.searchsorted(allowed, indices), 10) >= 0.95
    np.testing.assert_allclose(values, np.einsum("qd,qkd->qk", queries, base[indices]), rtol=1e-5, atol=1e-4)


@pytest.mark.parametrize("selection, k, error, words", [
    (np.ones(10, bool), 3, ValueError, r"boolean mask must have shape \(4000,\)"),
    (np.array([1, 2, 4000]), 3, ValueError, "filter ids not in the index: 4000"),
    (np.array([1, 2]), 3, ValueError, r"k=3 is larger than the number of allowed rows \(2\)"),
    (np.zeros(4000, bool), 1, ValueError, r"allowed rows \(0\)"),
    (np.array([0.5, 1.0]), 1, TypeError, "filter must hold integers"),
    (np.zeros((2, 2), np.int64), 1, ValueError, "filter must be a 1-D array"),
])
def test_filter_errors(index, base_and_queries, selection, k, error, words):
    with pytest.raises(error, match=words):
        index.query(base_and_queries[1][:2], k=k, filter=selection)


@pytest.mark.parametrize("longer", [1.0, 3.0], ids=["rows-as-long", "longer-rows"])
def test_inner_product_index_grows(ip_rows, longer, tmp_path):
    # Rows no longer than those held are lifted as they are; a longer one
    # lengthens every stored row first. Either way the grown index finds
    # the largest inner products among all its rows about as a fresh build
    # does, keeps its ids through a save, and takes the ids of removed rows.
    base, queries = ip_rows
    rows = base.copy()
    rows[3000:] *= longer
    index = velnor.Index(rows[:3000], metric="ip", n_jobs=2, ids=np.arange(3000) * 2)
    for part in np.array_split(np.arange(3000, 5000), 4):
        index.add(rows[part], ids=part * 2)
    assert len(index) == 5000
    indices, values = index.query(queries, k=10)
    assert np.allclose(values, np.einsum("qd,qkd->qk", queries, rows[indices // 2]), rtol=1e-4, atol=1e-3)
    grown = inner_product_recall(rows, queries, indices // 2, 10)
    fresh, _ = velnor.Index(rows, metric="ip", n_jobs=2).query(queries, k=10)
    assert grown >= 0.97 and grown >= inner_product_recall(rows, queries, fresh, 10) - 0.01
    path = tmp_path / "grown.vix"
    index.save(path)
    again = velnor.Index.load(path)
    assert np.array_equal(again.query(queries, k=10)[0], indices)
    best = np.unique(indices[:, 0])
    again.remove(best)
    again.add(rows[best // 2] * 2, ids=best)
    assert len(again) == 5000
    assert np.isin(indices[:, 0], again.query(queries, k=10)[0]).mean() >= 0.9


def test_inner_product_index_removes_rows(ip_rows):
    base, queries = ip_rows
    index = velnor.Index(base[:2000], metric="ip", n_jobs=2)
    top, _ = index.query(queries, k=5)
    gone = np.unique(top[:, 0])  # every query's best row, many of them hub rows
    index.remove(gone)
    indices, values = index.query(queries, k=5)
    assert not np.isin(indices, gone).any()
    kept = np.setdiff1d(np.arange(2000), gone)
    assert inner_product_recall(base[kept], queries, np.searchsorted(kept, indices), 5) >= 0.97
    # Past a quarter removed the index compacts, its hub rows found anew.
    more = np.setdiff1d(np.arange(0, 2000, 2), gone)
    index.remove(more)
    kept = np.setdiff1d(kept, more)
    indices, _ = index.query(queries, k=5)
    assert np.isin(indices, kept).all() and len(index) == len(kept)
    assert inner_product_recall(base[kept], queries, np.searchsorted(kept, indices), 5) >= 0.97
