"""Tests of the harness's own helpers: recall, self removal, interpolation,
latency, ground truth, where results go, the instruction-set levels, the
matched-recall search and the patch sampling."""

import json
import math
import subprocess
import sys

import numpy as np
import pytest

from bench import compare, data, environment, jobs, report, run, truth
from bench import levels as levels_mod
from bench.measures import (drop_self, latency_at_recall, latency_summary, qps_at_recall, recall_at_k,
                            smallest_reaching)

# Points on a line: row i sits at x = i, so distances are easy to read.
LINE = np.arange(8, dtype=np.float32)[:, None]


@pytest.mark.parametrize("ids, expected", [
    ([[1, 2]], 1.0),      # the exact neighbours
    ([[2, 1]], 1.0),      # order does not matter
    ([[0, 1]], 1.0),      # 0 ties 2 at distance 1: a hit too
    ([[1, 1]], 0.5),      # an id listed twice counts once
    ([[1, -1]], 0.5),     # a missing neighbour is a miss
    ([[1, 5]], 0.5),      # a far neighbour is a miss
])
def test_recall_counts_ties_once_and_never_missing(ids, expected):
    query = np.array([[1.0]], dtype=np.float32)
    # exact 2-NN of x = 1 are {1 (d=0), 0 or 2 (d=1)}: the k-th squared distance is 1
    kth_sq = np.array([1.0])
    assert recall_at_k(LINE, query, np.array(ids), kth_sq, 2) == expected


def test_recall_uses_only_first_k_columns():
    query = np.array([[3.0]], dtype=np.float32)
    ids = np.array([[3, 7, 2, 4]])  # 7 is wrong; 2 and 4 come too late to count
    assert recall_at_k(LINE, query, ids, np.array([1.0]), 2) == 0.5


@pytest.mark.parametrize("ids, expected", [
    ([[4, 3, 5]], [[3, 5]]),  # self first
    ([[3, 4, 5]], [[3, 5]]),  # self in the middle (a duplicate came first)
    ([[3, 5, 6]], [[3, 5]]),  # self absent: keep the first k
])
def test_drop_self(ids, expected):
    assert drop_self(np.array(ids), np.array([4]), 2).tolist() == expected


def test_qps_interpolates_log_linearly_on_the_front():
    points = [(0.90, 1000.0), (1.00, 10.0), (0.93, 5.0)]  # (0.93, 5) is dominated
    assert qps_at_recall(points, 0.95) == pytest.approx(100.0)  # half way in log between 1000 and 10
    assert qps_at_recall(points, 0.90) == pytest.approx(1000.0)
    assert qps_at_recall(points, 1.0) == pytest.approx(10.0)


@pytest.mark.parametrize("points, target, expected", [
    ([(0.96, 300.0), (0.99, 100.0)], 0.95, 300.0),   # every point above target: fastest one
    ([(0.80, 300.0), (0.94, 100.0)], 0.95, None),    # never reached
    ([], 0.95, None),
    ([(math.nan, 300.0), (0.97, 100.0)], 0.95, 100.0),  # an unscored point is ignored
])
def test_qps_at_recall_edges(points, target, expected):
    got = qps_at_recall(points, target)
    assert got == (None if expected is None else pytest.approx(expected))


def _brute_force(base, queries, k, exclude=None):
    sq = ((queries[:, None, :].astype(np.float64) - base[None, :, :]) ** 2).sum(-1)
    if exclude is not None:
        sq[np.arange(len(queries)), exclude] = np.inf
    order = np.lexsort((np.broadcast_to(np.arange(len(base)), sq.shape), sq), axis=-1)[:, :k]
    return order, np.take_along_axis(sq, order, axis=1)


@pytest.mark.parametrize("base_chunk, query_block", [(65536, 512), (50, 3)])
def test_exact_knn_matches_float64_brute_force_with_duplicates_and_large_offsets(
        monkeypatch, base_chunk, query_block):
    monkeypatch.setattr(truth, "BASE_CHUNK", base_chunk)
    monkeypatch.setattr(truth, "QUERY_BLOCK", query_block)
    rng = np.random.default_rng(1)
    # A large common offset makes the float32 GEMM shortcut lose most of its
    # digits, so the candidate pass alone would get the order wrong.
    base = (3000.0 + rng.standard_normal((300, 20))).astype(np.float32)
    base[10] = base[20]  # duplicate rows tie at distance 0
    rows = np.array([20, 10, 5, 299])
    for exclude in (None, rows):
        ids, sq = truth.exact_knn(base, base[rows], 7, exclude=exclude)
        want_ids, want_sq = _brute_force(base, base[rows], 7, exclude)
        np.testing.assert_allclose(sq, want_sq, rtol=1e-12)
        np.testing.assert_array_equal(ids, want_ids)


def test_latency_summary_median_and_p99():
    # 1..100 ms: the median lies between 50 and 51, the 99th percentile 1% of
    # the way from 99 to 100 (linear between order statistics).
    summary = latency_summary([i / 1000 for i in range(100, 0, -1)])
    assert summary["calls"] == 100
    assert summary["median_ms"] == pytest.approx(50.5)
    assert summary["p99_ms"] == pytest.approx(99.01)
    assert summary["qps"] == pytest.approx(100 / 5.05)


def test_latency_at_recall_interpolates_on_the_front():
    # (recall, median latency in ms); (0.93, 5.0) is beaten by (0.95, 1.0) on both.
    points = [(0.90, 0.1), (1.00, 10.0), (0.93, 5.0), (0.95, 1.0)]
    assert latency_at_recall(points, 0.95) == pytest.approx(1.0)
    assert latency_at_recall(points, 0.975) == pytest.approx(math.sqrt(10.0))
    assert latency_at_recall(points, 0.80) == pytest.approx(0.1)
    assert latency_at_recall([(0.80, 0.1)], 0.95) is None


@pytest.mark.parametrize("text, expected", [
    ("velnor 0.1.1 from /work/venv/lib/python3.11/site-packages/velnor/__init__.py",
     "velnor 0.1.1 from …/__init__.py"),
    ('File "/usr/lib/python3.11/json.py", line 3', 'File "…/json.py", line 3'),
    ("batch 1/100/all at 2,000 q/s, n/a", "batch 1/100/all at 2,000 q/s, n/a"),
    ("velnor / peer", "velnor / peer"),
])
def test_published_results_carry_no_paths(text, expected):
    assert report.without_paths({"a": [text]}) == {"a": [expected]}


def test_a_run_writes_under_the_ignored_folder_unless_published():
    assert run.parse_args(["--quick"]).out == run.OUT_DIR
    assert run.parse_args(["--publish"]).out == run.RESULTS_DIR
    probe = run.OUT_DIR.relative_to(environment.REPO_ROOT) / "quick.md"
    ignored = subprocess.run(["git", "check-ignore", "-q", str(probe)], cwd=environment.REPO_ROOT)
    if ignored.returncode == 128:
        pytest.skip("not a git checkout")
    assert ignored.returncode == 0, f"{probe} is not ignored by git"


def test_published_run_end_to_end_names_no_paths(tmp_path):
    """A small published run: every output under --out, ratios at every batch
    size, a legend, and no file path anywhere in what would be committed."""
    out = tmp_path / "results"
    env = {**environment.child_env(), "VELNOR_BENCH_CACHE": str(tmp_path / "cache")}
    done = subprocess.run(
        [sys.executable, "-m", "bench", "--datasets", "hard", "--hard-n", "2000",
         "--queries-n", "100", "--systems", "velnor-index,hnswlib", "--skip-self-knn",
         "--skip-plots", "--threads", "1", "--publish", "--out", str(out)],
        cwd=environment.REPO_ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-2000:]
    assert sorted(p.name for p in out.iterdir()) == ["results.json", "results.md"]
    text = (out / "results.md").read_text() + (out / "results.json").read_text()
    assert report.without_paths(text) == text, "a published result names a file path"
    assert str(tmp_path) not in text
    doc = json.loads((out / "results.json").read_text())
    [section] = doc["datasets"]
    assert {r["status"] for r in section["results"]} <= {"ok", "skipped"}
    qps = [e for e in section["ratios"] if e.get("group") == "qps" and e["peer"].startswith("hnswlib")]
    ran = {r["id"] for r in section["results"] if r["status"] == "ok"}
    # hnswlib is a benchmark peer, not a test dependency: without it the run
    # skips it and has no ratios to give.
    if {"velnor-index", "hnswlib"} <= ran:
        assert {(e["batch"], e["target"]) for e in qps} == {
            (b, t) for b in ("all", 100, 1) for t in (0.90, 0.95, 0.99)}
    assert "## What the labels mean" in (out / "results.md").read_text()
    # velnor ran at every level found, each process at the level it was capped to.
    info, levels = doc["machine"]["cpu_levels"], doc["settings"]["velnor_levels"]
    velnor = [r for r in section["results"] if r["system"] == "velnor" and r["status"] == "ok"]
    if info["capped"]:
        assert levels == info["levels"][::-1]
        assert [(r["level"], r["cpu_level"]) for r in velnor] == [(lv, lv) for lv in levels]
    else:
        assert levels == [None] and [r["cpu_level"] for r in velnor] in ([], [None])


def _index_result(rid, label, curve_points):
    """A scored index result: (recall, qps) per sweep point, batch all and 1."""
    heldout = [{"knob": "w", "value": i, "batch": b, "recall": r, "qps": q,
                "latency": {"median_ms": 1e3 / q} if b == 1 else None}
               for b in ("all", 1) for i, (r, q) in enumerate(curve_points)]
    return {"id": rid, "label": label, "status": "ok", "task": rid, "wants_heldout": True,
            "system": rid.split("-")[0],
            "wants_self_knn": False, "build": {"seconds": 2.0, "index_mib": 10.0},
            "heldout": heldout, "self_knn": None}


def test_ratios_at_recall_name_the_system_that_never_gets_there():
    velnor = _index_result("velnor-index", "V", [(0.90, 2000.0), (0.96, 1000.0)])
    peer = _index_result("hnswlib", "H", [(0.92, 4000.0), (0.995, 500.0)])
    by = {(e.get("batch"), e.get("target"), e["what"].split(",")[0]): e
          for e in compare.ratios([velnor, peer])}
    qps = "held-out QPS at recall@10 = 0.99"
    assert by[("all", 0.99, qps)]["ratio"] is None
    assert by[("all", 0.99, qps)]["missing"] == "V never reaches 0.99 (best 0.9600)"
    assert by[("all", 0.9, "held-out QPS at recall@10 = 0.9")]["ratio"] == pytest.approx(0.5)
    latency = by[(1, 0.95, "one-row median latency at recall@10 = 0.95")]
    assert latency["velnor_value"] == pytest.approx(1e3 / qps_at_recall([(0.90, 2000.0), (0.96, 1000.0)], 0.95))
    assert by[(None, None, "index build time")]["ratio"] == pytest.approx(1.0)
    assert by[(None, None, "memory held by the built index")]["ratio"] == pytest.approx(1.0)


@pytest.mark.parametrize("count, first_true", [(10, 0), (10, 1), (10, 2), (10, 5), (10, 8),
                                                (10, 9), (10, None), (1, 0), (1, None), (7, 6)])
def test_smallest_reaching_finds_the_first_setting_that_reaches(count, first_true):
    calls = []

    def reaches(i):
        calls.append(i)
        return first_true is not None and i >= first_true
    found, tried = smallest_reaching(count, reaches)
    assert found == first_true
    assert len(calls) == len(set(calls)), "a setting was run twice"
    assert tried == {i: first_true is not None and i >= first_true for i in calls}
    if first_true:  # the setting just below was tried and fell short
        assert tried[first_true - 1] is False
    if first_true is None:
        assert tried[count - 1] is False  # the highest effort was tried
    assert len(calls) <= 2 * math.ceil(math.log2(count + 1)) + 1


def _cap_below(best):
    """velnor.cpu_level() under each cap on an x86-64 processor whose best level is best."""
    order = ["generic", "avx2", "avx512", "amx"]
    return lambda cap: order[min(order.index("generic" if cap == "neon" else cap), order.index(best))]


@pytest.mark.parametrize("best, levels", [("avx512", ["generic", "avx2", "avx512"]),
                                          ("amx", ["generic", "avx2", "avx512", "amx"]),
                                          ("generic", ["generic"])])
def test_levels_are_asked_of_velnor_under_each_cap(best, levels):
    found = levels_mod.detect(ask=_cap_below(best), cpuinfo="flags : avx2", machine="x86_64")
    assert (found["levels"], found["best"], found["capped"]) == (levels, best, True)
    assert levels_mod.choose(found, ["all"]) == levels[::-1]  # best first
    assert levels_mod.choose(found, ["best"]) == [best]
    assert levels_mod.choose(found, ["generic", levels[-1]]) == list(dict.fromkeys(levels[-1:] + ["generic"]))
    with pytest.raises(ValueError, match="not on this machine"):
        levels_mod.choose(found, ["neon"])


ZEN4 = "avx2 fma f16c avx512f avx512bw avx512vl avx512dq avx512_vnni avx512_bf16"
SAPPHIRE = ZEN4 + " amx_tile amx_bf16 amx_int8"


@pytest.mark.parametrize("flags, machine, levels", [
    (ZEN4, "x86_64", ["generic", "avx2", "avx512"]),
    (SAPPHIRE, "x86_64", ["generic", "avx2", "avx512", "amx"]),
    ("avx2 fma f16c avx512f avx512bw avx512vl", "x86_64", ["generic", "avx2"]),  # no VNNI
    ("avx2 avx512f avx512bw avx512vl avx512_vnni", "x86_64", ["generic"]),         # no FMA
    ("fp asimd", "aarch64", ["generic", "neon"]),
])
def test_without_cpu_level_the_levels_come_from_the_flags_and_velnor_runs_uncapped(flags, machine, levels):
    cpuinfo = f"processor\t: 0\nflags\t\t: {flags}\n\nprocessor\t: 1\nflags\t\t: sse2\n"
    if machine == "aarch64":
        cpuinfo = f"processor\t: 0\nFeatures\t: {flags}\n"
    found = levels_mod.detect(ask=lambda cap: None, cpuinfo=cpuinfo, machine=machine)
    assert (found["levels"], found["best"], found["capped"]) == (levels, levels[-1], False)
    assert levels_mod.choose(found, ["all"]) == [None]


def test_velnor_jobs_run_once_per_level_and_peers_once():
    job_list, _ = jobs.full_jobs(["velnor-api", "velnor-knn-graph", "hnswlib", "pynndescent"],
                                 "euclidean", 10, 100, True, True, [], [11], True,
                                 levels=["avx512", "generic"])
    velnor = [(j["id"], j["level"], j["env"].get("VELNOR_CPU"), j["label"].rsplit(" @ ", 1)[-1])
              for j in job_list if j["system"] == "velnor"]
    assert velnor == [("velnor-api", "avx512", "avx512", "avx512"),
                      ("velnor-api", "generic", "generic", "generic"),
                      ("velnor-knn-graph", "avx512", "avx512", "avx512"),
                      ("velnor-knn-graph", "generic", "generic", "generic")]
    peers = [j["id"] for j in job_list if j["system"] != "velnor"]
    assert peers == ["hnswlib", "pynndescent-11", "pynndescent-matched"]
    uncapped, _ = jobs.full_jobs(["velnor-api"], "euclidean", 10, 100, True, False, [], [11], True)
    assert [("VELNOR_CPU" in j["env"], j["label"]) for j in uncapped] == [(False, "velnor.Index")]


def _graph_result(rid, task, level, seconds, recall, matched=None, system="velnor"):
    return {"id": rid, "label": f"{rid}@{level}", "status": "ok", "task": task, "system": system,
            "level": level, "wants_heldout": False, "wants_self_knn": True, "build": None,
            "heldout": [], "self_knn": {"seconds": seconds, "recall": recall,
                                        **({"matched": matched} if matched else {})}}


def test_each_level_is_compared_with_the_peers_and_the_matched_graph():
    results = [_graph_result("velnor-knn-graph", "velnor-knn-graph", "avx512", 1.0, 0.99),
               _graph_result("velnor-knn-graph", "velnor-knn-graph", "generic", 4.0, 0.985),
               _graph_result("pynndescent-11", "pynndescent", None, 2.0, 0.95, system="pynndescent"),
               _graph_result("pynndescent-matched", "pynndescent-matched", None, 8.0, 0.992,
                             {"target": 0.99, "reached": True, "n_neighbors": 30},
                             system="pynndescent")]
    assert jobs.match_target(results, "velnor-knn-graph") == 0.99  # the best level's, run first
    got = {(e["velnor"], e["what"]): e["ratio"] for e in compare.ratios(results)}
    assert got == {("velnor-knn-graph@avx512", "kNN graph time vs PyNNDescent"): 0.5,
                   ("velnor-knn-graph@avx512", "kNN graph time vs PyNNDescent at equal recall"): 0.125,
                   ("velnor-knn-graph@generic", "kNN graph time vs PyNNDescent"): 2.0,
                   ("velnor-knn-graph@generic", "kNN graph time vs PyNNDescent at equal recall"): 0.5}
    results[-1]["self_knn"].update(recall=0.97, matched={"target": 0.99, "reached": False,
                                                         "n_neighbors": 100})
    missed = [e for e in compare.ratios(results) if e["what"].endswith("equal recall")]
    assert [e["ratio"] for e in missed] == [None, None]
    assert missed[0]["missing"] == "PyNNDescent never reaches 0.9900 (best 0.9700 at n_neighbors=100)"


def test_patches_are_distinct_windows_in_equal_shares_and_flat_images_are_made_up_for():
    rng = np.random.default_rng(3)
    textured = [rng.integers(0, 256, (12, 10, 3), dtype=np.uint8) for _ in range(2)]
    flat = np.full((12, 10, 3), 7, dtype=np.uint8)  # one distinct patch only
    rows = data.sample_patches(textured + [flat], 60, 4, seed=0)
    assert rows.shape == (60, 48)
    assert len(np.unique(rows, axis=0)) == 60
    windows = {}
    for i, image in enumerate(textured + [flat]):
        for y in range(9):
            for x in range(7):
                windows[image[y:y + 4, x:x + 4].tobytes()] = i  # row by row, channels together
    source = [windows.get(r.tobytes()) for r in rows]
    assert None not in source, "a row is not a window of an image"
    assert sorted(source.count(i) for i in range(3)) == [1, 29, 30]  # shares 20 each; flat has 1
    again = data.sample_patches(textured + [flat], 60, 4, seed=0)
    np.testing.assert_array_equal(rows, again)
    with pytest.raises(RuntimeError, match="distinct patches"):
        data.sample_patches([flat], 2, 4, seed=0)
