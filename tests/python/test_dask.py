import json
import os
import signal
import sys
import time

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import cloudpickle  # noqa: E402

import dask  # noqa: E402

import velnor  # noqa: E402
import velnor.dask  # noqa: E402
from velnor import cli  # noqa: E402

ROWS, CHUNK = 2000, 500


@pytest.fixture(scope="module")
def client():
    """A cluster of two worker processes of one thread each."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=40) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture(scope="module")
def rows(fashion):
    return fashion[:ROWS]


@pytest.fixture(scope="module")
def x(rows):
    return da.from_array(rows, chunks=(CHUNK, -1))


def exact_neighbours(base, queries, k, leave_self_out=False):
    """The k nearest rows of `base` of each query by brute force, and the k-th distance."""
    sq = (queries**2).sum(1)[:, None] + (base**2).sum(1)[None, :] - 2 * queries @ base.T
    if leave_self_out:
        np.fill_diagonal(sq, np.inf)
    order = np.argsort(sq, axis=1, kind="stable")[:, :k]
    return order, np.sqrt(np.maximum(np.take_along_axis(sq, order, 1)[:, -1], 0))


def recall(found_distances, kth):
    """Share of found neighbours no farther than the exact k-th (ties count as found)."""
    return float((found_distances <= kth[:, None] * (1 + 1e-4) + 1e-3).mean())


@pytest.fixture(scope="module")
def graph(client, x):
    indices, distances = velnor.dask.knn_graph(x, 10, seed=3)
    assert indices.chunks == distances.chunks == (x.chunks[0], (10,))
    return dask.compute(indices, distances)


def test_graph_has_its_rows_first_and_the_recall_of_the_local_graph(graph, rows):
    indices, distances = graph
    assert indices.shape == distances.shape == (ROWS, 10)
    assert indices.dtype == np.int64 and distances.dtype == np.float32
    assert np.array_equal(indices[:, 0], np.arange(ROWS)) and not distances[:, 0].any()
    assert (np.diff(distances, axis=1) >= 0).all()
    assert all(len(set(row)) == 10 for row in indices)
    # The distances are those of the rows named.
    measured = np.linalg.norm(rows[indices] - rows[:, None, :], axis=2)
    np.testing.assert_allclose(distances, measured, rtol=1e-4, atol=1e-2)

    _, kth = exact_neighbours(rows, rows, 9, leave_self_out=True)
    local = velnor.knn_graph(rows, 10, seed=3)
    assert recall(distances[:, 1:], kth) >= recall(local.distances[:, 1:], kth) - 0.01


@pytest.mark.parametrize("scheduler, waves", [({"scheduler": "sync"}, 1),
                                              ({"scheduler": "threads", "num_workers": 3}, 3)])
def test_same_graph_on_any_scheduler_number_of_workers_and_waves(graph, x, scheduler, waves):
    again = dask.compute(*velnor.dask.knn_graph(x, 10, waves=waves, seed=3), **scheduler)
    assert np.array_equal(again[0], graph[0]) and np.array_equal(again[1], graph[1])


def test_refinement_finds_neighbours_across_bucket_borders(uniform):
    # Uniform rows in 16 buckets: with one partition many neighbours lie in
    # buckets a row did not join, and only the joins of neighbours reach them.
    x = da.from_array(uniform, chunks=(250, -1))
    plain, refined = (dask.compute(*velnor.dask.knn_graph(x, 10, n_buckets=16, partitions=1, refine=r, seed=3),
                                   scheduler="sync") for r in (0, 2))
    _, kth = exact_neighbours(uniform, uniform, 9, leave_self_out=True)
    assert recall(refined[1][:, 1:], kth) >= recall(plain[1][:, 1:], kth) + 0.05
    # Refining only adds candidates: no row's j-th neighbour gets farther.
    assert (refined[1] <= plain[1]).all()
    assert np.array_equal(refined[0][:, 0], np.arange(len(uniform)))
    np.testing.assert_allclose(refined[1], np.linalg.norm(uniform[refined[0]] - uniform[:, None], axis=2),
                               rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("copies, limit", [(1, 1.0), (2, 2.0), (3, 1.5)])
def test_capped_buckets_hold_at_most_their_room_and_every_row_has_one(copies, limit):
    from velnor.dask._partition import capped_pivots, room
    rng = np.random.default_rng(5)
    # Most rows crowd around the first of 8 pivots.
    pivots = rng.standard_normal((8, 6)).astype(np.float32)
    rows = np.concatenate([pivots[0] + 0.1 * rng.standard_normal((900, 6)),
                           rng.standard_normal((100, 6))]).astype(np.float32)
    bound = room(len(rows), len(pivots), copies, limit)
    assert np.bincount(capped_pivots(rows, pivots, copies, None).ravel(), minlength=8).max() > bound
    chosen = capped_pivots(rows, pivots, copies, limit)
    assert np.bincount(chosen[chosen >= 0], minlength=8).max() <= bound
    assert (chosen[:, 0] >= 0).all()
    assert all(len(set(row[row >= 0])) == (row >= 0).sum() for row in chosen)
    # A row with room at its nearest pivot keeps it.
    far = chosen[900:, 0] == np.argmin(((rows[900:, None] - pivots[None]) ** 2).sum(2), axis=1)
    assert far.mean() > 0.8


def test_checkpoint_gives_the_same_graph_and_drops_the_earlier_waves(client, graph, rows, tmp_path):
    # Rows read by the workers from a file: their tasks come from dask.delayed,
    # which a later wave must still find after an earlier one was computed.
    np.save(tmp_path / "rows.npy", rows)
    x = velnor.dask.read_npy(tmp_path / "rows.npy", chunk_rows=CHUNK)
    indices, distances = velnor.dask.knn_graph(x, 10, waves=2, refine=2, seed=3, checkpoint=tmp_path / "lists")
    # What is left to compute starts from the files: a lost worker cannot
    # send Dask back to the buckets of earlier waves.
    names = {str(key[0]) for key in dict(indices.__dask_graph__()) if isinstance(key, tuple)}
    assert any(name.startswith("checkpoint-load-") for name in names)
    assert not any(name.startswith(("bucket-lists-", "route-")) for name in names)
    assert len(list((tmp_path / "lists").iterdir())) == len(x.chunks[0])
    again = dask.compute(indices, distances)
    plain = dask.compute(*velnor.dask.knn_graph(x, 10, refine=2, seed=3))
    assert np.array_equal(again[0], plain[0]) and np.array_equal(again[1], plain[1])
    assert (plain[1] <= graph[1]).all()


def test_cosine_graph_ranks_by_angle(client, rows):
    indices, distances = dask.compute(*velnor.dask.knn_graph(da.from_array(rows, chunks=(1000, -1)), 5,
                                                              "cosine", partitions=1))
    unit = rows / np.linalg.norm(rows, axis=1, keepdims=True)
    expected = 1 - np.einsum("id,ikd->ik", unit, unit[indices])
    np.testing.assert_allclose(distances, expected, atol=1e-5)
    assert np.array_equal(indices[:, 0], np.arange(ROWS))


def with_bad_value(rows, chunk, value):
    bad = rows[:1000].copy()
    bad[chunk * 250 + 7, 3] = value
    return da.from_array(bad, chunks=(250, -1))


def widths_differ():
    pieces = [dask.delayed(np.zeros)((5, 4 if i != 1 else 6), np.float32) for i in range(3)]
    return da.concatenate([da.from_delayed(p, (5, 4), np.float32) for p in pieces])


@pytest.mark.parametrize("make, message", [
    (lambda rows: with_bad_value(rows, 2, np.nan), r"chunk 2 \(rows 500 to 749\) holds NaN or infinity "
                                                   r"\(first in row 507\)"),
    (lambda rows: with_bad_value(rows, 0, -np.inf), r"chunk 0 \(rows 0 to 249\) holds NaN or infinity"),
    (lambda rows: widths_differ(), r"chunk 1 \(rows 5 to 9\) has 6 columns, the array 4"),
    (lambda rows: da.from_array(rows, chunks=(500, 392)), r"one chunk across its 784 columns"),
    (lambda rows: da.from_array(rows[:8], chunks=(4, -1)), r"n_neighbors=10 is larger than the number of rows"),
])
def test_bad_input_fails_at_the_call_naming_the_chunk(client, rows, make, message):
    with pytest.raises(ValueError, match=message):
        velnor.dask.knn_graph(make(rows), 10)


@pytest.mark.parametrize("options, error", [({"bucket_limit": 0.5}, ValueError), ({"bucket_limit": np.inf}, ValueError),
                                            ({"bucket_limit": "2"}, TypeError), ({"refine": -1}, ValueError),
                                            ({"checkpoint": 5}, TypeError)])
def test_bad_options_fail_at_the_call(x, options, error):
    with pytest.raises(error, match=next(iter(options))):
        velnor.dask.knn_graph(x, 10, **options)


def test_index_shards_answer_queries_and_survive_save_and_load(client, x, rows, fashion, tmp_path):
    index = velnor.dask.Index(x, seed=1)
    assert index.on_cluster and len(index) == ROWS and sum(index.shard_sizes) == ROWS
    queries = fashion[4000:4200]
    indices, distances = index.query(queries, 10, n_probe=2)
    _, kth = exact_neighbours(rows, queries, 10)
    assert recall(distances, kth) >= 0.95
    np.testing.assert_allclose(distances, np.linalg.norm(rows[indices] - queries[:, None], axis=2),
                               rtol=1e-4, atol=1e-2)

    lazy = index.query(da.from_array(queries, chunks=(64, -1)), 10, n_probe=2)
    assert lazy[0].chunks == ((64, 64, 64, 8), (10,))
    lazy = dask.compute(*lazy)
    assert np.array_equal(lazy[0], indices) and np.array_equal(lazy[1], distances)

    index.save(tmp_path / "saved")
    manifest = json.loads((tmp_path / "saved" / "manifest.json").read_text())
    assert [entry["rows"] for entry in manifest["shards"]] == index.shard_sizes
    for loaded, on_cluster in ((velnor.dask.Index.load(tmp_path / "saved"), False),
                               (velnor.dask.Index.load(tmp_path / "saved", client=client, mmap=True), True)):
        assert loaded.on_cluster == on_cluster
        again = loaded.query(queries, 10, n_probe=2)
        assert np.array_equal(again[0], indices) and np.array_equal(again[1], distances)

    (tmp_path / "saved" / "manifest.json").write_text("{}")
    with pytest.raises(ValueError, match="not the manifest of a velnor.dask.Index"):
        velnor.dask.Index.load(tmp_path / "saved")


def test_command_line_builds_a_graph_of_npy_shards_on_a_cluster(client, graph, rows, tmp_path, capsys):
    for i in range(ROWS // CHUNK):
        np.save(tmp_path / f"part-{i}.npy", rows[i * CHUNK:(i + 1) * CHUNK])
    address = client.scheduler.address
    status = cli.main(["knn-graph", str(tmp_path / "part-*.npy"), "--k", "10", "--seed", "3", "--chunk-rows",
                       str(CHUNK), "--scheduler", address, "--output", str(tmp_path / "graph.npz")])
    assert status == 0, capsys.readouterr().err
    with np.load(tmp_path / "graph.npz") as out:
        assert np.array_equal(out["indices"], graph[0]) and np.array_equal(out["distances"], graph[1])

    np.save(tmp_path / "part-9.npy", np.zeros((10, 5), np.float32))
    status = cli.main(["knn-graph", str(tmp_path), "--scheduler", address, "--output", str(tmp_path / "g.npz")])
    assert status == 1
    assert "part-9.npy: 5 columns, the other files 784" in capsys.readouterr().err

    np.save(tmp_path / "part-9.npy", np.full((10, 784), np.inf, np.float32))
    status = cli.main(["knn-graph", str(tmp_path), "--scheduler", address, "--output", str(tmp_path / "g.npz")])
    assert status == 1
    assert "part-9.npy: row 0 holds NaN or infinity" in capsys.readouterr().err


def routed_pieces(dask_scheduler):
    """The workers that hold a chunk's routed rows, and whether any chunk has
    been merged yet."""
    names = [str(ts.key[0] if isinstance(ts.key, tuple) else ts.key) for ts in dask_scheduler.tasks.values()]
    holders = {ws.address for name, ts in zip(names, dask_scheduler.tasks.values())
               if name.startswith("route-piece-") and ts.state == "memory" for ws in ts.who_has}
    merged = any(name.startswith("knn-merge-") and ts.state == "memory"
                 for name, ts in zip(names, dask_scheduler.tasks.values()))
    return sorted(holders), merged


def read_chunk(rows, slow):
    """A chunk as storage gives it; the slow one holds the build up while the
    others are already routed."""
    if slow:
        time.sleep(1.0)
    return rows


def test_a_worker_killed_during_the_build_loses_nothing(client, rows):
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    chunks = [da.from_delayed(dask.delayed(read_chunk)(rows[a:a + CHUNK], a + CHUNK == ROWS), (CHUNK, rows.shape[1]),
                              np.float32) for a in range(0, ROWS, CHUNK)]
    x = da.concatenate(chunks)
    expected = dask.compute(*velnor.dask.knn_graph(x, 10, partitions=1, seed=3), scheduler="sync")
    futures = client.compute(list(velnor.dask.knn_graph(x, 10, partitions=1, seed=3)))
    holders, deadline = [], time.monotonic() + 60
    while not holders and time.monotonic() < deadline:
        holders, merged = client.run_on_scheduler(routed_pieces)
        assert not merged, "the build finished before a worker could be killed"
        time.sleep(0.005)
    assert holders, "no chunk was routed in time"
    pid = client.run(os.getpid, workers=[holders[0]])[holders[0]]
    os.kill(pid, signal.SIGKILL)
    indices, distances = client.gather(futures)
    assert np.array_equal(indices, expected[0]) and np.array_equal(distances, expected[1])
    assert pid not in client.run(os.getpid).values()
