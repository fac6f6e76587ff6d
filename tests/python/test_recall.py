import numpy as np
import pytest

import velnor
from reference import reference_recall, self_distances, unit_rows, without_self


@pytest.fixture(scope="module")
def uniform():
    return np.random.default_rng(7).random((1000, 24), dtype=np.float32)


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
