"""Many records on a Dask cluster: infer_many and classify mapped over the partitions of a Dask
DataFrame, on whatever cluster the current distributed.Client points at.

    from distributed import Client, LocalCluster
    import dask.dataframe as dd
    import ipbounds as ipb
    import ipbounds.dask as ipd

    client = Client(LocalCluster(n_workers=2, threads_per_worker=1))  # or Client("tcp://host:8786")
    rows = ipd.infer_frame(net, dd.read_csv("records-*.csv", dtype=str), query=["class"])
    rows.to_parquet("bounds/")          # or .compute() for a pandas DataFrame

The network is sent to every worker once (scattered with broadcast), not with every partition.
Records are numbered from 1 in frame order, as infer_many numbers them, which takes the length
of every partition first (one pass over the frame; persist it to pay for reading only once).

Needs Debian's python3-dask and python3-distributed; the rest of ipbounds works without them.
"""

from __future__ import annotations

from typing import Any, List, Optional

import numpy as np

from . import data as _data

_OPTIONS = {"method", "tolerance", "max_iterations", "damping", "budget", "threads"}
_NEEDS = ("ipbounds.dask needs Dask and its distributed scheduler: install Debian's "
          "python3-dask and python3-distributed")


def _modules() -> Any:
    try:
        import dask
        import dask.dataframe as dd
        import distributed
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError(f"{_NEEDS} ({e})") from e
    return dask, dd, distributed


def _client(client: Any) -> Any:
    _, _, distributed = _modules()
    if client is not None:
        return client
    try:
        return distributed.get_client()
    except ValueError as e:
        raise ValueError("ipbounds.dask runs on a distributed cluster: start a "
                         "distributed.Client first (for example Client(LocalCluster())), or pass "
                         "client=") from e


def _offsets(ddf: Any) -> List[int]:
    lengths = ddf.map_partitions(len).compute()
    starts = np.concatenate([[1], 1 + np.cumsum(np.asarray(lengths, dtype=np.int64))[:-1]])
    return [int(x) for x in starts]


def _infer_part(net: Any, part: Any, first: int, query: Any, options: dict) -> Any:
    codes = _data.codes_of(net, part)
    return _data.infer_codes(net, codes, query, first, **options)


def _classify_part(net: Any, part: Any, first: int, cls: str, threads: int) -> Any:
    result = _data.classify_codes(net, _data.codes_of(net, part), cls, first, threads)
    return result.table


def _map(net: Any, ddf: Any, client: Any, fn: Any, meta: Any, *args: Any) -> Any:
    dask, dd, _ = _modules()
    c = _client(client)
    [held] = c.scatter([net], broadcast=True, hash=False)
    starts = _offsets(ddf)
    parts = [dask.delayed(fn, pure=False)(held, part, first, *args)
             for part, first in zip(ddf.to_delayed(), starts)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)


def infer_frame(net: Any, ddf: Any, query: Any = None, *, client: Any = None,
                **options: Any) -> Any:
    """Network.infer_many over every partition of the Dask DataFrame ddf: a Dask DataFrame of
    the rows infer_many gives (record, variable, state, lower, upper, kind), records numbered
    from 1 in frame order. options are infer_many's (threads per partition). client: the
    distributed.Client to run on (default: the current one)."""
    unknown = set(options) - _OPTIONS
    if unknown:
        raise TypeError(f"infer_frame got unknown options {sorted(unknown)} (it takes "
                        f"{sorted(_OPTIONS)})")
    pd = _data._pandas()
    meta = pd.DataFrame({"record": pd.Series(dtype="int64"), "variable": pd.Series(dtype=object),
                         "state": pd.Series(dtype=object), "lower": pd.Series(dtype="float64"),
                         "upper": pd.Series(dtype="float64"), "kind": pd.Series(dtype=object)})
    return _map(net, ddf, client, _infer_part, meta, query, dict(options))


def classify_frame(net: Any, ddf: Any, cls: str, *, client: Any = None, threads: int = 1) -> Any:
    """Network.classify over every partition of ddf: a Dask DataFrame of the rows of its table
    (record, classes, lower, upper, precise). The figures of the whole frame follow from these
    rows and the class column (see ipbounds.data.Classification)."""
    pd = _data._pandas()
    meta = pd.DataFrame({"record": pd.Series(dtype="int64"), "classes": pd.Series(dtype=object),
                         "lower": pd.Series(dtype="float64"), "upper": pd.Series(dtype="float64"),
                         "precise": pd.Series(dtype=object)})
    return _map(net, ddf, client, _classify_part, meta, cls, int(threads))
