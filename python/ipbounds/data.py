"""From records to decisions: interval tables learnt from data, many records answered at once,
and credal classification with its figures.

Records are a pandas DataFrame (or a CSV path, a mapping of columns, a list of mappings) with a
column per variable: each cell a state name, or the state number 0 / 1; an empty cell, None or
NaN is missing. A variable without a column is missing in every record.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core

if TYPE_CHECKING:  # pragma: no cover
    import pandas as pd

    from ._core import Network

KINDS = np.array(["exact", "bracket", "estimate", "impossible"], dtype=object)
_FIGURES = ("records", "determinacy", "single_accuracy", "set_accuracy", "discounted_accuracy",
            "u65", "u80", "precise_accuracy")


def _pandas() -> Any:
    import pandas as pd  # a dependency of this module only

    return pd


def frame_of(records: Any) -> "pd.DataFrame":
    """Records as a DataFrame: a DataFrame as it is, a CSV path read with every cell as text
    (empty cells missing), a mapping of columns, or a list of mappings."""
    pd = _pandas()
    if isinstance(records, pd.DataFrame):
        return records
    if isinstance(records, (str, bytes, os.PathLike)):
        return pd.read_csv(records, dtype=str, keep_default_na=False, na_values=[""])
    if isinstance(records, Mapping):
        return pd.DataFrame(dict(records))
    if isinstance(records, Iterable):
        return pd.DataFrame(list(records))
    raise TypeError(f"records must be a DataFrame, a CSV path, a mapping of columns or a list of "
                    f"mappings, not {type(records).__name__}")


def _is_missing(value: Any) -> bool:
    if isinstance(value, str):
        return value == ""
    try:
        return bool(_pandas().isna(value))  # None, NaN, pd.NA, NaT
    except (TypeError, ValueError):
        return False


def _state_of(value: Any, states: Tuple[str, str]) -> Optional[int]:
    if isinstance(value, str):
        if value in states:
            return states.index(value)
        return int(value) if value in ("0", "1") else None
    if isinstance(value, (bool, np.bool_)):
        return None  # it would not say which state it means
    if isinstance(value, (int, np.integer)):
        return int(value) if value in (0, 1) else None
    if isinstance(value, (float, np.floating)) and value in (0.0, 1.0):
        return int(value)
    return None


def codes_of(net: "Network", frame: "pd.DataFrame", *, require_all: bool = False) -> np.ndarray:
    """The records x variables int8 codes of a frame for net (-1 missing); ValueError naming
    the record (from 1) and the column of a cell that is no state, or a column that names no
    variable."""
    names = net.variables
    codes = np.full((len(frame), len(names)), -1, dtype=np.int8)
    seen = set()
    for column in frame.columns:
        name = str(column)
        if name not in net:
            raise ValueError(f"column {name!r} names no variable of the network")
        if name in seen:
            raise ValueError(f"column {name!r} is repeated")
        seen.add(name)
        states = net.states(name)
        values = frame[column]
        mapping: Dict[Any, int] = {}
        for value in values.unique():
            if _is_missing(value):
                continue
            code = _state_of(value, states)
            if code is None:
                at = int(np.flatnonzero((values == value).to_numpy())[0]) + 1
                raise ValueError(f"record {at}, column {name!r}: {value!r} is no state of "
                                 f"{name!r} (its states are {states[0]!r} and {states[1]!r})")
            mapping[value] = code
        if mapping:
            mapped = values.map(mapping).to_numpy(dtype=float, na_value=-1.0)
            codes[:, net.index(name)] = mapped.astype(np.int8)
    if require_all:
        for name in names:
            if name not in seen:
                raise ValueError(f"no column for the variable {name!r}")
    return codes


def _network_arg(structure: Any) -> "Network":
    if isinstance(structure, _core.Network):
        return structure
    if isinstance(structure, (str, bytes, os.PathLike)):
        return _core.load(structure)
    raise TypeError(f"structure must be a Network or a model file, not {type(structure).__name__}")


def learn(structure: Any, data: Any, s: float = 2.0) -> "Network":
    """Interval tables learnt from records by the imprecise Dirichlet model.

    structure is a Network or a model file: its name, variables, states and parents are kept,
    in its order, and its tables ignored. data (a CSV path, a DataFrame or a mapping of
    columns) must have a column for every variable. For variable X and parent configuration c
    with counts n(x, c) and N(c) = sum over x of n(x, c):
    P(X = x | c) in [n(x, c) / (N(c) + s), (n(x, c) + s) / (N(c) + s)], and [0, 1] when
    N(c) = 0. A record counts for a family (X and its parents) only where every variable of
    the family is observed in it.
    """
    net = _network_arg(structure)
    codes = codes_of(net, frame_of(data), require_all=True)
    return _core.loads(_core._learn(net.to_json(), codes, float(s)))


def _query_of(net: "Network", query: Any) -> List[int]:
    if query is None:
        return []
    if isinstance(query, str):
        query = [query]
    return [net.index(q) for q in query]


def infer_codes(net: "Network", codes: np.ndarray, query: Any = None, first: int = 1,
                method: str = "auto", tolerance: float = 1e-9, max_iterations: int = 1000,
                damping: float = 0.0, budget: float = 10.0, threads: int = 1) -> "pd.DataFrame":
    """infer_many on codes already made, records numbered from `first`."""
    pd = _pandas()
    q, lower, upper, kinds = _core._infer_many(
        net.to_json(), codes, _query_of(net, query), method, float(tolerance),
        int(max_iterations), float(damping), float(budget), int(threads))
    n = codes.shape[0]
    names = np.array(net.variables, dtype=object)
    state1 = np.array([net.states(v)[1] for v in net.variables], dtype=object)
    return pd.DataFrame({
        "record": np.repeat(np.arange(first, first + n, dtype=np.int64), len(q)),
        "variable": np.tile(names[q], n),
        "state": np.tile(state1[q], n),
        "lower": lower,
        "upper": upper,
        "kind": KINDS[kinds],
    })


def infer_many(self: "Network", records: Any, query: Any = None, *, method: str = "auto",
               tolerance: float = 1e-9, max_iterations: int = 1000, damping: float = 0.0,
               budget: float = 10.0, threads: int = 1) -> "pd.DataFrame":
    """The bounds of the queried variables (all without a query) for every record.

    Each record's observed cells are its evidence. Returns a pandas DataFrame with one row per
    record and variable (for state 1 of a binary variable), in record then file order: record
    (counted from 1), variable, state, lower, upper, kind ("exact"; "bracket": sound outer
    bounds of a search that ran out of budget; "estimate": loopy propagation; "impossible":
    the record's evidence has probability 0 under every distribution, lower and upper NaN).
    The options are Network.infer's; threads spread the records (the same results for any).
    One plan per thread is made once and reused for every record.
    """
    codes = codes_of(self, frame_of(records))
    return infer_codes(self, codes, query, 1, method, tolerance, max_iterations, damping, budget,
                       threads)


class Classification(NamedTuple):
    """What Network.classify returns.

    table: a DataFrame, one row per record: record (from 1), classes (the non-dominated classes'
    names joined by "|", empty where the evidence is impossible), lower and upper (the bounds of
    P(class = state 1 | record)), precise (the class that the network at the centre of its
    intervals predicts, None where impossible). figures: the keys of ``ipbounds-net classify
    --json`` (records, determinacy, single_accuracy, set_accuracy, discounted_accuracy, u65,
    u80, precise_accuracy; None where there is no denominator), and precise_accuracy_decided /
    precise_accuracy_undecided (the precise network's accuracy on the records the credal answer
    decided and on those it left undecided).
    """

    table: "pd.DataFrame"
    figures: Dict[str, Any]


def _set_names(net: "Network", cls: str) -> np.ndarray:
    s0, s1 = net.states(cls)
    return np.array(["", s0, s1, f"{s0}|{s1}"], dtype=object)


def classify_codes(net: "Network", codes: np.ndarray, cls: str, first: int = 1,
                   threads: int = 1) -> Classification:
    """classify on codes already made, records numbered from `first`."""
    pd = _pandas()
    c = net.index(cls)
    sets, precise, lower, upper, figures = _core._classify(net.to_json(), codes, c, int(threads))
    states = np.array(list(net.states(cls)) + [None], dtype=object)
    table = pd.DataFrame({
        "record": np.arange(first, first + len(sets), dtype=np.int64),
        "classes": _set_names(net, cls)[sets & 3],
        "lower": lower,
        "upper": upper,
        "precise": states[precise],
    })
    return Classification(table, figures)


def classify(self: "Network", records: Any, cls: str, *, threads: int = 1) -> Classification:
    """Credal classification of every record by the variable cls.

    The class column is never evidence; where the records have it, it is the truth the figures
    compare with. Per record the classes that no other class dominates (c is dominated when the
    upper bound of P(C = c | e) lies below the lower bound of P(C = c' | e)): for a binary class,
    one class where the interval of P(C = 1 | e) lies wholly on one side of 1/2, both
    otherwise. On a naive structure (the class a root, every other variable its child only) each
    record costs a closed form. Returns a Classification (table, figures).
    """
    return classify_codes(self, codes_of(self, frame_of(records)), cls, 1, threads)


def evaluate(structure: Any, data: Any, cls: str, folds: int = 10,
             s: Union[float, Sequence[float]] = (1, 2, 4), *, seed: int = 1, threads: int = 1,
             records: bool = False) -> Any:
    """Cross-validation of the credal classifier learnt (as learn does) from the records.

    The records are shuffled from seed (the same folds for the same seed and data) and dealt
    into folds; each fold is classified by the network learnt on the others, for each s, and the
    figures pool every fold. Returns a DataFrame with one row per s: s and the figures of
    Network.classify. With records=True, returns (figures, per_record): per_record has one row
    per s and record: s, record (from 1), fold, classes, precise, truth.
    """
    pd = _pandas()
    net = _network_arg(structure)
    frame = frame_of(data)
    codes = codes_of(net, frame, require_all=True)
    strengths = [float(s)] if isinstance(s, (int, float)) else [float(x) for x in s]
    c = net.index(cls)
    figs, fold, sets, precise = _core._evaluate(net.to_json(), codes, c, int(folds), strengths,
                                                int(seed), int(threads))
    rows = [dict({"s": x}, **f) for x, f in zip(strengths, figs)]
    table = pd.DataFrame(rows)
    if not records:
        return table
    names = _set_names(net, cls)
    states = np.array(list(net.states(cls)) + [None], dtype=object)
    truth = states[codes[:, c]]
    n = codes.shape[0]
    parts = [pd.DataFrame({
        "s": np.full(n, x),
        "record": np.arange(1, n + 1, dtype=np.int64),
        "fold": fold.astype(np.int64),
        "classes": names[st & 3],
        "precise": states[pr],
        "truth": truth,
    }) for x, st, pr in zip(strengths, sets, precise)]
    return table, pd.concat(parts, ignore_index=True)
