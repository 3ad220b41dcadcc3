"""The tables and results of the node routines, and the helpers that read corner words."""

from __future__ import annotations

from typing import Literal, NamedTuple, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_CORNER_MASK = 0x3FFFFFFF


class SparseTable(NamedTuple):
    """A conditional table that stores only some configurations.

    ``indices`` lists configurations (distinct integers below 2^n, in any order; configuration x
    has parent i in bit n-1-i), ``values`` holds P(child = 1 | indices[e]) for each of them, and
    every configuration not listed has probability 0 (``kind="sparse0"``) or 1
    (``kind="sparse1"``). Any tuple ``(indices, values, kind)`` is read the same way. uint32
    indices and float64 values in C order are read in place.
    """

    indices: npt.ArrayLike
    values: npt.ArrayLike
    kind: Literal["sparse0", "sparse1"]


Table = Union[
    npt.ArrayLike,
    SparseTable,
    Tuple[npt.ArrayLike, npt.ArrayLike, Literal["sparse0", "sparse1"]],
]
"""A dense table (an array of 2^n probabilities, or of shape (2,)*n) or a sparse one."""

Engine = Literal["auto", "walk", "transform"]
"""The engine that computes the bounds; all give the same results."""


class Extremes(NamedTuple):
    """One pair of bounds with the corners that reach them.

    ``min_corners`` and ``max_corners`` are uint32 arrays of corner words: the corner that set
    the bound, then every later corner (in the walk's order) whose value lies within 1e-8 of it.
    Bit n-1-i of a word is set when parent i is at the upper end of its interval; in the
    diagnostic bounds bits 31-30 tell which end of the child's interval gave the value (see
    corner_of and tag_of).
    """

    min: float
    max: float
    min_corners: npt.NDArray[np.uint32]
    max_corners: npt.NDArray[np.uint32]


@overload
def corner_of(words: Union[int, np.integer]) -> int: ...  # type: ignore[misc]
@overload
def corner_of(words: npt.ArrayLike) -> npt.NDArray[np.uint32]: ...
def corner_of(words: npt.ArrayLike) -> Union[int, npt.NDArray[np.uint32]]:
    """The corner of a corner word or of each word in an array: bits n-1 .. 0, without the tag."""
    out = np.asarray(words, dtype=np.uint32) & np.uint32(_CORNER_MASK)
    return int(out) if out.ndim == 0 else out


@overload
def tag_of(words: Union[int, np.integer]) -> int: ...  # type: ignore[misc]
@overload
def tag_of(words: npt.ArrayLike) -> npt.NDArray[np.uint32]: ...
def tag_of(words: npt.ArrayLike) -> Union[int, npt.NDArray[np.uint32]]:
    """The end tag of a diagnostic corner word (or of each word in an array).

    0: the end q[0] of the child's interval gave the value, 1: q[1], 2: both, within 1e-8.
    """
    out = np.asarray(words, dtype=np.uint32) >> np.uint32(30)
    return int(out) if out.ndim == 0 else out
