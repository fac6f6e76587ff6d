"""The instruction-set levels velnor runs at on this machine.

velnor picks its kernels by level (generic, neon, avx2, avx512, amx), the best
the processor has at or below the cap named by the environment variable
VELNOR_CPU, and says which in velnor.cpu_level(). The benchmark runs velnor
once per level this machine has, each in a process of its own with the cap
set, so every level's paths are measured beside the peers.

Which levels the machine has is asked of velnor itself: cpu_level() under
each cap, in a fresh process (the cap is read once per process). A velnor
without cpu_level() cannot be capped; the levels then come from the
processor's flags in /proc/cpuinfo, and velnor runs once, uncapped, at a
level the harness cannot name.
"""

from __future__ import annotations

import platform
import subprocess
import sys
from pathlib import Path

CAP_VARIABLE = "VELNOR_CPU"
# Every level velnor knows, lowest first; a cap above what the processor has
# gives the best it has, so capping at each and dropping repeats lists the
# machine's levels.
ALL_LEVELS = ("generic", "neon", "avx2", "avx512", "amx")
# The /proc/cpuinfo flags each x86-64 level needs beyond the one below it.
X86_FLAGS = (("avx2", {"avx2", "fma", "f16c"}),
             ("avx512", {"avx512f", "avx512bw", "avx512vl", "avx512_vnni"}),
             ("amx", {"amx_tile", "amx_bf16", "amx_int8", "avx512_bf16"}))

_PROBE = "import velnor; print(getattr(velnor, 'cpu_level', lambda: '')())"


def level_order(level: str) -> int:
    return ALL_LEVELS.index(level)


def cpuinfo_flags(text: str) -> set[str]:
    """The processor's feature flags from /proc/cpuinfo text ('flags' on x86-64,
    'Features' on aarch64; the first processor's line)."""
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key.strip() in ("flags", "Features"):
            return set(value.split())
    return set()


def levels_from_flags(flags: set[str], machine: str) -> list[str]:
    """The levels a processor with these flags supports, lowest first."""
    if machine in ("aarch64", "arm64"):
        return ["generic", "neon"]
    if machine not in ("x86_64", "AMD64"):
        return ["generic"]
    levels = ["generic"]
    for level, needs in X86_FLAGS:
        if not needs <= flags:
            break
        levels.append(level)
    return levels


def probe(cap: str | None, env: dict[str, str]) -> str | None:
    """velnor.cpu_level() in a fresh process under the cap (None: uncapped);
    None when velnor has no cpu_level() or cannot be imported."""
    env = {k: v for k, v in env.items() if k != CAP_VARIABLE}
    if cap is not None:
        env[CAP_VARIABLE] = cap
    done = subprocess.run([sys.executable, "-c", _PROBE], env=env, capture_output=True, text=True)
    level = done.stdout.strip()
    return level if done.returncode == 0 and level in ALL_LEVELS else None


def detect(ask=None, cpuinfo: str | None = None, machine: str | None = None) -> dict:
    """The machine's levels (lowest first), its best, and whether velnor can be
    capped to each. ask(cap) is velnor.cpu_level() under a cap (probe by default)."""
    from bench.environment import child_env
    ask = ask or (lambda cap: probe(cap, child_env()))
    found = [ask(cap) for cap in ALL_LEVELS]
    if all(found):
        levels = sorted(set(found), key=level_order)
        return {"levels": levels, "best": levels[-1], "capped": True,
                "source": f"velnor.cpu_level() under each {CAP_VARIABLE} cap"}
    if cpuinfo is None:
        try:
            cpuinfo = Path("/proc/cpuinfo").read_text()
        except OSError:
            cpuinfo = ""
    levels = levels_from_flags(cpuinfo_flags(cpuinfo), machine or platform.machine())
    return {"levels": levels, "best": levels[-1], "capped": False,
            "source": "the processor's flags (/proc/cpuinfo), velnor.cpu_level() being "
                      f"unavailable: velnor cannot be capped by {CAP_VARIABLE} and runs once, "
                      "at a level not known here"}


def choose(detected: dict, wanted: list[str]) -> list[str | None]:
    """The levels to run velnor at, best first: wanted is ['all'], ['best'] or
    level names. [None] (one uncapped run) when velnor cannot be capped."""
    if not detected["capped"]:
        return [None]
    have = detected["levels"]
    if wanted == ["all"]:
        chosen = list(have)
    elif wanted == ["best"]:
        chosen = [detected["best"]]
    else:
        missing = [w for w in wanted if w not in have]
        if missing:
            raise ValueError(f"level(s) {', '.join(missing)} not on this machine "
                             f"(it has {', '.join(have)})")
        chosen = list(dict.fromkeys(wanted))
    return sorted(chosen, key=level_order, reverse=True)


def running_level(module) -> str | None:
    """The level a velnor module runs at in this process, None when it cannot say."""
    ask = getattr(module, "cpu_level", None)
    return ask() if callable(ask) else None
