"""Bounds on probabilities in binary interval-probability networks (credal networks of binary
variables), from Python with numpy.

Networks: each variable has two states and, for each configuration of its parents, an interval
for P(variable = state 1 | configuration). Network.infer also takes variables of more states
(credal sets over their states), bounding every state (Posterior.states).

- load / loads: read a network (JSON, a pair of BIF files with the lower and the upper
  probabilities, or one precise BIF file with an epsilon; any of them gzip-compressed).
- learn, evaluate, Network.infer_many, Network.classify: interval tables learnt from records,
  many records answered at once, credal classification and its cross-validation (pandas);
  ipbounds.dask maps them over a Dask DataFrame on a distributed cluster.
- Network.infer: the least and the greatest posterior probability of every variable given
  evidence, a Posterior, each result exact, a certified bracket or a loopy estimate and saying
  which (EstimateWarning when there are estimates; Ctrl-C keeps the work done); Network.to_json
  and Network.to_dot write the network (and a posterior drawn on it).

Nodes: a binary child with n binary parents, each parent's P(parent = 1) known only as an
interval, P(child = 1 | parents) only between a lower and an upper conditional table.

- pi_bounds: the least and the greatest P(child = 1) over the corners of the parents' intervals.
- lambda_bounds: for each parent, the least and the greatest normalised message the child sends
  to it, given an interval for the child's own likelihood.

Configuration x of k parents has parent i in bit k-1-i (parent 0 the most significant bit), in
the network's tables as in the node routines' tables and corner words. Arrays are numpy arrays
(or anything numpy reads); float64 and uint32 arrays in C order are read without copying, and
the GIL is released while the library computes.
"""

from ._core import Network, __version__, lambda_bounds, load, loads, pi_bounds
from ._network import (EstimateWarning, Interval, Posterior, SearchProgress, SearchTooLargeError,
                       TighteningWarning, VariableResult)
from ._types import Engine, Extremes, SparseTable, Table, corner_of, tag_of
from . import data as _data
from .data import Classification, evaluate, learn

# Records (pandas DataFrames) in, data frames out: defined with the rest of ipbounds.data.
Network.infer_many = _data.infer_many  # type: ignore[attr-defined]
Network.classify = _data.classify  # type: ignore[attr-defined]

__all__ = [
    "Classification",
    "Engine",
    "EstimateWarning",
    "Extremes",
    "Interval",
    "Network",
    "Posterior",
    "SearchProgress",
    "SearchTooLargeError",
    "SparseTable",
    "Table",
    "TighteningWarning",
    "VariableResult",
    "__version__",
    "corner_of",
    "evaluate",
    "lambda_bounds",
    "learn",
    "load",
    "loads",
    "pi_bounds",
    "tag_of",
]
