"""Exact NumPy references that follow the library's f32 arithmetic to the bit."""

import numpy as np


def sq_l2_rows(a, rows):
    """Squared distances of vector a to every row, in the kernel's summation order:
    8-lane accumulators A and B fed 16 values at a time (A first), then 8 more to A,
    lanes combined pairwise, remaining values added one by one; all in float32."""
    diff = rows - a[None, :]
    sq = diff * diff
    n, d = sq.shape
    acc_a = np.zeros((n, 8), np.float32)
    acc_b = np.zeros((n, 8), np.float32)
    i = 0
    while i + 16 <= d:
        acc_a += sq[:, i:i + 8]
        acc_b += sq[:, i + 8:i + 16]
        i += 16
    if i + 8 <= d:
        acc_a += sq[:, i:i + 8]
        i += 8
    t = acc_a + acc_b
    s = (((t[:, 0] + t[:, 1]) + t[:, 2]) + t[:, 3]) + (((t[:, 4] + t[:, 5]) + t[:, 6]) + t[:, 7])
    for j in range(i, d):
        s = s + sq[:, j]
    return s


def unit_rows(x):
    """Rows scaled to unit length as a cosine dataset stores them."""
    x = np.array(x, dtype=np.float32)
    s = np.zeros(x.shape[0], np.float32)
    for j in range(x.shape[1]):
        s = s + x[:, j] * x[:, j]
    scale = np.ones_like(s)
    pos = s > 0
    scale[pos] = np.float32(1.0) / np.sqrt(s[pos])
    return x * scale[:, None]


def reported(s, metric):
    s = np.maximum(s, np.float32(0))
    return s * np.float32(0.5) if metric == "cosine" else np.sqrt(s)


def exact_self_knn(x, k, metric="euclidean"):
    """Every row's min(k+1, n) nearest rows, ties by row number, itself swapped first."""
    rows = unit_rows(x) if metric == "cosine" else np.asarray(x, np.float32)
    n = rows.shape[0]
    stride = min(k + 1, n)
    idx = np.zeros((n, stride), np.uint32)
    dist = np.zeros((n, stride), np.float32)
    for i in range(n):
        s = sq_l2_rows(rows[i], rows)
        order = np.argsort(s, kind="stable")[:stride]
        hits = np.nonzero(order == i)[0]
        if hits.size:
            p = hits[0]
            order[0], order[p] = order[p], order[0]
        idx[i] = order
        dist[i] = reported(s[order], metric)
    return idx.ravel(), dist.ravel(), stride


def exact_neighbours(base, queries, k):
    """Exact k nearest base rows of every query (squared L2 through a GEMM) and the
    k-th distance, for recall with ties counted as hits."""
    base = np.asarray(base, np.float64)
    queries = np.asarray(queries, np.float64)
    d2 = (queries * queries).sum(1)[:, None] + (base * base).sum(1)[None, :] - 2 * queries @ base.T
    d2 = np.maximum(d2, 0)
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    kth = np.take_along_axis(d2, order[:, -1:], axis=1)[:, 0]
    return order, d2, kth


def recall_at_k(found, d2, kth, k):
    """Fraction of returned neighbours within the k-th exact distance (ties are hits)."""
    found = np.asarray(found, np.int64).reshape(d2.shape[0], -1)[:, :k]
    got = np.take_along_axis(d2, found, axis=1)
    return float((got <= kth[:, None] * (1 + 1e-6) + 1e-6).mean())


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


def scaled_clusters(n, d, seed):
    """Rows around 50 gaussian centres, each scaled by a log-normal factor
    (spread 0.5): embeddings whose lengths differ, as inner-product data has."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((50, d))
    x = centres[rng.integers(0, 50, n)] + 0.6 * rng.standard_normal((n, d))
    return (x * rng.lognormal(0.0, 0.5, n)[:, None]).astype(np.float32)


def inner_product_recall(rows, queries, indices, k, self_rows=False):
    """recall@k of `indices` (k columns) against the exact largest inner
    products (in float64), a row counting when its product is at least the
    k-th (less float32 rounding); with `self_rows`, query i is row i and is
    left out of its own truth."""
    ip = queries.astype(np.float64) @ rows.astype(np.float64).T
    if self_rows:
        np.fill_diagonal(ip, -np.inf)
    kth = -np.partition(-ip, k - 1, axis=1)[:, k - 1]
    got = np.take_along_axis(ip, np.asarray(indices, np.int64), axis=1)
    return float((got >= kth[:, None] - 1e-5 * np.abs(kth[:, None])).mean())
