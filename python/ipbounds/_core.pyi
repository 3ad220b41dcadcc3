import os
from typing import (IO, Any, Callable, Iterable, Iterator, List, Literal, Mapping, Optional,
                    Tuple, Union, overload)

import numpy as np
import numpy.typing as npt

from ._network import Posterior
from ._types import Engine, Extremes, Table

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Written = Union[_Path, IO[str], IO[bytes]]
_State = Union[str, int]
_Method = Literal["auto", "exact", "loopy"]

def load(
    path: _Path,
    upper: Optional[_Path] = None,
    *,
    epsilon: Optional[float] = None,
    memory_limit: int = 0,
) -> Network:
    """Reads a network: load("net.json"), load("lower.bif", "upper.bif") (a BIF pair of lower
    and upper probabilities) or load("net.bif", epsilon=0.05) (one precise BIF file,
    contaminated); any file may be gzip-compressed. Raises FileNotFoundError (a missing file),
    OSError (a file that cannot be read), ValueError (bad content or request) and MemoryError
    (above memory_limit); warns TighteningWarning where a BIF pair's values were moved to agree.
    """

def loads(
    text: Union[str, bytes],
    upper: Optional[Union[str, bytes]] = None,
    *,
    epsilon: Optional[float] = None,
    memory_limit: int = 0,
) -> Network:
    """Reads a network from text in memory (JSON, one BIF text, or a pair of BIF texts)."""

class Network:
    """A network of discrete variables with credal conditional probabilities (immutable):
    interval tables for binary variables; infer also takes variables of more states."""

    @property
    def name(self) -> str:
        """The network's name; may be empty."""
    @property
    def variables(self) -> List[str]:
        """The names of the variables, in file order."""
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...
    def __contains__(self, name: object) -> bool: ...
    def __eq__(self, other: object) -> bool: ...
    def index(self, name: str) -> int:
        """The position of the variable in file order."""
    def states(self, name: str) -> Tuple[str, ...]:
        """The variable's state names in order (two for a binary variable: state 0, state 1)."""
    def parents(self, name: str) -> List[str]:
        """The variable's parents in table order (parent 0 the most significant bit)."""
    def children(self, name: str) -> List[str]:
        """The variable's children in file order."""
    def lower(self, name: str) -> npt.NDArray[np.float64]:
        """The 2^k lower ends of P(variable = state 1 | configuration): a read-only view."""
    def upper(self, name: str) -> npt.NDArray[np.float64]:
        """The 2^k upper ends of P(variable = state 1 | configuration): a read-only view."""
    @property
    def edges(self) -> List[Tuple[str, str]]:
        """Every edge as (parent, child)."""
    @property
    def is_polytree(self) -> bool:
        """Whether the network has no loop."""
    @property
    def cycle(self) -> List[str]:
        """One loop of the undirected skeleton; empty on a polytree."""
    @property
    def topological_order(self) -> List[str]:
        """Every variable once, each after all its parents."""
    @property
    def free_parameters(self) -> int:
        """The number of intervals wider than 1e-8."""
    @property
    def max_in_degree(self) -> int:
        """The most parents any variable has."""
    @property
    def nbytes(self) -> int:
        """The bytes the network's storage takes."""
    @property
    def notes(self) -> List[str]:
        """What reading a BIF pair noted; empty otherwise."""
    def infer(
        self,
        evidence: Optional[Mapping[str, _State]] = None,
        *,
        likelihood: Optional[Mapping[str, Tuple[float, float]]] = None,
        query: Optional[Union[str, Iterable[str]]] = None,
        method: _Method = "auto",
        tolerance: float = 1e-09,
        max_iterations: int = 1000,
        damping: float = 0.0,
        threads: int = 1,
        budget: Optional[float] = None,
        max_nodes: int = 0,
        progress: Optional[Callable[[int, int, float, float], object]] = None,
    ) -> Posterior:
        """The least and the greatest posterior probability of state 1 of every variable (or of
        the queried ones) given the evidence, each result exact, a certified bracket or an
        estimate (Posterior.detail(name).kind). Warns EstimateWarning when it returns estimates.
        Raises ValueError (unknown variable or state, impossible evidence, an option out of
        range), MemoryError (memory) and KeyboardInterrupt on Ctrl-C, with the partial
        Posterior as its .posterior.

        On a network with a variable of more than two states: the bounds of every state of
        every variable (Posterior.states), by the search: with "auto" the states it does not
        close are estimates (reached by distributions, certified bracket beside), with "exact"
        brackets; evidence by state name or number
        (0 to k - 1); likelihood and method="loopy" raise ValueError; tolerance,
        max_iterations, damping and progress are not used; threads share the search."""
    def infer_many(
        self,
        records: Any,
        query: Optional[Union[str, Iterable[str]]] = None,
        *,
        method: _Method = "auto",
        tolerance: float = 1e-09,
        max_iterations: int = 1000,
        damping: float = 0.0,
        budget: float = 10.0,
        threads: int = 1,
    ) -> Any:
        """The bounds for every record, a pandas DataFrame (see ipbounds.data.infer_many)."""
    def classify(self, records: Any, cls: str, *, threads: int = 1) -> Any:
        """Credal classification of every record (see ipbounds.data.classify)."""
    @overload
    def to_json(self, path: None = None) -> str: ...
    @overload
    def to_json(self, path: _Written) -> None: ...
    @overload
    def to_dot(self, path: None = None, *, posterior: Optional[Posterior] = None) -> str: ...
    @overload
    def to_dot(self, path: _Written, *, posterior: Optional[Posterior] = None) -> None: ...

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
