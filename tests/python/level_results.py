"""Runs every route once on small data and prints, as JSON, the instruction-set
level in use, a digest of each result fixed to the bit and the recall of each
that is not. test_cpu_level.py runs it once under each level the processor
has and compares the runs."""

import hashlib
import json

import numpy as np

import velnor
from reference import exact_neighbours, recall_at_k


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:16]


def main():
    rng = np.random.default_rng(11)
    # Clustered rows of 96 values (wide enough for every vector path, the
    # 8-bit joins included) and a few odd widths for the vector tails.
    centres = rng.normal(size=(40, 96)).astype(np.float32) * 4
    x = (centres[rng.integers(0, 40, 2500)] + rng.normal(size=(2500, 96))).astype(np.float32)
    queries = (centres[rng.integers(0, 40, 100)] + rng.normal(size=(100, 96))).astype(np.float32)
    odd = rng.random((900, 37), dtype=np.float32)

    out = {"level": velnor.cpu_level(), "fixed": {}, "recall": {}}
    fixed = out["fixed"]
    # Both sets take the graph route (more rows than c_max).
    for name, rows, c_max in (("clusters", x, 2048), ("odd", odd, 500)):
        for metric in ("euclidean", "cosine"):
            fixed[f"build_and_self_knn/{name}/{metric}"] = digest(
                *velnor.build_and_self_knn(rows, 10, metric=metric, c_max=c_max, n_jobs=2)[:2])
        fixed[f"build_and_query/{name}"] = digest(
            *velnor.build_and_query(rows, rows[:80] + 0.01, 10, c_max=c_max, n_jobs=2)[:2])
        fixed[f"VelnorIndex/{name}"] = digest(
            *velnor.VelnorIndex(rows, c_max=c_max, n_jobs=2).query(rows[:80] + 0.01, 10)[:2])
        # One worker: a concurrent HNSW build depends on the threads' timing.
        for quantize in ("none", "sq8"):
            fixed[f"hnsw_self_knn/{name}/{quantize}"] = digest(
                *velnor.hnsw_self_knn(rows, 10, quantize=quantize, n_jobs=1)[:2])

    _, d2, kth = exact_neighbours(x, x, 10)
    indices, _ = velnor.knn_graph(x, n_neighbors=10, n_jobs=2)
    out["recall"]["knn_graph"] = recall_at_k(indices, d2, kth, 10)
    index = velnor.Index(x, n_jobs=2)
    indices, _ = index.query(queries, k=10)
    _, d2, kth = exact_neighbours(x, queries, 10)
    out["recall"]["Index.query"] = recall_at_k(indices, d2, kth, 10)
    out["recall"]["Index.estimate_recall"] = index.estimate_recall(k=10)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
