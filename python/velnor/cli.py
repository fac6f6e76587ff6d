"""The command line: ``velnor knn-graph``, ``build``, ``query``, ``add``, ``remove``.

Inputs are ``.npy`` files, read memory-mapped; results are ``.npz`` archives
of the arrays ``indices`` and ``distances``, and index files as
``velnor.Index.save`` writes them. A bad input ends the command with one
line on standard error naming the file and the problem, and exit status 1.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import sys
import warnings
from collections.abc import Callable, Sequence

import numpy as np

from velnor import __version__
from velnor._arguments import seed_value, workers
from velnor._atomic import write_atomically
from velnor.index import Index
from velnor.knn import knn_graph


class _Failure(Exception):
    """A problem with the command's inputs or outputs, told in one line."""


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None


def _integer(minimum: int) -> Callable[[str], int]:
    """An argparse type: a whole number, at least `minimum`."""
    def convert(text: str) -> int:
        value = _whole_number(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        return value
    return convert


def _checked(check: Callable[[int], object]) -> Callable[[str], int]:
    """An argparse type: a whole number that the package's own `check` of the
    argument accepts, so that the command and the functions agree."""
    def convert(text: str) -> int:
        value = _whole_number(text)
        try:
            check(value)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
        return value
    return convert


def _fraction(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number, got {text!r}") from None
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be in (0, 1], got {value}")
    return value


def _load_npy(path: str, holding: str, mmap: bool) -> np.ndarray:
    """The array in the .npy file `path` (memory-mapped when `mmap`); `holding`
    names what the file should hold, for the message when it is no .npy file."""
    try:
        with open(path, "rb") as f:
            magic = f.read(6)
        if magic != b"\x93NUMPY":
            kind = "an .npz archive" if magic.startswith(b"PK") else "not a .npy file"
            raise _Failure(f"{path}: {kind}; expected a .npy file holding {holding}")
        return np.load(path, mmap_mode="r" if mmap else None, allow_pickle=False)
    except FileNotFoundError:
        raise _Failure(f"{path}: no such file") from None
    except OSError as e:
        raise _Failure(f"{path}: cannot read it ({e.strerror or e})") from None
    except ValueError as e:
        raise _Failure(f"{path}: not a readable .npy file ({e})") from None


def _read_matrix(path: str) -> np.ndarray:
    """The 2-D array of real numbers in the .npy file `path`, memory-mapped."""
    array = _load_npy(path, "one array", mmap=True)
    if array.dtype.kind not in "fiu":
        raise _Failure(f"{path}: dtype {array.dtype} is not a real number type")
    if array.ndim != 2:
        raise _Failure(f"{path}: expected a 2-D array (rows x features), got shape {array.shape}")
    if array.shape[0] == 0 or array.shape[1] == 0:
        raise _Failure(f"{path}: the array is empty (shape {array.shape})")
    return array


def _read_ids(path: str) -> np.ndarray:
    """The 1-D array of integers in the .npy file `path`."""
    array = _load_npy(path, "one array of ids", mmap=False)
    if array.dtype.kind not in "iu":
        raise _Failure(f"{path}: dtype {array.dtype} is not an integer type")
    if array.ndim != 1:
        raise _Failure(f"{path}: expected a 1-D array of ids, got shape {array.shape}")
    return array


def _about(path: str, error: ValueError) -> _Failure:
    """A ValueError of the library about the contents of `path`."""
    message = re.sub(r"^argument '\w+' ", "", str(error))
    return _Failure(f"{path}: {message}")


def _write_npz(path: str, indices: np.ndarray, distances: np.ndarray) -> None:
    try:
        write_atomically(path, lambda f: np.savez(f, indices=indices, distances=distances))
    except OSError as e:
        raise _Failure(f"{path}: cannot write it ({e.strerror or e})") from None


def _check_k(k: int, rows: int, path: str, what: str) -> None:
    if k > rows:
        raise _Failure(f"{path}: --k {k} is larger than the number of {what} ({rows})")


def _run_knn_graph(args: argparse.Namespace) -> None:
    if args.scheduler is not None or not _one_file(args.input):
        _run_dask_knn_graph(args)
        return
    data = _read_matrix(args.input)
    _check_k(args.k, data.shape[0], args.input, "rows")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        try:
            graph = knn_graph(data, args.k, args.metric, n_jobs=args.n_jobs, seed=args.seed,
                              target_recall=args.target_recall, verbose=args.verbose)
        except ValueError as e:
            raise _about(args.input, e) from None
    for warning in caught:
        print(f"velnor: warning: {warning.message}", file=sys.stderr)
    _write_npz(args.output, *graph)
    if graph.recall is not None:
        print(f"recall@{args.k - 1} on a sample of rows: {graph.recall:.4f}")


def _one_file(source: str) -> bool:
    return os.path.isfile(source) or (not os.path.isdir(source) and not glob.has_magic(source))


def _run_dask_knn_graph(args: argparse.Namespace) -> None:
    """The kNN graph of a folder or glob of .npy shards, or of any input with
    --scheduler, built by velnor.dask on a Dask cluster (or Dask's local
    threads without --scheduler); the graph comes back here to be written."""
    if args.target_recall is not None:
        raise _Failure("--target-recall is not available for several files or with --scheduler")
    try:
        import dask

        from velnor import dask as velnor_dask
    except ImportError:
        raise _Failure("several input files or --scheduler need Dask: pip install 'velnor[dask]'") from None
    try:
        rows = velnor_dask.read_npy(args.input, chunk_rows=args.chunk_rows)
    except ValueError as e:
        raise _Failure(str(e)) from None
    if args.k > rows.shape[0]:
        raise _Failure(f"{args.input}: --k {args.k} is larger than the number of rows ({rows.shape[0]})")
    client = None
    if args.scheduler is not None:
        from distributed import Client
        try:
            client = Client(args.scheduler, timeout=30)
        except OSError as e:
            raise _Failure(f"--scheduler {args.scheduler}: cannot connect ({e})") from None
    try:
        with dask.config.set(scheduler=client if client is not None else "threads"):
            try:
                chosen = {name: value for name, value in (("overlap", args.overlap), ("partitions", args.partitions),
                                                          ("refine", args.refine)) if value is not None}
                graph = velnor_dask.knn_graph(rows, args.k, args.metric, seed=args.seed, n_jobs=args.n_jobs,
                                              **chosen)
            except ValueError as e:
                raise _Failure(f"{args.input}: {e}") from None
            indices, distances = dask.compute(*graph)
    finally:
        if client is not None:
            client.close()
    _write_npz(args.output, indices, distances)


def _run_build(args: argparse.Namespace) -> None:
    data = _read_matrix(args.input)
    try:
        index = Index(data, args.metric, n_jobs=args.n_jobs, seed=args.seed, verbose=args.verbose)
    except ValueError as e:
        raise _about(args.input, e) from None
    _save_index(index, args.output)


def _run_add(args: argparse.Namespace) -> None:
    index = _load_index(args.index, args.n_jobs)
    data = _read_matrix(args.input)
    if data.shape[1] != index.dim:
        raise _Failure(f"{args.input}: the rows have {data.shape[1]} features, the index has {index.dim}")
    ids = None if args.ids is None else _read_ids(args.ids)
    if ids is not None and ids.shape[0] != data.shape[0]:
        raise _Failure(f"{args.ids}: {ids.shape[0]} ids for {data.shape[0]} rows")
    try:
        index.add(data, ids)
    except ValueError as e:
        about_ids = args.ids is not None and str(e).startswith(("ids", "repeated ids"))
        raise _about(args.ids if about_ids else args.input, e) from None
    _save_index(index, args.output or args.index)


def _run_remove(args: argparse.Namespace) -> None:
    index = _load_index(args.index, args.n_jobs)
    ids = _read_ids(args.ids)
    try:
        index.remove(ids)
    except ValueError as e:
        raise _about(args.ids, e) from None
    if args.compact:
        index.compact()
    _save_index(index, args.output or args.index)


def _load_index(path: str, n_jobs: int) -> Index:
    try:
        return Index.load(path, n_jobs=n_jobs)
    except FileNotFoundError:
        raise _Failure(f"{path}: no such file") from None
    except OSError as e:
        raise _Failure(f"{path}: cannot read it ({e.strerror or e})") from None
    except ValueError as e:
        raise _Failure(str(e)) from None  # names the file already


def _save_index(index: Index, path: str) -> None:
    try:
        index.save(path)
    except OSError as e:
        raise _Failure(f"{path}: cannot write it ({e.strerror or e})") from None


def _run_query(args: argparse.Namespace) -> None:
    index = _load_index(args.index, args.n_jobs)
    queries = _read_matrix(args.queries)
    _check_k(args.k, len(index), args.index, "indexed rows")
    try:
        indices, distances = index.query(queries, args.k, beam_l=args.beam_l)
    except ValueError as e:
        raise _about(args.queries, e) from None
    _write_npz(args.output, indices, distances)


def _common(parser: argparse.ArgumentParser, builds: bool = True) -> None:
    """The options the commands share; --metric and --seed for those that build."""
    if builds:
        parser.add_argument("--metric", choices=("euclidean", "cosine"), default="euclidean",
                            help="distance to rank by: euclidean, or cosine (1 - cos) (default: euclidean)")
    parser.add_argument("--n-jobs", type=_checked(workers), default=-1, metavar="N",
                        help="worker threads: -1 for every logical CPU, -2 for all but one, and so on; "
                             "a positive number that many (default: -1)")
    if builds:
        parser.add_argument("--seed", type=_checked(seed_value), default=0,
                            help="seed of the random partitions; the same seed gives the same result "
                                 "(default: 0)")
        parser.add_argument("--verbose", action="store_true",
                            help="show on standard error which stage runs, how far it is and the time left")


def _npz_output(parser: argparse.ArgumentParser, rows: str) -> None:
    parser.add_argument("--output", required=True, metavar="OUT.npz",
                        help="where to write the arrays 'indices' (int64) and 'distances' (float32), "
                             f"each of shape ({rows}, K)")


def parser() -> argparse.ArgumentParser:
    """The argument parser of the command line.

    Returns
    -------
    argparse.ArgumentParser
        The parser of ``velnor``, with one sub-parser per command
        (knn-graph, build, query, add, remove).
    """
    top = argparse.ArgumentParser(
        prog="velnor",
        description="Approximate nearest neighbours of dense float vectors: kNN graphs, "
                    "and indexes for later queries.",
        epilog="Inputs are .npy files of shape (rows, features), any real dtype (converted to "
               "float32), read memory-mapped. 'velnor COMMAND --help' explains a command.")
    top.add_argument("--version", action="version", version=f"velnor {__version__}")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    graph = commands.add_parser(
        "knn-graph", help="every row's nearest rows, itself first",
        description="The kNN graph of the rows of INPUT: for every row, its K nearest rows, "
                    "itself first at distance 0, nearest first.")
    graph.add_argument("input", metavar="INPUT.npy",
                       help="the rows, a 2-D .npy array; or a folder or glob pattern of .npy shards with "
                            "the same columns, taken in order of name (built with velnor.dask)")
    graph.add_argument("--k", type=_integer(minimum=1), default=15,
                       help="neighbours per row, the row itself included (default: 15)")
    _npz_output(graph, "rows")
    graph.add_argument("--target-recall", type=_fraction, default=None, metavar="R",
                       help="raise the effort until recall@(K-1), measured on a sample of 1000 rows "
                            "against exact neighbours, reaches R; prints the figure measured")
    graph.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="a Dask scheduler's address (such as tcp://host:8786): build the graph on that "
                            "cluster, whose workers read the .npy files themselves (needs velnor[dask])")
    graph.add_argument("--chunk-rows", type=_integer(minimum=1), default=100_000, metavar="N",
                       help="with several files or --scheduler: rows per chunk of work (default: 100000)")
    graph.add_argument("--overlap", type=_integer(minimum=1), default=None, metavar="B",
                       help="with several files or --scheduler: buckets of each global partition a row "
                            "joins; more finds more neighbours across bucket borders (default: "
                            "velnor.dask's, 2)")
    graph.add_argument("--partitions", type=_integer(minimum=1), default=None, metavar="P",
                       help="with several files or --scheduler: independent global partitions whose "
                            "buckets all give candidates (default: velnor.dask's, 2)")
    graph.add_argument("--refine", type=_integer(minimum=0), default=None, metavar="R",
                       help="with several files or --scheduler: rounds of refinement that join each row's "
                            "neighbours to find those across bucket borders (default: velnor.dask's, 0)")
    _common(graph)
    graph.set_defaults(run=_run_knn_graph)

    build = commands.add_parser(
        "build", help="build an index and save it",
        description="Builds an index over the rows of INPUT and saves it to INDEX, for 'velnor query'.")
    build.add_argument("input", metavar="INPUT.npy", help="the rows to index, a 2-D .npy array")
    build.add_argument("--output", required=True, metavar="INDEX", help="the index file to write")
    _common(build)
    build.set_defaults(run=_run_build)

    query = commands.add_parser(
        "query", help="query a saved index",
        description="The K nearest indexed rows of every row of QUERIES, nearest first.")
    query.add_argument("index", metavar="INDEX", help="an index file written by 'velnor build'")
    query.add_argument("queries", metavar="QUERIES.npy", help="the query rows, a 2-D .npy array")
    query.add_argument("--k", type=_integer(minimum=1), default=10, help="neighbours per query (default: 10)")
    _npz_output(query, "queries")
    query.add_argument("--beam-l", type=_integer(minimum=1), default=None, metavar="L",
                       help="search width: larger finds more of the true neighbours, slower "
                            "(default: the index's own)")
    _common(query, builds=False)
    query.set_defaults(run=_run_query)

    add = commands.add_parser(
        "add", help="add rows to a saved index",
        description="Adds the rows of INPUT to the index INDEX and saves it (atomically: the file "
                    "holds the old index or the new one, never a part).")
    add.add_argument("index", metavar="INDEX", help="an index file written by 'velnor build'")
    add.add_argument("input", metavar="INPUT.npy", help="the rows to add, a 2-D .npy array")
    add.add_argument("--ids", metavar="IDS.npy", default=None,
                     help="their ids, a 1-D .npy array of integers (default: the ids after the largest, "
                          "row numbers for an index built without ids)")
    add.add_argument("--output", metavar="OUT", default=None,
                     help="where to write the changed index (default: replace INDEX)")
    _common(add, builds=False)
    add.set_defaults(run=_run_add)

    remove = commands.add_parser(
        "remove", help="remove rows from a saved index",
        description="Removes the rows whose ids IDS holds from the index INDEX and saves it "
                    "(atomically). Queries never return them again.")
    remove.add_argument("index", metavar="INDEX", help="an index file written by 'velnor build'")
    remove.add_argument("ids", metavar="IDS.npy", help="the ids to remove, a 1-D .npy array of integers")
    remove.add_argument("--compact", action="store_true",
                        help="also reclaim the removed rows' space now (otherwise once a quarter of the "
                             "rows are removed)")
    remove.add_argument("--output", metavar="OUT", default=None,
                        help="where to write the changed index (default: replace INDEX)")
    _common(remove, builds=False)
    remove.set_defaults(run=_run_remove)
    return top


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line, as the ``velnor`` command does.

    Parameters
    ----------
    argv : sequence of str or None, default None
        The arguments after the program name; None for ``sys.argv[1:]``.

    Returns
    -------
    int
        The exit status: 0 on success, 1 for a bad input or output (told in
        one line on standard error, naming the file and the problem), 130
        when interrupted.

    Raises
    ------
    SystemExit
        For bad usage (status 2, argparse's message), --help and --version.
    """
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except _Failure as e:
        print(f"velnor: error: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        print("velnor: error: out of memory", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("velnor: interrupted", file=sys.stderr)
        return 130
    return 0

