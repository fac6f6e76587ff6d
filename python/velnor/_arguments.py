"""Argument conversion shared by the package's functions, classes and command line.

Every public name of the package checks its arguments here, so a wrong type
raises TypeError and a wrong value ValueError, both naming the argument.
"""

from __future__ import annotations

import numbers
import os

import numpy as np
import numpy.typing as npt

_METRICS = {"euclidean": "euclidean", "l2": "euclidean", "euclidian": "euclidean",
            "cosine": "cosine", "angular": "cosine"}
# Largest inner product first: the index and the kNN graph only (their
# values are inner products, not distances).
_INNER_PRODUCT = {"ip": "ip", "inner_product": "ip"}


def as_matrix(data: npt.ArrayLike, name: str, *, rows_needed: bool = True) -> npt.NDArray[np.float32]:
    """`data` as a 2-D float32 array (native byte order) with columns, and with
    rows unless `rows_needed` is false; a copy only when it is not such an
    array already."""
    try:
        array = np.asarray(data)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be a 2-D array of numbers: {e}") from None
    # Seen before the conversion, which would drop the imaginary parts.
    if array.dtype.kind == "c":
        raise ValueError(f"{name} holds complex numbers ({array.dtype}); it must hold real ones")
    try:
        array = array.astype(np.float32, copy=False)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be a 2-D array of numbers: {e}") from None
    if array.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, got {array.ndim} dimension(s)")
    if array.shape[0] == 0 and rows_needed:
        raise ValueError(f"{name} has no rows")
    if array.shape[1] == 0:
        raise ValueError(f"{name} has no columns")
    return array


def id_array(ids: npt.ArrayLike, name: str = "ids", rows: int | None = None) -> npt.NDArray[np.uint64]:
    """`ids` as a 1-D array of 64-bit signed integers, passed to the core as
    their bits in a uint64 array; `rows`, when given, is the count needed."""
    try:
        array = np.asarray(ids)
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be a 1-D array of integers: {e}") from None
    if array.ndim == 0:
        array = array.reshape(1)
    if array.ndim != 1:
        raise ValueError(f"{name} must be a 1-D array of integers, got {array.ndim} dimensions")
    if array.size and array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integers, got dtype {array.dtype}")
    if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} must fit in 64-bit signed integers, got {array.max()}")
    if rows is not None and array.shape[0] != rows:
        raise ValueError(f"{name} has {array.shape[0]} ids for {rows} rows")
    return np.ascontiguousarray(array, dtype=np.int64).view(np.uint64)


def flag(value: object, name: str) -> bool:
    """A true-or-false argument: a bool (NumPy's too) or the integers 0 and 1."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral) and int(value) in (0, 1):
        return bool(value)
    raise TypeError(f"{name} must be a bool, got {type(value).__name__}")


def file_path(path: object, name: str = "path") -> str | bytes:
    """A file path argument: a str, bytes or os.PathLike."""
    try:
        return os.fspath(path)  # type: ignore[call-overload]
    except TypeError:
        raise TypeError(f"{name} must be a str, bytes or os.PathLike, got {type(path).__name__}") from None


def metric_name(metric: object, *, inner_product: bool = False) -> str:
    """The canonical name of a metric: 'euclidean' or 'cosine', and 'ip' where
    `inner_product` allows it."""
    if not isinstance(metric, str):
        raise TypeError(f"metric must be a str, got {type(metric).__name__}")
    names = {**_METRICS, **_INNER_PRODUCT} if inner_product else _METRICS
    canonical = names.get(metric.lower())
    if canonical is None:
        choices = "'euclidean', 'cosine' or 'ip'" if inner_product else "'euclidean' or 'cosine'"
        raise ValueError(f"unsupported metric: {metric!r} (use {choices})")
    return canonical


def count(value: object, name: str, minimum: int = 0) -> int:
    """An integer argument at least `minimum` (bool refused)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    number = int(value)
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {number}")
    return number


def usable_cpus() -> int:
    """Logical CPUs this process may run on (its affinity mask, as the core
    counts them for every CPU)."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def workers(n_jobs: object) -> int:
    """The core's thread count for the package's n_jobs, joblib's rule: None or
    -1 every logical CPU (the core's 0), -2 all but one and so on (at least
    one), a positive number that many; 0 is an error."""
    if n_jobs is None:
        return 0
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise TypeError(f"n_jobs must be an int or None, got {type(n_jobs).__name__}")
    jobs = int(n_jobs)
    if jobs == 0:
        raise ValueError("n_jobs == 0 has no meaning: use None or -1 for every CPU, or a positive count")
    if jobs == -1:
        return 0
    if jobs < 0:
        return max(1, usable_cpus() + 1 + jobs)
    return jobs


def seed_value(seed: object) -> int:
    """A seed in [0, 2**64)."""
    number = count(seed, "seed")
    if number >= 2**64:
        raise ValueError(f"seed must be below 2**64, got {number}")
    return number
