"""Two builds of velnor side by side with the peers, interleaved.

    python -m bench.ab --before DIR [--after DIR] [--datasets ...] [--repeats 3]

DIR is a folder holding an installed `velnor` package (for example a copy of
site-packages/velnor of an earlier commit); without --after, the installed
velnor is the second build. Every measurement runs in a fresh process, in
the order before, after, peers, repeated; the table gives medians and each
build's ratio to the peer measured in the same rounds. For a change whose
results are md5-identical (same graphs, same recall), this shows whether it
cost time; it is no equal-recall comparison (that is `python -m bench`).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys

from bench import data, environment

# One measurement: a small program run in a fresh process, printing
# "name seconds" lines.
_PROGRAMS = {
    "velnor": """
import time, numpy as np, velnor
x = np.load({base!r}, mmap_mode="r")[:{n}].astype(np.float32)
q = np.load({queries!r}, mmap_mode="r")[:{nq}].astype(np.float32)
t = time.perf_counter(); velnor.knn_graph(x, 15, {metric!r}); print("knn_graph", time.perf_counter() - t)
t = time.perf_counter(); index = velnor.Index(x, {metric!r}); print("index_build", time.perf_counter() - t)
index.query(q[:100], 10)
t = time.perf_counter(); index.query(q, 10, beam_l=32); print("index_query", time.perf_counter() - t)
""",
    "pynndescent": """
import time, numpy as np
from pynndescent import NNDescent
x = np.load({base!r}, mmap_mode="r")[:{n}].astype(np.float32)
NNDescent(x[:5000], n_neighbors=15, metric={metric!r}).neighbor_graph
t = time.perf_counter(); NNDescent(x, n_neighbors=15, metric={metric!r}).neighbor_graph
print("pynndescent", time.perf_counter() - t)
""",
    "hnswlib": """
import time, numpy as np, hnswlib
x = np.load({base!r}, mmap_mode="r")[:{n}].astype(np.float32)
q = np.load({queries!r}, mmap_mode="r")[:{nq}].astype(np.float32)
t = time.perf_counter()
i = hnswlib.Index(space={space!r}, dim=x.shape[1]); i.init_index(len(x), M=16, ef_construction=200)
i.add_items(x); print("hnswlib_build", time.perf_counter() - t)
i.set_ef(32); i.knn_query(q[:100], 10)
t = time.perf_counter(); i.knn_query(q, 10); print("hnswlib_query", time.perf_counter() - t)
""",
}
# Each velnor measurement and the peer it is set against.
_PAIRS = (("knn_graph", "pynndescent"), ("index_build", "hnswlib_build"),
          ("index_query", "hnswlib_query"))


def _seconds(program: str, fields: dict, velnor_dir: str | None) -> dict[str, float]:
    env = environment.child_env()
    if velnor_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [velnor_dir, env.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-c", _PROGRAMS[program].format(**fields)],
                          env=env, capture_output=True, text=True, cwd="/")
    if done.returncode != 0:
        raise SystemExit(f"{program} failed:\n{done.stderr[-2000:]}")
    return {name: float(value) for name, value in
            (line.split() for line in done.stdout.splitlines() if line.strip())}


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.ab", description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="folder holding the first build's velnor package")
    parser.add_argument("--after", default=None, help="folder of the second build (default: the installed one)")
    parser.add_argument("--datasets", default="fashion-mnist,synthetic,sentences,hard")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--queries-n", type=int, default=2000)
    parser.add_argument("--json", default=None, help="also write the medians to this file")
    args = parser.parse_args(argv)
    makers = {"fashion-mnist": data.fashion_mnist, "synthetic": data.synthetic,
              "sentences": lambda: data.sentences(install=False), "hard": data.uniform_hard}
    table = {}
    for name in args.datasets.split(","):
        ds = makers[name]()
        fields = dict(base=ds.base_path, queries=ds.queries_path, n=ds.n, nq=args.queries_n,
                      metric=ds.metric, space="cosine" if ds.metric == "cosine" else "l2")
        times: dict[str, list[float]] = {}
        for _ in range(args.repeats):
            for label, folder in (("before", args.before), ("after", args.after)):
                for key, value in _seconds("velnor", fields, folder).items():
                    times.setdefault(f"{key} {label}", []).append(value)
            for peer in ("pynndescent", "hnswlib"):
                for key, value in _seconds(peer, fields, None).items():
                    times.setdefault(key, []).append(value)
        medians = {key: statistics.median(values) for key, values in times.items()}
        table[name] = medians
        print(f"== {name} ({ds.n} rows, {ds.metric}); medians of {args.repeats}, seconds")
        for velnor_program, peer in _PAIRS:
            before, after = medians[f"{velnor_program} before"], medians[f"{velnor_program} after"]
            print(f"  {velnor_program:12s} before {before:7.3f}  after {after:7.3f}  {peer} {medians[peer]:7.3f}"
                  f"  ratio before {before / medians[peer]:.3f}  after {after / medians[peer]:.3f}"
                  f"  after/before {after / before:.3f}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(table, f, indent=1)


if __name__ == "__main__":
    main()
