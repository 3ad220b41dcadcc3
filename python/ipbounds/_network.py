"""The results of inference on a network, and the writing of a network's files."""

from __future__ import annotations

import io
import math
import os
import secrets
import stat
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from ._core import Network


class TighteningWarning(UserWarning):
    """Reading a BIF pair moved some of the files' values so that they agree.

    For a binary variable the interval of state 1 is [max(lo1, 1 - up0), min(up1, 1 - lo0)];
    where this moves a value of either file by more than 1e-12, load warns once per file, naming
    the number of values moved and the first of them. The network is read all the same.
    """


class EstimateWarning(UserWarning):
    """Network.infer returned estimates: results of loopy propagation, which carry no guarantee
    (they may be too narrow or too wide), or on a network with a variable of more than two
    states, states the search did not close (values reached by distributions, so inside the
    true bounds, with the certified bracket beside them). Warned once per call that returns
    any; which results they are is in ``Posterior.detail(name).kind`` (the kinds of
    ``to_dict()`` for every state) and their number in ``Posterior.counts``."""


class SearchTooLargeError(ValueError):
    """The search's relevant part is too wide to eliminate within its table-size limit.

    Network.infer does not raise it for a single variable (that variable gets the certified
    bracket [0, 1] instead, and the others go on); ``.code`` is "too_large".
    """


class SearchProgress(NamedTuple):
    """What the ``progress`` callback of Network.infer receives (as positional arguments)."""

    done: int       #: queried unobserved variables the search has finished
    total: int      #: queried unobserved variables the search takes
    widest: float   #: the widest gap between an outer and an inner end so far
    seconds: float  #: since the search started


_KINDS = ("none", "exact", "bracket", "estimate")
# The per-state kinds of the engine for variables of any number of states, by number; an
# observed state counts as exact.
_STATE_KINDS = ("exact", "bracket", "exact", "none", "estimate")
_REASONS = ("", "budget ran out", "node limit reached", "search memory full",
            "too wide to eliminate", "interrupted")


class Interval(NamedTuple):
    """The bounds of P(variable = state | evidence): ``lower`` <= ``upper`` (state 1 for a
    Posterior's value ``post[name]``)."""

    lower: float
    upper: float


class VariableResult(NamedTuple):
    """Everything inference says about one variable.

    ``state`` is the name of state 1 (the one the bounds are about); ``method`` what computed
    the bounds ("exact": propagation on a polytree, "loopy": loopy propagation, "search": an
    exact search over the network's vertices, "observed", or "none" when not computed);
    ``exact`` whether the bounds are exact; where they are not, ``bracket`` = (a, b, c, d) with
    a <= true lower <= b and c <= true upper <= d (a = b = lower and c = d = upper when exact).
    ``kind`` is what ``lower`` and ``upper`` are: "exact"; "bracket" (certified outer ends a and
    d, always valid bounds); "estimate" (loopy propagation, no guarantee; ``bracket`` then holds
    what the search certified, at worst (0, 1, 0, 1); on a network with a variable of more than
    two states, b and c of a search that did not close, inside the true bounds); "none" (not
    computed). ``estimate`` is
    loopy's (lower, upper) beside a bracket, else None; ``reason`` why the result is not exact
    ("budget ran out", "node limit reached", "too wide to eliminate", "interrupted", ...; "" when
    exact or when loopy was asked for).
    """

    state: str
    lower: float
    upper: float
    observed: bool
    method: str
    exact: bool
    bracket: Tuple[float, float, float, float]
    kind: str = "exact"
    estimate: Optional[Tuple[float, float]] = None
    reason: str = ""


def _number(x: float) -> Optional[float]:
    """A bound as the program's JSON gives it: None where it is not a finite number."""
    return x if math.isfinite(x) else None


def _bracket(b: Union[Tuple[float, float, float, float], npt.NDArray[np.float64]]
             ) -> Dict[str, List[Optional[float]]]:
    """A bracket (a, b, c, d) as to_dict gives it: {"lower": [a, b], "upper": [c, d]}."""
    return {"lower": [_number(float(b[0])), _number(float(b[1]))],
            "upper": [_number(float(b[2])), _number(float(b[3]))]}


def _state_entry(lower: float, upper: float, kind: str,
                 bracket: Tuple[float, float, float, float]) -> Dict[str, Any]:
    """One state's entry of to_dict's "states"."""
    return {
        "lower": _number(lower),
        "upper": _number(upper),
        "kind": kind,
        "exact": kind == "exact",
        "bracket": _bracket(bracket),
    }


class Posterior(Mapping):  # type: ignore[type-arg]
    """The posterior bounds that Network.infer returns: a read-only mapping {variable: Interval}.

    The keys are the queried variables (every variable without a query, none with
    ``query=[]``) in file order; each value is the Interval (lower, upper) of P(variable =
    state 1 | evidence). An observed variable has (1.0, 1.0) in state 1, (0.0, 0.0) in state 0.
    Each value is exact, a certified bracket's outer ends or a loopy estimate:
    ``detail(name).kind`` says which, ``counts`` how many of each there are.

    Every state's bounds: ``states(name)`` gives {state name: Interval} for all states of a
    variable, ``post[name, state]`` one of them (a state name or its number). On a network with
    a variable of more than two states (inferred by the search over every state), ``post[name]``
    and ``detail(name)`` take only its binary variables; a larger one raises ValueError naming
    ``states()``.

    Attributes
    ----------
    method : str
        The method as ``ipbounds-net infer --json`` names it: "loopy" for loopy propagation (an
        approximation on a network with loops), otherwise "exact".
    converged : bool
        Loopy: whether it converged within max_iterations (True for exact methods). When False
        the bounds are those of the last iteration.
    iterations : int
        The propagation sweeps made.
    max_change : float
        Loopy: the largest move of a message bound in the last sweep.
    zero_probability_possible : bool
        Some (not all) distributions give the evidence probability 0; the bounds are over those
        that give it positive probability.
    observed : dict
        The observations {variable: state name}, in file order.
    likelihoods : dict
        The uncertain evidence {variable: (lo, hi)}, as given.
    lower, upper : numpy.ndarray
        The bounds of state 1 of every variable of the network in file order (NaN where not
        computed, and for a variable of more than two states), read-only float64 arrays.
    network : Network
        The network the bounds are of.
    counts : dict
        {"exact": n, "bracket": n, "estimate": n} over the keys. A variable of more than two
        states is exact when every state is (an observed one is), else a bracket.
    interrupted : bool
        The run was stopped early (Ctrl-C): finished variables are as they are, the others have
        their current certified bracket (or an estimate, by the automatic method's rule).
    """

    __slots__ = (
        "_network", "_lower", "_upper", "_flags", "_methods", "_exact", "_bracket", "_rows",
        "_reported", "_names", "_method", "_converged", "_iterations", "_max_change",
        "_zero_possible", "_observed", "_likelihoods", "_kinds", "_reasons", "_estimate",
        "_interrupted", "_states",
    )

    def __init__(self, *, network: "Network", lower: npt.NDArray[np.float64],
                 upper: npt.NDArray[np.float64], flags: npt.NDArray[np.bool_],
                 methods: Tuple[str, ...], exact: npt.NDArray[np.bool_],
                 bracket: npt.NDArray[np.float64], rows: Optional[npt.NDArray[np.uint32]],
                 method: str, converged: bool, iterations: int, max_change: float,
                 zero_probability_possible: bool, observed: List[Tuple[str, str]],
                 likelihoods: List[Tuple[str, float, float]],
                 kinds: Optional[npt.NDArray[np.uint8]] = None,
                 reasons: Optional[npt.NDArray[np.uint8]] = None,
                 estimate: Optional[npt.NDArray[np.float64]] = None,
                 interrupted: bool = False,
                 states: Optional[Tuple[Any, ...]] = None) -> None:
        """Made by Network.infer; not meant to be made directly."""
        self._network = network
        self._lower = lower
        self._upper = upper
        self._flags = flags
        self._methods = methods
        self._exact = exact
        self._bracket = bracket
        if rows is None:
            self._rows = None
            self._reported = None
        else:
            self._rows = rows
            self._reported = np.zeros(len(lower), dtype=bool)
            self._reported[rows] = True
        self._names: Optional[List[str]] = None
        self._method = method
        self._converged = converged
        self._iterations = iterations
        self._max_change = max_change
        self._zero_possible = zero_probability_possible
        self._observed = observed
        self._likelihoods = likelihoods
        n = len(lower)
        if kinds is None:  # from the flags alone: exact where exact, else an estimate
            kinds = np.where(exact, 1, np.where(np.isnan(lower), 0, 3)).astype(np.uint8)
        self._kinds = kinds
        self._reasons = np.zeros(n, np.uint8) if reasons is None else reasons
        self._estimate = np.full((n, 2), np.nan) if estimate is None else estimate
        self._interrupted = interrupted
        # From the search over every state: (begin, lower, upper, kinds, bracket), the states of
        # variable v at begin[v] .. begin[v + 1], kinds numbered as _STATE_KINDS. None for a
        # network of binary variables, whose state 0 mirrors state 1.
        self._states = states

    # --- the mapping ---------------------------------------------------------------------------

    def _position(self, name: object) -> int:
        if not isinstance(name, str) or name not in self._network:
            raise KeyError(name)
        v = self._network.index(name)
        if self._reported is not None and not self._reported[v]:
            raise KeyError(name)
        return v

    def _all_names(self) -> List[str]:
        if self._names is None:
            self._names = self._network.variables
        return self._names

    def _state_count(self, v: int) -> int:
        """Variable v's number of states in the search over every state (_states not None)."""
        return int(self._states[0][v + 1] - self._states[0][v])

    def _binary(self, name: str, v: int, what: str) -> None:
        """Raises ValueError for a variable of more than two states, which has no one Interval."""
        if self._states is not None and self._state_count(v) != 2:
            k = self._state_count(v)
            raise ValueError(
                f"{name!r} has {k} states, so {what} has no single interval: use "
                f"states({name!r}) for all of them or [{name!r}, state] for one")

    def _state_of(self, name: str, state: object) -> int:
        """The number of a state given by name or number; KeyError when there is none."""
        names = self._network.states(name)
        if isinstance(state, str):
            if state in names:
                return names.index(state)
        elif isinstance(state, (int, np.integer)) and not isinstance(state, (bool, np.bool_)):
            if 0 <= int(state) < len(names):
                return int(state)
        raise KeyError((name, state))

    def __getitem__(self, key: Union[str, Tuple[str, Union[str, int]]]) -> Interval:
        if isinstance(key, tuple) and len(key) == 2:
            name, state = key
            v = self._position(name)
            s = self._state_of(name, state)
            if self._states is None:
                lo, hi = float(self._lower[v]), float(self._upper[v])
                return Interval(lo, hi) if s == 1 else Interval(1.0 - hi, 1.0 - lo)
            i = int(self._states[0][v]) + s
            return Interval(float(self._states[1][i]), float(self._states[2][i]))
        v = self._position(key)
        self._binary(key, v, "the posterior")  # type: ignore[arg-type]
        return Interval(float(self._lower[v]), float(self._upper[v]))

    def states(self, name: str) -> Dict[str, Interval]:
        """The bounds of every state of a reported variable, {state name: Interval} in state
        order. For a binary variable of a binary network state 0 is [1 - upper, 1 - lower] of
        state 1. Raises KeyError for a name that is not a key of the mapping."""
        v = self._position(name)
        names = self._network.states(name)
        if self._states is None:
            lo, hi = float(self._lower[v]), float(self._upper[v])
            return {names[0]: Interval(1.0 - hi, 1.0 - lo), names[1]: Interval(lo, hi)}
        b = int(self._states[0][v])
        return {s: Interval(float(self._states[1][b + i]), float(self._states[2][b + i]))
                for i, s in enumerate(names)}

    def __iter__(self) -> Iterator[str]:
        names = self._all_names()
        if self._rows is None:
            return iter(names)
        return (names[v] for v in self._rows.tolist())

    def __len__(self) -> int:
        return len(self._lower) if self._rows is None else len(self._rows)

    def __contains__(self, name: object) -> bool:
        try:
            self._position(name)
        except KeyError:
            return False
        return True

    def __repr__(self) -> str:
        shown = list(self)

        def value(name: str) -> str:
            if self._states is not None:
                k = self._state_count(self._network.index(name))
                if k != 2:
                    return f"<{k} states>"
            lo, hi = self[name]
            return f"({lo:.6f}, {hi:.6f})"

        body = ", ".join(f"{k!r}: {value(k)}" for k in shown[:4])
        if len(shown) > 4:
            body += f", ... ({len(shown)} variables)"
        counts = self.counts
        kinds = "".join(f", {k}={counts[k]}" for k in ("bracket", "estimate") if counts[k])
        return (f"Posterior(method={self._method!r}, converged={self._converged}, "
                f"iterations={self._iterations}{kinds}, {{{body}}})")

    # --- the run -------------------------------------------------------------------------------

    @property
    def network(self) -> "Network":
        """The Network whose infer made these bounds."""
        return self._network

    @property
    def method(self) -> str:
        """The method every computed variable used, as the program's JSON names it: "exact"
        (propagation on a polytree), "search" (the exact or certified search on a network with
        loops) or "loopy"; "mixed" when variables used different ones (see detail())."""
        return self._method

    @property
    def converged(self) -> bool:
        """Loopy: whether it converged within max_iterations (True for exact methods)."""
        return self._converged

    @property
    def iterations(self) -> int:
        """The propagation sweeps made."""
        return self._iterations

    @property
    def max_change(self) -> float:
        """Loopy: the largest move of a message bound in the last sweep."""
        return self._max_change

    @property
    def zero_probability_possible(self) -> bool:
        """Whether some (not all) distributions give the evidence probability 0."""
        return self._zero_possible

    @property
    def observed(self) -> Dict[str, str]:
        """The observations {variable: state name}, in file order (a new dict)."""
        return dict(self._observed)

    @property
    def likelihoods(self) -> Dict[str, Tuple[float, float]]:
        """The uncertain evidence {variable: (lo, hi)}, as given (a new dict)."""
        return {name: (lo, hi) for name, lo, hi in self._likelihoods}

    @property
    def counts(self) -> Dict[str, int]:
        """How many keys are of each kind: {"exact": n, "bracket": n, "estimate": n}."""
        kinds = self._kinds if self._rows is None else self._kinds[self._rows]
        found = np.bincount(kinds, minlength=4)
        return {"exact": int(found[1]), "bracket": int(found[2]), "estimate": int(found[3])}

    @property
    def interrupted(self) -> bool:
        """Whether the run was stopped early (the partial posterior of a KeyboardInterrupt)."""
        return self._interrupted

    @property
    def lower(self) -> npt.NDArray[np.float64]:
        """The lower bound of every variable in file order, NaN where not computed (read-only)."""
        return self._lower

    @property
    def upper(self) -> npt.NDArray[np.float64]:
        """The upper bound of every variable in file order, NaN where not computed (read-only)."""
        return self._upper

    def detail(self, name: str) -> VariableResult:
        """Everything inference says about one reported variable, as a VariableResult.

        Raises KeyError for a name that is not a key of the mapping, ValueError for a variable
        of more than two states (see states()).
        """
        v = self._position(name)
        self._binary(name, v, "detail()")
        a, b, c, d = (float(x) for x in self._bracket[v])
        e0, e1 = (float(x) for x in self._estimate[v])
        return VariableResult(self._network.states(name)[1], float(self._lower[v]),
                              float(self._upper[v]), bool(self._flags[v]), self._methods[v],
                              bool(self._exact[v]), (a, b, c, d), _KINDS[int(self._kinds[v])],
                              None if math.isnan(e0) else (e0, e1),
                              _REASONS[int(self._reasons[v])])

    def to_dict(self) -> Dict[str, Any]:
        """The results as ``ipbounds-net infer --json`` prints them, as Python objects.

        {"method", "converged", "iterations", "max_change", "zero_probability_possible",
        "evidence": {variable: state}, "likelihoods": {variable: [lo, hi]} (only when there is
        uncertain evidence), "counts": {"exact", "bracket", "estimate"}, "interrupted",
        "variables": {variable: {"state", "lower", "upper", "observed", "method", "exact",
        "kind", "estimate": [lo, hi] (only beside a bracket), "bracket": {"lower": [a, b],
        "upper": [c, d]}, "states": {state: {"lower", "upper", "kind", "exact", "bracket"}}}}},
        with None for a number that is not finite; ``json.dumps`` writes it as JSON.

        "states" holds every state in state order; for a binary variable state 1's entry repeats
        the variable's bounds and state 0's mirrors them (lower 1 - upper, upper 1 - lower,
        bracket lower [1 - d, 1 - c], upper [1 - b, 1 - a]). On a network with a variable of more
        than two states, such a variable has only {"observed", "method", "kind", "states"}.
        """
        net = self._network
        out: Dict[str, Any] = {
            "method": self._method,
            "converged": self._converged,
            "iterations": self._iterations,
            "max_change": _number(self._max_change),
            "zero_probability_possible": self._zero_possible,
            "evidence": dict(self._observed),
        }
        if self._likelihoods:
            out["likelihoods"] = {name: [lo, hi] for name, lo, hi in self._likelihoods}
        out["counts"] = self.counts
        out["interrupted"] = self._interrupted
        names = self._all_names()
        rows = range(len(names)) if self._rows is None else self._rows.tolist()

        def variable(v: int) -> Dict[str, Any]:
            states = net.states(names[v])
            if self._states is not None:
                b = int(self._states[0][v])
                entries = {
                    s: _state_entry(float(self._states[1][b + i]), float(self._states[2][b + i]),
                                    _STATE_KINDS[int(self._states[3][b + i])],
                                    tuple(float(x) for x in self._states[4][b + i]))
                    for i, s in enumerate(states)}
                if len(states) != 2:
                    return {"observed": bool(self._flags[v]), "method": self._methods[v],
                            "kind": _KINDS[int(self._kinds[v])], "states": entries}
            else:
                kind = _KINDS[int(self._kinds[v])]
                lo, hi = float(self._lower[v]), float(self._upper[v])
                a, b_, c, d = (float(x) for x in self._bracket[v])
                entries = {states[0]: _state_entry(1.0 - hi, 1.0 - lo, kind,
                                                   (1.0 - d, 1.0 - c, 1.0 - b_, 1.0 - a)),
                           states[1]: _state_entry(lo, hi, kind, (a, b_, c, d))}
            row: Dict[str, Any] = {
                "state": net.states(names[v])[1],
                "lower": _number(float(self._lower[v])),
                "upper": _number(float(self._upper[v])),
                "observed": bool(self._flags[v]),
                "method": self._methods[v],
                "exact": bool(self._exact[v]),
                "kind": _KINDS[int(self._kinds[v])],
            }
            if not math.isnan(self._estimate[v][0]):
                row["estimate"] = [float(self._estimate[v][0]), float(self._estimate[v][1])]
            row["bracket"] = _bracket(self._bracket[v])
            row["states"] = entries
            return row

        out["variables"] = {names[v]: variable(v) for v in rows}
        return out


def _write(target: Any, data: bytes) -> None:
    """Writes ``data`` to a file object, or to the file ``target`` names: into a temporary file
    beside it, renamed over it once complete, so that a failure never leaves half a file. A
    special file that exists (/dev/null, a pipe) is written directly."""
    if hasattr(target, "write"):
        target.write(data.decode("utf-8", "surrogateescape")
                     if isinstance(target, io.TextIOBase) else data)
        return
    path = os.fsdecode(os.fspath(target))
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise IsADirectoryError(f"cannot write '{path}': it is a directory")
    if mode is not None and not stat.S_ISREG(mode):
        with open(path, "wb") as f:
            f.write(data)
        return
    # A name of our own, created with O_EXCL: the file gets the mode that the umask gives a new
    # file (tempfile's files are private).
    while True:
        temporary = f"{path}.tmp-{secrets.token_hex(4)}"
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
        except OSError as e:  # name the file asked for, not our temporary one
            raise type(e)(e.errno, f"cannot write '{path}': {e.strerror}", path) from None
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError) and e.errno is not None:
            raise type(e)(e.errno, f"cannot write '{path}': {e.strerror}", path) from None
        raise
