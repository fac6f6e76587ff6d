from typing import Final, Literal, final

import numpy as np
import numpy.typing as npt

__version__: Final[str]

_Result = tuple[npt.NDArray[np.uint32], npt.NDArray[np.float32], int]
_Matrix = npt.NDArray[np.float32]

def build_and_self_knn(
    x: _Matrix,
    n_neighbors: int,
    metric: str = "euclidean",
    m: int = 12,
    l_max: int = 64,
    r: int = 64,
    alpha: float = 1.2,
    beam_l: int = 64,
    fanout: int = 2,
    c_min: int = 256,
    c_max: int = 2048,
    runs: int = 1,
    n_jobs: int = 0,
    seed: int = 0,
) -> _Result:
    """Build the index and return self-kNN as flat arrays."""

def build_and_query(
    x: _Matrix,
    queries: _Matrix,
    n_neighbors: int,
    metric: str = "euclidean",
    m: int = 12,
    l_max: int = 64,
    r: int = 64,
    alpha: float = 1.2,
    beam_l: int = 64,
    fanout: int = 2,
    c_min: int = 256,
    c_max: int = 2048,
    runs: int = 1,
    n_jobs: int = 0,
    seed: int = 0,
) -> _Result:
    """Build a Velnor index over `x` and return k-NN for an external `queries` set."""

def hnsw_self_knn(
    x: _Matrix,
    n_neighbors: int,
    metric: str = "euclidean",
    m: int = 16,
    ef_construction: int = 200,
    ef_search: int = 64,
    quantize: str = "none",
    n_jobs: int = 0,
    seed: int = 0,
) -> _Result:
    """Build a compact HNSW index and return self-kNN in the same layout."""

def cpu_level() -> Literal["generic", "neon", "avx2", "avx512", "amx"]:
    """The instruction-set level the core uses (capped by VELNOR_CPU)."""

@final
class VelnorIndex:
    """A persistent Velnor index: build once, query many."""

    def __new__(
        cls,
        x: _Matrix,
        metric: str = "euclidean",
        m: int = 12,
        l_max: int = 64,
        r: int = 64,
        alpha: float = 1.2,
        fanout: int = 2,
        c_min: int = 256,
        c_max: int = 2048,
        runs: int = 1,
        n_jobs: int = 0,
        seed: int = 0,
    ) -> VelnorIndex: ...
    def query(self, queries: _Matrix, n_neighbors: int, beam_l: int = 64) -> _Result:
        """Query an external set."""

# The package's own routes, private: velnor.Index and velnor.knn_graph are the interface.

_Vector = npt.NDArray[np.uint32]
_Settings = dict[str, float]

def _knn_graph(
    data: _Matrix,
    k: int,
    metric: str = "euclidean",
    n_jobs: int = 0,
    seed: int = 0,
    target_recall: float | None = None,
    verbose: bool = False,
    settings: _Settings | None = None,
    rungs: list[_Settings] | None = None,
) -> tuple[npt.NDArray[np.uint32], npt.NDArray[np.float32], int, tuple[float, bool, int] | None]: ...

@final
class _Index:
    default_beam: int
    def __new__(
        cls,
        data: _Matrix,
        metric: str,
        n_jobs: int,
        seed: int,
        settings: dict[str, float] | None = None,
        verbose: bool = False,
    ) -> _Index: ...
    @property
    def metric(self) -> str: ...
    @property
    def n(self) -> int: ...
    @property
    def dim(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def settings(self) -> dict[str, float]: ...
    def query(self, queries: _Matrix, k: int, beam_l: int, n_jobs: int) -> _Result: ...
    def estimate_recall(self, k: int, sample: int, seed: int, beam_l: int, n_jobs: int) -> float: ...
    def save(self, path: str | bytes) -> None: ...
    def _to_bytes(self) -> bytes: ...
    @classmethod
    def _load(cls, path: str | bytes, mmap: bool, n_jobs: int) -> _Index: ...
    @classmethod
    def _from_bytes(cls, data: bytes, name: str, n_jobs: int) -> _Index: ...
