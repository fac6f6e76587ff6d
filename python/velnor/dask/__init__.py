"""velnor over Dask: kNN graphs and indexes of dask arrays, on any scheduler.

Needs the ``dask`` extra (``pip install velnor[dask]``): dask.array, and
distributed for clusters. The rest of velnor never imports Dask.
"""

from velnor.dask._graph import knn_graph
from velnor.dask._files import read_npy
from velnor.dask._index import Index

__all__ = ["Index", "knn_graph", "read_npy"]
