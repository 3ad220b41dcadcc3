"""The node routines from Python: worked examples, a brute-force oracle, the spellings of the
arguments, the errors, and the GIL."""

import ast
import inspect
import pathlib

import numpy as np
import pytest

import ipbounds as ipb

# Two parents, P(A = 1) in [0.9, 1.0] and P(B = 1) in [0.2, 0.82]; A is the high bit.
PPA = [0.9, 1.0, 0.2, 0.82]
LOWER = [0.8, 0.5, 0.5, 0.1]
UPPER = [0.9, 0.7, 0.5, 0.4]


def random_node(rng, n, density=1.0):
    """Intervals away from 0 and 1, and lower <= upper tables; with density below 1 the lower
    table is 0 and the upper one 1 outside the listed configurations."""
    ppa = np.sort(rng.uniform(0.05, 0.95, (n, 2)), axis=1)
    lower = rng.uniform(0.0, 0.6, 2**n)
    upper = lower + rng.uniform(0.0, 0.4, 2**n)
    listed = np.flatnonzero(rng.random(2**n) < density).astype(np.uint32)
    unlisted = np.setdiff1d(np.arange(2**n), listed)
    lower[unlisted] = 0.0
    upper[unlisted] = 1.0
    return ppa, lower, upper, listed


def brute_pi(ppa, lower, upper):
    """P(child = 1) at every corner as a direct sum of products over the configurations; the
    least over the lower table and the greatest over the upper one, with the corners within
    1e-8 of them."""
    ppa = np.asarray(ppa, dtype=float).reshape(-1, 2)
    n = len(ppa)
    shifts = n - 1 - np.arange(n)  # parent i is bit n-1-i
    states = (np.arange(2**n)[:, None] >> shifts) & 1
    lo_values, up_values = [], []
    for corner in range(2**n):
        p = ppa[np.arange(n), (corner >> shifts) & 1]
        weight = np.prod(np.where(states == 1, p, 1.0 - p), axis=1)
        lo_values.append(weight @ lower)
        up_values.append(weight @ upper)
    lo, up = min(lo_values), max(up_values)
    return (lo, up, {c for c, v in enumerate(lo_values) if v - lo <= 1e-8},
            {c for c, v in enumerate(up_values) if up - v <= 1e-8})


def test_worked_example_pi():
    lo, hi, min_corners, max_corners = ipb.pi_bounds(PPA, LOWER, UPPER)
    assert lo == pytest.approx(0.172, abs=1e-12)
    assert hi == pytest.approx(0.518, abs=1e-12)
    assert min_corners.dtype == np.uint32 and max_corners.dtype == np.uint32
    assert min_corners.tolist() == [3]  # both parents at their upper ends
    assert max_corners.tolist() == [0]  # both at their lower ends


def test_worked_example_lambda():
    rows = ipb.lambda_bounds(PPA, LOWER, UPPER, q=(0.3, 0.9))
    assert len(rows) == 2
    assert [r.min for r in rows] == pytest.approx([0.256477, 0.264706], abs=1e-6)
    assert [r.max for r in rows] == pytest.approx([0.608796, 0.570922], abs=1e-6)
    # Each minimum comes from the end q[1] of the child's interval (tag 1 in bits 31-30), each
    # maximum from q[0]; the corners of the other parent: parent 1 up (bit 0) for both of
    # parent 0's extremes, parent 0 up (bit 1) for parent 1's minimum, down for its maximum.
    words = [(r.min_corners.tolist(), r.max_corners.tolist()) for r in rows]
    assert words == [([1 << 30 | 1], [1]), ([1 << 30 | 2], [0])]
    assert ipb.corner_of(rows[1].min_corners).tolist() == [2]
    assert ipb.tag_of(int(rows[1].min_corners[0])) == 1


def test_lambda_inactive_parent_has_no_bounds():
    rows = ipb.lambda_bounds(PPA, LOWER, UPPER, q=(0.3, 0.9), active=[False, True])
    assert np.isnan(rows[0].min) and np.isnan(rows[0].max)
    assert rows[0].min_corners.size == 0 and rows[0].max_corners.size == 0
    full = ipb.lambda_bounds(PPA, LOWER, UPPER, q=(0.3, 0.9))
    assert rows[1].min == full[1].min and rows[1].max == full[1].max


@pytest.mark.parametrize("engine", ["walk", "transform", "auto"])
@pytest.mark.parametrize("density", [1.0, 0.4])
def test_pi_matches_brute_force(engine, density):
    rng = np.random.default_rng(7)
    for n in (1, 3, 5):
        ppa, lower, upper, listed = random_node(rng, n, density)
        lo, up, lo_corners, up_corners = brute_pi(ppa, lower, upper)
        r = ipb.pi_bounds(ppa, lower, upper, engine=engine)
        assert r.min == pytest.approx(lo, abs=1e-12) and r.max == pytest.approx(up, abs=1e-12)
        assert set(r.min_corners.tolist()) == lo_corners
        assert set(r.max_corners.tolist()) == up_corners


@pytest.mark.parametrize("density", [1.0, 0.5, 0.1])
def test_sparse_tables_agree_with_dense(density):
    rng = np.random.default_rng(11)
    ppa, lower, upper, listed = random_node(rng, 7, density)
    sparse_lower = ipb.SparseTable(listed, lower[listed], "sparse0")
    sparse_upper = ipb.SparseTable(listed[::-1].copy(), upper[listed[::-1]], "sparse1")
    q = (0.8, 0.25)
    dense_pi = ipb.pi_bounds(ppa, lower, upper)
    dense_lambda = ipb.lambda_bounds(ppa, lower, upper, q=q)
    for lo_table, up_table in [(sparse_lower, sparse_upper), (lower, sparse_upper),
                               (sparse_lower, upper)]:
        pi = ipb.pi_bounds(ppa, lo_table, up_table)
        assert pi.min == pytest.approx(dense_pi.min, abs=1e-12)
        assert pi.max == pytest.approx(dense_pi.max, abs=1e-12)
        assert pi.min_corners.tolist() == dense_pi.min_corners.tolist()
        assert pi.max_corners.tolist() == dense_pi.max_corners.tolist()
        rows = ipb.lambda_bounds(ppa, lo_table, up_table, q=q)
        for row, dense in zip(rows, dense_lambda):
            assert row.min == pytest.approx(dense.min, abs=1e-12)
            assert row.max == pytest.approx(dense.max, abs=1e-12)
            assert row.min_corners.tolist() == dense.min_corners.tolist()
            assert row.max_corners.tolist() == dense.max_corners.tolist()


def read_only(values, dtype=np.float64):
    a = np.array(values, dtype=dtype)
    a.flags.writeable = False
    return a


# Every spelling of the worked example's arguments, each of which must give its results.
SPELLINGS = {
    "lists": (PPA, LOWER, UPPER, {}),
    "float64 arrays": (np.array(PPA), np.array(LOWER), np.array(UPPER), {}),
    "read-only arrays": (read_only(PPA), read_only(LOWER), read_only(UPPER), {}),
    "float32 arrays": (np.array(PPA, np.float32), np.array(LOWER, np.float32),
                       np.array(UPPER, np.float32), {}),
    "strided arrays": (np.repeat(PPA, 2)[::2], np.repeat(LOWER, 3)[::3], UPPER, {}),
    "ppa rows": (np.array(PPA).reshape(2, 2), LOWER, UPPER, {}),
    "tables by parent axes": (PPA, np.array(LOWER).reshape(2, 2), np.array(UPPER).reshape(2, 2),
                              {}),
    "SparseTable": (PPA, ipb.SparseTable(np.array([0, 1, 2, 3], np.uint32), LOWER, "sparse0"),
                    UPPER, {}),
    "sparse tuple, unlisted 1": (PPA, LOWER, ([3, 0, 1], [0.4, 0.9, 0.7], "sparse1"), {}),
    "sparse by kind code": (PPA, (np.arange(4, dtype=np.int8), LOWER, 0),
                            ([3, 0, 1, 2], [0.4, 0.9, 0.7, 0.5], 1), {}),
    "transform on three threads": (PPA, LOWER, UPPER, {"engine": "transform", "threads": 3}),
    "walk": (PPA, LOWER, UPPER, {"engine": "walk"}),
}


@pytest.mark.parametrize("name", SPELLINGS)
def test_argument_spellings(name):
    ppa, lower, upper, options = SPELLINGS[name]
    r = ipb.pi_bounds(ppa, lower, upper, **options)
    if name == "sparse tuple, unlisted 1":
        # Configuration 2 is unlisted, so 1 in the upper table: only the greatest value moves.
        assert r.max == pytest.approx(brute_pi(PPA, LOWER, [0.9, 0.7, 1.0, 0.4])[1], abs=1e-12)
        assert r.min == pytest.approx(0.172, abs=1e-12)
        return
    tol = 1e-7 if name == "float32 arrays" else 1e-12
    assert r.min == pytest.approx(0.172, abs=tol) and r.max == pytest.approx(0.518, abs=tol)
    assert r.min_corners.tolist() == [3] and r.max_corners.tolist() == [0]


def test_single_table_gives_both_bounds():
    single = ipb.pi_bounds(PPA, UPPER)
    both = ipb.pi_bounds(PPA, UPPER, UPPER)
    assert (single.min, single.max) == (both.min, both.max)
    assert single.min_corners.tolist() == both.min_corners.tolist() == [3]
    assert single.max_corners.tolist() == both.max_corners.tolist() == [0]
    rows = ipb.lambda_bounds(PPA, UPPER, q=(0.3, 0.9))
    twice = ipb.lambda_bounds(PPA, UPPER, UPPER, q=(0.3, 0.9))
    assert [(r.min, r.max) for r in rows] == [(r.min, r.max) for r in twice]


def test_no_parents():
    r = ipb.pi_bounds([], [0.25], [0.75])
    assert (r.min, r.max) == (0.25, 0.75) and r.min_corners.size == r.max_corners.size == 0
    assert ipb.lambda_bounds(np.empty((0, 2)), 0.25, 0.75, q=(0.1, 0.2)) == []


# (arguments changed from the worked example, the function, text the message must contain).
BAD = [
    ({"ppa": np.zeros((3, 3))}, "pi", "ppa must be a 1-D array of 2n values"),
    ({"ppa": [0.9, 1.0, 0.2]}, "pi", "ppa holds 3 values"),
    ({"ppa": np.array(PPA, np.complex128)}, "pi", "ppa must hold real numbers"),
    ({"ppa": [0.9, 1.0, 0.2, 1.5]}, "pi", "ppa[3] (upper end of parent 1) = 1.5 is outside"),
    ({"ppa": [0.5, 0.6] * 31}, "pi", "n = 31 is outside 0 to 30"),
    ({"lower": LOWER[:3]}, "pi", "lower holds 3 entries; a dense table for n = 2 needs 2^n = 4"),
    ({"lower": np.array(LOWER).reshape(4, 1)}, "pi", "lower must be a 1-D array of 2^n = 4"),
    ({"lower": ["0.8", "0.5", "0.5", "0.1"]}, "pi", "lower must hold real numbers"),
    ({"lower": [True, False, False, False]}, "pi", "lower must hold real numbers"),
    ({"lower": [0.8, 0.5, float("nan"), 0.1]}, "pi", "lower[2] is not a number"),
    ({"upper": [0.9, None, 0.5, 0.4]}, "pi", "upper must hold real numbers"),
    ({"upper": [[0.9, 0.7], [0.5]]}, "pi", "upper is not an array of numbers"),
    ({"upper": ([0, 3], [0.9], "sparse1")}, "pi",
     "upper.indices holds 2 entries and upper.values 1"),
    ({"upper": (np.array([0.0, 3.0]), [0.9, 0.4], "sparse1")}, "pi",
     "upper.indices must hold integers"),
    ({"upper": ([0, 3], [0.9, 0.4], "dense")}, "pi", "upper.kind = 'dense' is not"),
    ({"upper": ([0, 4], [0.9, 0.4], "sparse1")}, "pi", "upper.indices[1] = 4 is not below 2^n"),
    ({"upper": ([0, -3], [0.9, 0.4], "sparse1")}, "pi", "upper.indices[1] = -3 is negative"),
    ({"upper": ([3, 0, 3], [0.4, 0.9, 0.4], "sparse1")}, "pi",
     "upper.indices[0] and upper.indices[2] both list configuration 3"),
    ({"upper": [0.9, 0.7, 0.5, 0.05]}, "pi",
     "at configuration 3 the lower table (0.1) is above the upper one (0.05)"),
    ({"engine": "fast"}, "pi", "engine = 'fast' is not one of"),
    ({"threads": 0}, "pi", "threads = 0 is outside 1 to 64"),
    ({"memory_limit": -1}, "pi", "memory_limit = -1 is negative"),
    ({"q": (0.3, 0.9, 0.5)}, "lambda", "q holds 3 values"),
    ({"q": [[0.3], [0.9]]}, "lambda", "q must be one-dimensional"),
    ({"q": (0.3, -0.9)}, "lambda", "q[1] = -0.9 is outside [0, 1]"),
    ({"active": [1, 1, 1]}, "lambda", "active holds 3 values"),
    ({"active": [0.5, 1.0]}, "lambda", "active must hold booleans or integers"),
]


@pytest.mark.parametrize("change,function,text", BAD, ids=[b[2][:40] for b in BAD])
def test_bad_arguments_raise_value_error_naming_them(change, function, text):
    args = {"ppa": PPA, "lower": LOWER, "upper": UPPER}
    if function == "lambda":
        args["q"] = (0.3, 0.9)
    args.update(change)
    call = ipb.pi_bounds if function == "pi" else ipb.lambda_bounds
    with pytest.raises(ValueError) as info:
        call(**args)
    assert text in str(info.value)


def test_too_large_raises_memory_error():
    with pytest.raises(MemoryError, match="more than the limit of 1000 bytes") as info:
        ipb.pi_bounds([0.2, 0.3] * 12, np.zeros(2**12), memory_limit=1000)
    assert info.value.code == "too_large"


def test_large_node_releases_the_gil(counted_while):
    # The counting thread can only run while the main thread does not hold the GIL.
    rng = np.random.default_rng(3)
    ppa, lower, upper, _ = random_node(rng, 20)
    r, during = counted_while(lambda: ipb.pi_bounds(ppa, lower, upper))
    assert np.isfinite(r.min) and r.min <= r.max
    assert during > 0


def test_every_public_function_and_class_is_documented():
    for name in ipb.__all__:
        obj = getattr(ipb, name)
        if inspect.isroutine(obj) or inspect.isclass(obj):
            assert obj.__doc__ and len(obj.__doc__) > 40, name


def stub_parameters(f):
    """(name, kind, default) of each parameter of a stubbed function."""
    a = f.args
    stubbed = [(p.arg, "POSITIONAL_OR_KEYWORD") for p in a.args]
    stubbed += [(p.arg, "KEYWORD_ONLY") for p in a.kwonlyargs]
    defaults = [None] * (len(a.args) - len(a.defaults)) + list(a.defaults) + a.kw_defaults
    stubbed = [(name, kind, "required" if d is None else ast.literal_eval(d))
               for (name, kind), d in zip(stubbed, defaults)]
    return stubbed


def runtime_parameters(obj):
    return [(p.name, p.kind.name, "required" if p.default is p.empty else p.default)
            for p in inspect.signature(obj).parameters.values()]


def test_stub_signatures_match_the_module():
    # Names, kinds and defaults of every function and method in _core.pyi against the compiled
    # module's, and the public members of each class against the class's.
    stub = ast.parse((pathlib.Path(ipb.__file__).parent / "_core.pyi").read_text())
    functions = [f for f in stub.body if isinstance(f, ast.FunctionDef)]
    assert {f.name for f in functions} == {"pi_bounds", "lambda_bounds", "load", "loads"}
    for f in functions:
        assert stub_parameters(f) == runtime_parameters(getattr(ipb, f.name)), f.name
    classes = [c for c in stub.body if isinstance(c, ast.ClassDef)]
    assert [c.name for c in classes] == ["Network"]
    for c in classes:
        cls = getattr(ipb, c.name)
        # An overloaded method: its first overload carries the runtime's defaults.
        members, named = [], set()
        for m in c.body:
            if isinstance(m, ast.FunctionDef) and m.name not in named:
                named.add(m.name)
                members.append(m)
        public = {name for name in vars(cls) if not name.startswith("_")}
        assert {m.name for m in members if not m.name.startswith("_")} == public, c.name
        for m in members:
            runtime = vars(cls).get(m.name)
            is_property = any(isinstance(d, ast.Name) and d.id == "property"
                              for d in m.decorator_list)
            assert isinstance(runtime, property) == is_property, f"{c.name}.{m.name}"
            if not is_property and not m.name.startswith("_"):
                assert stub_parameters(m) == runtime_parameters(getattr(cls, m.name)), \
                    f"{c.name}.{m.name}"
