import subprocess
import sys
from functools import partial

import numpy as np
import pytest
from scipy.sparse import csr_matrix
from sklearn.cluster import DBSCAN
from sklearn.manifold import TSNE, Isomap, trustworthiness
from sklearn.neighbors import KNeighborsTransformer as ExactTransformer
from sklearn.pipeline import make_pipeline
from sklearn.utils.estimator_checks import check_estimator
from threadpoolctl import threadpool_limits

import velnor


@pytest.fixture(scope="module")
def pixels(fashion):
    return fashion[:400] / np.float32(255)


def test_import_velnor_leaves_scikit_learn_and_scipy_unimported():
    code = ("import sys, velnor; velnor.knn_graph; import velnor.cli; "
            "print(sorted({m.split('.')[0] for m in sys.modules} & {'sklearn', 'scipy'})); "
            "velnor.KNeighborsTransformer; print('sklearn' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["[]", "True"]


def test_passes_check_estimator():
    check_estimator(velnor.KNeighborsTransformer(n_jobs=1))


def test_graph_of_the_fitted_rows(pixels):
    graph = velnor.KNeighborsTransformer(n_neighbors=5, random_state=0).fit_transform(pixels)
    assert isinstance(graph, csr_matrix) and graph.shape == (400, 400)
    assert np.array_equal(np.diff(graph.indptr), np.full(400, 6))
    first = graph.indptr[:-1]
    assert np.array_equal(graph.indices[first], np.arange(400)), "each row itself first"
    assert np.all(graph.data[first] == 0), "its zero stored explicitly"
    data = graph.data.reshape(400, 6)
    assert np.all(np.diff(data, axis=1) >= 0), "rows sorted by distance"
    exact = ExactTransformer(n_neighbors=5).fit_transform(pixels)
    np.testing.assert_allclose(data, exact.data.reshape(400, 6), rtol=1e-5, atol=1e-5)

    connectivity = velnor.KNeighborsTransformer(n_neighbors=5, mode="connectivity").fit(pixels)
    held_out = connectivity.transform(pixels[:7] + 0.01)
    assert held_out.shape == (7, 400) and held_out.nnz == 35 and np.all(held_out.data == 1)


@pytest.mark.parametrize("params, error, word", [
    ({"n_neighbors": 0}, ValueError, "n_neighbors"),
    ({"n_neighbors": 2.5}, TypeError, "n_neighbors"),
    ({"mode": "distances"}, ValueError, "mode"),
    ({"metric": "manhattan"}, ValueError, "metric"),
    ({"metric": None}, TypeError, "metric"),
    ({"n_jobs": 0}, ValueError, "n_jobs"),
    ({"n_jobs": "all"}, TypeError, "n_jobs"),
    ({"random_state": -1}, ValueError, "random_state"),
    ({"random_state": "fixed"}, TypeError, "random_state"),
    ({"beam_l": 0}, ValueError, "beam_l"),
    ({"beam_l": 8.0}, TypeError, "beam_l"),
])
def test_fit_refuses_parameters_naming_them(pixels, params, error, word):
    with pytest.raises(error, match=rf"\b{word}\b"):
        velnor.KNeighborsTransformer(**params).fit(pixels)


def test_more_neighbours_than_fitted_rows(pixels):
    with pytest.raises(ValueError, match="n_samples_fit"):
        velnor.KNeighborsTransformer(n_neighbors=400).fit_transform(pixels)


def test_random_state_draws_the_index_seed(pixels):
    def graph(random_state):
        return velnor.KNeighborsTransformer(n_neighbors=5, random_state=random_state).fit_transform(pixels)

    # Uniform noise searched narrowly: the index's answers depend on its seed there.
    noise = np.random.default_rng(1).random((3000, 64), dtype=np.float32)
    first = graph(7)
    assert (first != graph(7)).nnz == 0, "an int gives the same graph every time"
    assert (first != graph(np.random.RandomState(7))).nnz == 0, "as its RandomState does"
    fits = [velnor.KNeighborsTransformer(n_neighbors=10, random_state=seed, beam_l=10).fit(noise)
            for seed in range(3)]
    graphs = [fit.transform(noise[:50] + 0.01) for fit in fits]
    assert any((graphs[0] != other).nnz for other in graphs[1:]), "the seed reaches the index"


def test_pipelines_match_scikit_learns_exact_graph(pixels):
    velnor_transformer = partial(velnor.KNeighborsTransformer, random_state=0)

    def embed(transformer):
        return make_pipeline(transformer(n_neighbors=10),
                             Isomap(n_neighbors=10, metric="precomputed")).fit_transform(pixels)

    def cluster(transformer):
        return make_pipeline(transformer(n_neighbors=10),
                             DBSCAN(eps=5.0, min_samples=5, metric="precomputed")).fit_predict(pixels)

    np.testing.assert_allclose(embed(velnor_transformer), embed(ExactTransformer), rtol=1e-4, atol=1e-4)
    labels = cluster(velnor_transformer)
    assert len(set(labels)) > 2 and np.array_equal(labels, cluster(ExactTransformer))


def test_tsne_pipeline_keeps_neighbourhoods(pixels):
    tsne = make_pipeline(velnor.KNeighborsTransformer(n_neighbors=16, random_state=0),
                         TSNE(metric="precomputed", init="random", perplexity=5, max_iter=300,
                              random_state=0))
    # One OpenMP thread: t-SNE's many short parallel loops crawl on a busy machine.
    with threadpool_limits(1, user_api="openmp"):
        embedding = tsne.fit_transform(pixels)
    assert embedding.shape == (400, 2) and np.isfinite(embedding).all()
    assert trustworthiness(pixels, embedding, n_neighbors=5) > 0.9
