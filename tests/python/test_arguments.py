"""The package's argument rules: n_jobs, data conversion, and every public name's
parameters refused with TypeError or ValueError naming the parameter."""

import os

import numpy as np
import pytest

import velnor
from velnor import _arguments


def cpus():
    return len(os.sched_getaffinity(0))


@pytest.mark.parametrize("n_jobs, threads", [
    (None, 0), (-1, 0), (1, 1), (3, 3),            # the core's 0: every CPU
    (-2, max(1, cpus() - 1)), (-10**6, 1),
])
def test_n_jobs_follows_joblibs_rule(n_jobs, threads):
    assert _arguments.workers(n_jobs) == threads


def test_n_jobs_counts_the_cpus_the_process_may_use(monkeypatch):
    # -1 is every CPU of the affinity mask (the core's count); -2 must be one fewer,
    # not one fewer than the machine's CPUs.
    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    assert _arguments.workers(-2) == max(1, cpus() - 1)


@pytest.mark.parametrize("n_jobs, error", [
    (0, ValueError), (1.0, TypeError), ("2", TypeError), (True, TypeError),
])
def test_n_jobs_errors_name_it(n_jobs, error):
    with pytest.raises(error, match="n_jobs"):
        _arguments.workers(n_jobs)


def test_as_matrix_converts_without_needless_copies():
    rows = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert _arguments.as_matrix(rows, "data") is rows
    swapped = rows.astype(">f4")
    converted = _arguments.as_matrix(swapped, "data")
    assert converted.dtype == np.float32 and converted.dtype.isnative
    assert np.array_equal(converted, rows)
    assert np.array_equal(_arguments.as_matrix([[0, 1, 2], [3, 4, 5]], "data"), rows)


# Each public name with arguments of a wrong type or value: the exception and a
# word its message must hold (the parameter's name).
X = np.random.default_rng(0).random((40, 4), dtype=np.float32)


@pytest.mark.parametrize("kwargs, error, word", [
    ({"data": None}, ValueError, "data"),
    ({"data": [["a", "b"]]}, ValueError, "data"),
    ({"data": X.astype(np.complex64)}, ValueError, "data"),
    ({"n_neighbors": 2.0}, TypeError, "n_neighbors"),
    ({"n_neighbors": 0}, ValueError, "n_neighbors"),
    ({"metric": None}, TypeError, "metric"),
    ({"metric": "dot"}, ValueError, "metric"),
    ({"n_jobs": "all"}, TypeError, "n_jobs"),
    ({"n_jobs": 0}, ValueError, "n_jobs"),
    ({"seed": 0.5}, TypeError, "seed"),
    ({"seed": 2**64}, ValueError, "seed"),
    ({"target_recall": "high"}, TypeError, "target_recall"),
    ({"target_recall": 1.5}, ValueError, "target_recall"),
    ({"verbose": "yes"}, TypeError, "verbose"),
])
def test_knn_graph_parameters(kwargs, error, word):
    kwargs = {"data": X, "n_neighbors": 3, **kwargs}
    with pytest.raises(error, match=rf"\b{word}\b"):
        velnor.knn_graph(**kwargs)


@pytest.mark.parametrize("kwargs, error, word", [
    ({"data": np.zeros(4)}, ValueError, "data"),
    ({"data": X.astype(np.complex128)}, ValueError, "data"),
    ({"metric": 3}, TypeError, "metric"),
    ({"metric": "manhattan"}, ValueError, "metric"),
    ({"n_jobs": 1.5}, TypeError, "n_jobs"),
    ({"n_jobs": 0}, ValueError, "n_jobs"),
    ({"seed": None}, TypeError, "seed"),
    ({"seed": -1}, ValueError, "seed"),
    ({"verbose": "yes"}, TypeError, "verbose"),
])
def test_index_parameters(kwargs, error, word):
    kwargs = {"data": X, "n_jobs": 1, **kwargs}
    with pytest.raises(error, match=rf"\b{word}\b"):
        velnor.Index(**kwargs)


@pytest.fixture(scope="module")
def index():
    return velnor.Index(X, n_jobs=1)


@pytest.mark.parametrize("kwargs, error, word", [
    ({"queries": np.zeros(4)}, ValueError, "queries"),
    ({"queries": np.zeros((2, 5))}, ValueError, "queries"),
    ({"queries": [["a"] * 4]}, ValueError, "queries"),
    ({"queries": X.astype(np.complex64)}, ValueError, "queries"),
    ({"k": 2.0}, TypeError, "k"),
    ({"k": 0}, ValueError, "k"),
    ({"k": 41}, ValueError, "k"),
    ({"beam_l": "wide"}, TypeError, "beam_l"),
    ({"beam_l": 0}, ValueError, "beam_l"),
])
def test_query_parameters(index, kwargs, error, word):
    kwargs = {"queries": X[:3], "k": 3, **kwargs}
    with pytest.raises(error, match=rf"\b{word}\b"):
        index.query(**kwargs)


@pytest.mark.parametrize("kwargs, error, word", [
    ({"k": None}, TypeError, "k"),
    ({"k": 40}, ValueError, "k"),
    ({"sample": 1.5}, TypeError, "sample"),
    ({"sample": 0}, ValueError, "sample"),
    ({"seed": "a"}, TypeError, "seed"),
    ({"seed": -1}, ValueError, "seed"),
    ({"beam_l": 2.5}, TypeError, "beam_l"),
    ({"beam_l": 0}, ValueError, "beam_l"),
])
def test_estimate_recall_parameters(index, kwargs, error, word):
    with pytest.raises(error, match=rf"\b{word}\b"):
        index.estimate_recall(**kwargs)


@pytest.fixture(scope="module")
def saved(index, tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "index.vix"
    index.save(path)
    return path


@pytest.mark.parametrize("kwargs, error, word", [
    ({"path": None}, TypeError, "path"),
    ({"mmap": "no"}, TypeError, "mmap"),
    ({"n_jobs": "1"}, TypeError, "n_jobs"),
    ({"n_jobs": 0}, ValueError, "n_jobs"),
])
def test_load_parameters(saved, kwargs, error, word):
    kwargs = {"path": saved, **kwargs}
    with pytest.raises(error, match=rf"\b{word}\b"):
        velnor.Index.load(**kwargs)


@pytest.mark.parametrize("path, error, word", [
    (None, TypeError, "path"),
    (3.5, TypeError, "path"),
])
def test_save_parameters(index, path, error, word):
    with pytest.raises(error, match=rf"\b{word}\b"):
        index.save(path)
