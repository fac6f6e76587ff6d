"""velnor.cpu_level() and the cap VELNOR_CPU puts on it. The cap is read once
a process, so each value is tried in a fresh interpreter."""

import json
import os
import platform
import subprocess
import sys
from pathlib import Path

import pytest

import velnor

HERE = Path(__file__).parent
ORDER = ["generic", "neon", "avx2", "avx512", "amx"]
# The levels each architecture can have, lowest first.
LADDER = ["generic", "neon"] if platform.machine() in ("aarch64", "arm64") else ["generic", "avx2", "avx512", "amx"]


def run(code, cap=None, script=None):
    """Runs `code` (or the file `script`) in a fresh interpreter under the cap."""
    env = dict(os.environ)
    env.pop("VELNOR_CPU", None)
    if cap is not None:
        env["VELNOR_CPU"] = cap
    args = [str(script)] if script else ["-c", code]
    return subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def best():
    """The level of this processor, uncapped."""
    done = run("import velnor; print(velnor.cpu_level())")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def capped(cap, best):
    """The highest level of this architecture at or below both."""
    return [level for level in LADDER if ORDER.index(level) <= min(ORDER.index(cap), ORDER.index(best))][-1]


def test_the_level_in_use_is_named():
    assert velnor.cpu_level() in LADDER
    cap = os.environ.get("VELNOR_CPU")
    if cap:
        assert ORDER.index(velnor.cpu_level()) <= ORDER.index(cap.lower())


@pytest.mark.parametrize("cap", ORDER + ["AVX2", ""])
def test_the_cap_gives_the_best_level_at_or_below_it(cap, best):
    done = run("import velnor; print(velnor.cpu_level())", cap)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (capped(cap.lower(), best) if cap else best)


@pytest.mark.parametrize("cap", ["avx3", "native", "avx2,fma"])
def test_an_unknown_cap_fails_the_import(cap):
    done = run("import velnor", cap)
    assert done.returncode != 0
    assert (f"ValueError: VELNOR_CPU='{cap}' is not a known instruction-set level; "
            "allowed: generic, neon, avx2, avx512, amx") in done.stderr


def test_results_at_every_level(best):
    """Under each level the processor has: the low-level entry points and the
    HNSW backend answer bit for bit as at the best level (their kernels keep
    one summation order in every variant), and the package's routes, whose
    reduced-precision kernels may rank differently, keep their recall."""
    levels = LADDER[:LADDER.index(best) + 1]
    runs = {}
    for level in levels:
        done = run(None, level, script=HERE / "level_results.py")
        assert done.returncode == 0, done.stderr
        runs[level] = json.loads(done.stdout)
        assert runs[level]["level"] == level
    for level in levels:
        differing = sorted(k for k, v in runs[level]["fixed"].items() if v != runs[best]["fixed"][k])
        assert differing == [], f"{level} differs from {best}"
        for name, value in runs[level]["recall"].items():
            assert value >= 0.95, f"{name} at {level}: {value}"
