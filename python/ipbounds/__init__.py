"""Exact bounds on the two messages through one node of a binary interval-probability network.

A node is a binary child with n binary parents: each parent's P(parent = 1) is known only as an
interval, and P(child = 1 | parents) only between a lower and an upper conditional table.

- pi_bounds: the least and the greatest P(child = 1) over the corners of the parents' intervals.
- lambda_bounds: for each parent, the least and the greatest normalised message the child sends
  to it, given an interval for the child's own likelihood.

Configuration x of the parents has parent i in bit n-1-i (parent 0 the most significant bit),
both in the tables and in the corner words of the results. Arrays are numpy arrays (or anything
numpy reads); float64 and uint32 arrays in C order are read without copying, and the GIL is
released while the bounds are computed.
"""

from ._core import __version__, lambda_bounds, pi_bounds
from ._types import Engine, Extremes, SparseTable, Table, corner_of, tag_of

__all__ = [
    "Engine",
    "Extremes",
    "SparseTable",
    "Table",
    "__version__",
    "corner_of",
    "lambda_bounds",
    "pi_bounds",
    "tag_of",
]
