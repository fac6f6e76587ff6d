"""The core's folders form layers: a folder includes only the folders below
it, so no include runs up and no two folders depend on each other."""

import re
from pathlib import Path

CORE = Path(__file__).resolve().parents[2] / "core"

# Each folder and the folders it may include, lowest first (ARCHITECTURE.md).
LAYERS = {
    "base": set(),
    "kernels": {"base"},
    "linalg": {"base", "kernels"},
    "graph": {"base", "kernels"},
    "search": {"base", "kernels", "linalg", "graph"},
    "pipeline": {"base", "kernels", "linalg", "graph", "search"},
    "knn": {"base", "kernels", "linalg", "graph", "search", "pipeline"},
    "index": {"base", "kernels", "linalg", "graph", "search", "pipeline", "knn"},
    "hnsw": {"base", "kernels"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"core/([^/"]+)/', re.MULTILINE)


def test_every_core_file_lives_in_a_known_folder():
    stray = [str(p.relative_to(CORE)) for p in CORE.rglob("*.[ch]pp") if p.relative_to(CORE).parts[0] not in LAYERS]
    assert stray == [], "core files outside the layered folders"


def test_no_include_runs_up_or_sideways():
    upward = []
    for path in sorted(CORE.rglob("*.[ch]pp")):
        folder = path.relative_to(CORE).parts[0]
        for included in INCLUDE.findall(path.read_text()):
            if included != folder and included not in LAYERS.get(folder, set()):
                upward.append(f"{path.relative_to(CORE)} includes core/{included}/")
    assert upward == []


def test_the_layers_have_no_cycle():
    # Each folder's allowed set must hold only folders whose own sets exclude it,
    # transitively: a topological order exists.
    placed: set[str] = set()
    while len(placed) < len(LAYERS):
        ready = {f for f, below in LAYERS.items() if f not in placed and below <= placed}
        assert ready, f"cycle among {sorted(set(LAYERS) - placed)}"
        placed |= ready
