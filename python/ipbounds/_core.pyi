from typing import List, Optional

import numpy.typing as npt

from ._types import Engine, Extremes, Table

__version__: str

def pi_bounds(
    ppa: npt.ArrayLike,
    lower: Table,
    upper: Optional[Table] = None,
    *,
    engine: Engine = "auto",
    threads: int = 1,
    memory_limit: int = 0,
) -> Extremes:
    """The predictive bounds: the least and the greatest P(child = 1) over the corners.

    ppa holds the parents' intervals (2n values, or shape (n, 2)); lower and upper are the
    conditional tables (dense arrays of 2^n probabilities, or sparse (indices, values, kind));
    with upper None the lower table gives both bounds. Returns (min, max, min_corners,
    max_corners), the corners as uint32 words with parent i in bit n-1-i. Raises ValueError on
    bad input (naming the argument) and MemoryError when the node is too large.
    """

def lambda_bounds(
    ppa: npt.ArrayLike,
    lower: Table,
    upper: Optional[Table] = None,
    *,
    q: npt.ArrayLike,
    active: Optional[npt.ArrayLike] = None,
    engine: Engine = "auto",
    threads: int = 1,
    memory_limit: int = 0,
) -> List[Extremes]:
    """The diagnostic bounds: per parent, the least and the greatest message the child sends it.

    q is the child's likelihood interval (two ends in [0, 1], either order); active flags the
    parents to compute (None: all). Returns one row (min, max, min_corners, max_corners) per
    parent; bits 31-30 of a corner word tell which end of q gave the value. Other arguments and
    errors as for pi_bounds.
    """
