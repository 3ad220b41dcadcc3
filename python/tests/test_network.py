"""Networks from Python: the documented session, agreement with ipbounds-net, a brute force over
the vertices of small networks, round trips, the errors, and the GIL."""

import _thread
import io
import itertools
import json
import os
import pathlib
import pickle
import shutil
import subprocess
import threading
import time
import warnings

import numpy as np
import pytest

import ipbounds as ipb

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = pathlib.Path(os.environ.get("IPB_TEST_DATA", ROOT / "tests" / "data"))
PAIR = (str(DATA / "asia_eps05_lower.bif"), str(DATA / "asia_eps05_upper.bif"))


def data(name):
    return str(DATA / name)


@pytest.fixture(scope="module")
def program():
    """The ipbounds-net program (CTest passes its path in IPB_NET_PROGRAM)."""
    path = os.environ.get("IPB_NET_PROGRAM")
    if not path:
        pytest.skip("IPB_NET_PROGRAM (the built ipbounds-net) is not set")
    return path


def run_program(program, model, evidence=None, likelihood=None, query=None, options=None,
                extra=()):
    """ipbounds-net infer MODEL ... --json, as the program's JSON read back."""
    args = [program, "infer", *model]
    for name, state in (evidence or {}).items():
        args += ["-e", f"{name}={state}"]
    for name, (lo, hi) in (likelihood or {}).items():
        args += ["-l", f"{name}={lo!r}:{hi!r}"]
    for name in query or []:
        args += ["-q", name]
    for key, value in (options or {}).items():
        args += [f"--{key.replace('_', '-')}", str(value)]
    done = subprocess.run([*args, "--json", *extra], capture_output=True, text=True)
    assert done.returncode in (0, 3), done.stderr  # 3: loopy propagation did not converge
    return json.loads(done.stdout)


def test_the_session_from_another_folder(tmp_path, monkeypatch, program):
    for name in ("asia_eps05_lower.bif", "asia_eps05_upper.bif", "asia.bif"):
        shutil.copy(DATA / name, tmp_path)
    monkeypatch.chdir(tmp_path)

    net = ipb.load("asia_eps05_lower.bif", "asia_eps05_upper.bif")
    post = net.infer(evidence={"smoke": "yes", "xray": "yes"})
    lo, hi = post["lung"]
    # auto on a network with loops: loopy propagation, then the search wherever it is quick (here
    # every variable, each exact)
    assert (post.method, post.converged) == ("search", True) and post.iterations >= 1
    assert post.detail("lung").method == "search" and post.detail("lung").exact
    loopy = net.infer(evidence={"smoke": "yes", "xray": "yes"}, method="loopy")
    assert (loopy.method, loopy.converged) == ("loopy", True)
    exact = net.infer(method="exact", budget=5.0)  # the search, exact within its budget
    assert all(exact.detail(v).method == "search" and exact.detail(v).exact for v in net.variables)
    assert net.variables == ["asia", "tub", "smoke", "lung", "bronc", "either", "xray", "dysp"]
    assert net.parents("either") == ["lung", "tub"] and net.is_polytree is False
    assert net.to_json("asia.json") is None
    assert net.to_dot("asia.dot", posterior=post) is None

    want = run_program(program, ["asia_eps05_lower.bif", "asia_eps05_upper.bif"],
                       {"smoke": "yes", "xray": "yes"}, extra=["--dot", "drawn.dot"])
    assert (lo, hi) == (want["variables"]["lung"]["lower"], want["variables"]["lung"]["upper"])
    assert post.to_dict() == want
    assert pathlib.Path("asia.dot").read_text() == pathlib.Path("drawn.dot").read_text()
    assert ipb.load("asia.json") == net
    assert sorted(os.listdir()) == ["asia.bif", "asia.dot", "asia.json", "asia_eps05_lower.bif",
                                    "asia_eps05_upper.bif", "drawn.dot"]
    # The one-file form of the same network: within rounding of the pair's printed values.
    contaminated = ipb.load("asia.bif", epsilon=0.05)
    assert contaminated.variables == net.variables
    for name in net:
        assert np.allclose(contaminated.lower(name), net.lower(name), atol=1e-12)


# (model, evidence, likelihood, query, options): each run through Python and through the program.
CASES = {
    "earthquake precise": (["earthquake.bif"], {"JohnCalls": "True", "MaryCalls": "True"}, None,
                           None, {}),
    "earthquake loopy, by numbers": (["earthquake.bif"], {"JohnCalls": 0, "Alarm": 1}, None,
                                     None, {"method": "loopy"}),
    "asia pair, query": (["asia_eps05_lower.bif", "asia_eps05_upper.bif"], {"dysp": "yes"}, None, ["lung", "bronc", "tub"], {}),
    "asia epsilon, likelihood": (["asia.bif", "--epsilon", "0.1"], {"smoke": "no"},
                                 {"xray": (0.2, 0.7)}, None, {"damping": 0.25}),
    "cancer epsilon, exact": (["cancer.bif", "--epsilon", "0.05"], {"Dyspnoea": "True"},
                              {"Xray": (0.6, 0.9)}, ["Smoker", "Pollution"], {"method": "exact"}),
    "win95pts threads": (["win95pts.bif", "--epsilon", "0.05"], {"Problem1": 0, "Problem3": 1},
                         None, None, {"threads": 3, "max_nodes": 5}),
    "win95pts not converged": (["win95pts.bif", "--epsilon", "0.05"], {"Problem1": 0}, None,
                               None, {"max_iterations": 2, "method": "loopy"}),
    "survey epsilon, every state": (["survey.bif", "--epsilon", "0.05"], {"A": "old"}, None,
                                    ["T", "E", "A"], {"max_nodes": 100000}),
    "andes gz": (["andes.bif.gz", "--epsilon", "0.02"], {"SNode_3": 1, "GOAL_2": 0}, None,
                 ["GOAL_2", "SNode_4", "SNode_10", "GOAL_56", "SNode_125"],
                 {"tolerance": 1e-6, "max_nodes": 10}),
}


def load_case(model):
    """The network of a case's MODEL arguments, and the arguments as the program takes them."""
    files = [f for f in model if f.endswith((".bif", ".gz"))]
    epsilon = float(model[model.index("--epsilon") + 1]) if "--epsilon" in model else None
    return (ipb.load(*map(data, files), epsilon=epsilon),
            [data(f) if f in files else f for f in model])


@pytest.mark.parametrize("case", CASES)
def test_results_equal_the_programs_json(case, program):
    model, evidence, likelihood, query, options = CASES[case]
    net, args = load_case(model)
    post = net.infer(evidence, likelihood=likelihood, query=query, **options)
    want = run_program(program, args, evidence, likelihood, query, options)
    assert post.to_dict() == want
    if case == "win95pts not converged":
        assert post.converged is False and post.iterations == 2
    # The mapping holds what the JSON lists, and the arrays agree with it.
    assert list(post) == list(want["variables"])
    for name, row in want["variables"].items():
        assert post.states(name) == {s: (b["lower"], b["upper"]) for s, b in row["states"].items()}
        if "lower" not in row:  # a variable of more than two states
            continue
        assert post[name] == (row["lower"], row["upper"])
        v = net.index(name)
        assert (post.lower[v], post.upper[v]) == (row["lower"], row["upper"])


def test_earthquake_burglary_given_both_calls():
    net = ipb.load(data("earthquake.bif"))
    post = net.infer(evidence={"JohnCalls": "True", "MaryCalls": "True"})
    assert net.states("Burglary") == ("True", "False")  # state 1 is False
    lo, hi = post["Burglary"]
    assert round(lo, 6) == round(hi, 6) == 0.443478
    assert round(1 - hi, 6) == 0.556522
    assert post.observed == {"JohnCalls": "True", "MaryCalls": "True"}
    assert post["JohnCalls"] == (0.0, 0.0)  # observed in state 0
    d = post.detail("Burglary")
    assert (d.state, d.method, d.exact, d.observed) == ("False", "exact", True, False)
    assert d.bracket == (lo, lo, hi, hi)
    assert post.detail("MaryCalls").method == "observed"


def vertex_bounds(net, evidence, likelihood=None):
    """Posterior bounds by brute force: every vertex of the network (each P(X = 1 | c) at one
    end of its interval, each likelihood at one end) solved as an ordinary Bayesian network by
    a direct sum over all joint states; the least and the greatest over the vertices whose
    evidence has positive probability."""
    names = net.variables
    k = len(names)
    states = (np.arange(2**k)[:, None] >> (k - 1 - np.arange(k))) & 1  # joint states
    ends = [(net.lower(v), net.upper(v)) for v in names]
    sizes = [len(lo) for lo, _ in ends]
    soft = list((likelihood or {}).items())
    keep = np.ones(2**k, bool)
    for name, state in evidence.items():
        keep &= states[:, names.index(name)] == net.states(name).index(state)
    lows = np.full(k, np.inf)
    highs = np.full(k, -np.inf)
    for choice in itertools.product((0, 1), repeat=sum(sizes) + len(soft)):
        weight = np.where(keep, 1.0, 0.0)
        at = 0
        for v, name in enumerate(names):
            table = np.where(np.array(choice[at:at + sizes[v]]) == 1, ends[v][1], ends[v][0])
            at += sizes[v]
            config = np.zeros(2**k, int)
            for p in net.parents(name):
                config = 2 * config + states[:, names.index(p)]
            p1 = table[config]
            weight = weight * np.where(states[:, v] == 1, p1, 1.0 - p1)
        for (name, (lo, hi)), end in zip(soft, choice[at:]):
            t = hi if end else lo
            weight = weight * np.where(states[:, names.index(name)] == 1, t, 1.0 - t)
        total = weight.sum()
        if total <= 0:
            continue
        post = (weight[:, None] * states).sum(axis=0) / total
        lows = np.minimum(lows, post)
        highs = np.maximum(highs, post)
    return lows, highs


@pytest.mark.parametrize("model,evidence,likelihood", [
    (("cancer.bif", 0.1), {"Xray": "positive"}, None),
    (("cancer.bif", 0.05), {"Dyspnoea": "True", "Pollution": "low"}, {"Smoker": (0.2, 0.9)}),
    (("earthquake.bif", 0.08), {"MaryCalls": "True"}, {"JohnCalls": (0.7, 0.95)}),
])
def test_exact_bounds_equal_the_vertices(model, evidence, likelihood):
    net = ipb.load(data(model[0]), epsilon=model[1])
    lows, highs = vertex_bounds(net, evidence, likelihood)
    post = net.infer(evidence, likelihood=likelihood, method="exact")
    assert post.method == "exact"
    assert np.allclose(post.lower, lows, atol=1e-10) and np.allclose(post.upper, highs, atol=1e-10)


def test_evidence_by_name_and_by_number_agree():
    net = ipb.load(*PAIR)
    by_name = net.infer({"smoke": "yes", "xray": "no"})
    for spelling in ({"smoke": 0, "xray": 1}, {"smoke": np.int64(0), "xray": 1},
                     {"smoke": "0", "xray": "no"}, {"smoke": np.uint8(0), "xray": np.int32(1)}):
        assert dict(net.infer(spelling)) == dict(by_name), spelling


def test_posterior_is_a_read_only_mapping_over_the_query():
    net = ipb.load(*PAIR)
    post = net.infer({"asia": "yes"}, query=["either", "tub", "either"])
    assert list(post) == ["tub", "either"] and len(post) == 2
    assert "tub" in post and "lung" not in post and "nope" not in post and 3 not in post
    with pytest.raises(KeyError):
        post["lung"]  # a variable of the network, but not queried
    with pytest.raises(KeyError):
        post["nope"]
    assert post.get("nope") is None and dict(post.items()) == dict(post)
    assert ipb.Interval(*post["tub"]) == post["tub"] and isinstance(post["tub"], tuple)
    with pytest.raises(TypeError):
        post["tub"] = (0.0, 1.0)  # type: ignore[index]
    with pytest.raises(ValueError):
        post.lower[0] = 0.5
    assert post.network is net and post.observed == {"asia": "yes"}
    assert net.infer(query="tub").keys() == {"tub"}


def test_tables_are_read_only_views_that_keep_the_network_alive():
    net = ipb.load(*PAIR)
    first = net.lower("either")
    assert np.shares_memory(first, net.lower("either"))
    assert not first.flags.writeable and first.dtype == np.float64
    with pytest.raises(ValueError):
        first[0] = 0.5
    text = json.loads(net.to_json())
    either = next(v for v in text["variables"] if v["name"] == "either")
    assert [[lo, up] if lo != up else lo
            for lo, up in zip(first.tolist(), net.upper("either").tolist())] == either["p"]
    upper = net.upper("dysp")
    expected = upper.copy()
    del net
    assert np.array_equal(upper, expected)
    # A variable's tables go to pi_bounds as they stand (parent 0 the most significant bit).
    net = ipb.load(data("earthquake.bif"))
    alarm = ipb.pi_bounds([0.2, 0.3, 0.6, 0.6], net.lower("Alarm"), net.upper("Alarm"))
    assert 0.0 <= alarm.min <= alarm.max <= 1.0


def test_the_structure():
    net = ipb.load(data("earthquake.bif"))
    assert len(net) == 5 and list(net) == net.variables and "Alarm" in net and "alarm" not in net
    assert net.parents("Alarm") == ["Burglary", "Earthquake"]
    assert net.children("Alarm") == ["JohnCalls", "MaryCalls"]
    assert net.edges == [("Burglary", "Alarm"), ("Earthquake", "Alarm"), ("Alarm", "JohnCalls"),
                         ("Alarm", "MaryCalls")]
    assert net.is_polytree and net.cycle == [] and net.free_parameters == 0
    order = net.topological_order
    assert sorted(order) == sorted(net.variables)
    assert all(order.index(p) < order.index(c) for p, c in net.edges)
    assert net.index("Alarm") == 2 and net.max_in_degree == 2 and net.nbytes > 0
    asia = ipb.load(*PAIR)
    assert asia.cycle == ["smoke", "lung", "either", "dysp", "bronc"]
    assert asia.free_parameters == 18 and "with loops" in repr(asia)


@pytest.mark.parametrize("model", [PAIR, (data("andes.bif.gz"),), (data("win95pts.bif"),),
                                   (data("table_form.bif"),)])
def test_round_trips(model, tmp_path):
    net = ipb.load(*model, epsilon=0.03 if len(model) == 1 else None)
    path = tmp_path / "net.json"
    net.to_json(path)
    again = ipb.load(path)
    assert again == net and again is not net
    assert ipb.loads(net.to_json()) == net
    assert ipb.loads(net.to_json().encode()) == net
    assert pickle.loads(pickle.dumps(net)) == net
    stream = io.StringIO()
    net.to_json(stream)
    assert stream.getvalue() == path.read_text()
    binary = io.BytesIO()
    net.to_dot(binary)
    assert binary.getvalue().decode() == net.to_dot()
    assert net != ipb.load(data("cancer.bif")) and net != "net"


def test_loads_reads_bif_texts_and_pairs():
    lower = pathlib.Path(PAIR[0]).read_bytes()
    upper = pathlib.Path(PAIR[1]).read_text()
    assert ipb.loads(lower, upper) == ipb.load(*PAIR)
    text = pathlib.Path(data("cancer.bif")).read_text()
    assert ipb.loads(text, epsilon=0.1) == ipb.load(data("cancer.bif"), epsilon=0.1)


PAIR_HEAD = """network n {}
variable A { type discrete [ 2 ] { a0, a1 }; }
probability ( A ) { table """


def test_a_pair_that_is_tightened_warns():
    with pytest.warns(ipb.TighteningWarning, match="1 lower probability raised") as caught:
        net = ipb.loads(PAIR_HEAD + "0.1, 0.1; }\n", PAIR_HEAD + "0.7, 0.9; }\n")
    assert len(caught) == 1 and caught[0].filename == __file__
    assert net.notes == [str(caught[0].message)]
    assert net.lower("A").tolist() == pytest.approx([0.3])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ipb.load(*PAIR).notes == []


IMPOSSIBLE = json.dumps({"variables": [
    {"name": "A", "states": ["no", "yes"], "p": [0.0]},
    {"name": "B", "parents": ["A"], "p": [[0.1, 0.2], [0.5, 0.6]]}]})


# (call, exception type, the library's error code, text the message must hold).
ERRORS = [
    (lambda: ipb.load(data("missing.bif")), FileNotFoundError, "not_found", "missing.bif"),
    (lambda: ipb.load(str(DATA)), OSError, "io", str(DATA)),
    (lambda: ipb.load(data("asia.bif"), epsilon=1.5), ValueError, "bad_argument",
     "epsilon = 1.5 is outside [0, 1]"),
    (lambda: ipb.load(*PAIR, epsilon=0.1), ValueError, "bad_argument", "not to a pair"),
    (lambda: ipb.load(data("asia.bif"), memory_limit=100), MemoryError, "too_large", ""),
    (lambda: ipb.load(data("asia.bif") + "\0.json"), ValueError, "bad_argument",
     "holds a null byte"),
    (lambda: ipb.load(data("asia.bif"), memory_limit=-1), ValueError, "bad_argument",
     "memory_limit = -1 is negative"),
    (lambda: ipb.loads('{"variables": [{"name": "A", "p": [0.5]},]}'), ValueError, "syntax",
     "<string>:1:"),
    (lambda: ipb.loads('{"variables": [{"name": "A", "parents": ["A"], "p": [0.5, 0.5]}]}'),
     ValueError, "self_parent", "A"),
    (lambda: ipb.loads(IMPOSSIBLE, epsilon=0.1), ValueError, "bad_argument", "holds JSON"),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"A": "yes"}), ValueError, "impossible_evidence",
     "the evidence has probability 0"),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"A": "maybe"}), ValueError, "unknown_state",
     'variable "A" has no state "maybe" (its states are "no" and "yes")'),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"C": "yes"}), ValueError, "unknown_variable",
     'unknown variable "C"'),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"A": True}), ValueError, "bad_argument",
     'evidence["A"] = True is a bool, which names no state: give the state\'s name ("no" or '
     '"yes") or its number, 0 or 1'),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"B": 2}), ValueError, "bad_argument",
     'evidence["B"] = 2 is not a state'),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"B": 1.0}), ValueError, "bad_argument",
     'evidence["B"] = 1.0 is a float, which names no state'),
    (lambda: ipb.loads(IMPOSSIBLE).infer({"B": np.float32(0)}), ValueError, "bad_argument",
     'evidence["B"] = 0.0 is a float32, which names no state'),
    (lambda: ipb.loads("BAYES\n2\n2 2\n"), ValueError, "syntax",
     "<string> is UAI, which is not a supported format"),
    (lambda: ipb.load(*PAIR).infer(method="fast"), ValueError, "bad_argument",
     "method = 'fast' is not one of 'auto', 'exact', 'loopy'"),
    (lambda: ipb.load(*PAIR).infer(threads=0), ValueError, "bad_argument",
     "threads = 0 is outside 1 to 64"),
    (lambda: ipb.load(*PAIR).infer(damping=1.0), ValueError, "bad_argument",
     "damping = 1.0 is outside [0, 1)"),
    (lambda: ipb.load(*PAIR).infer(max_iterations=0), ValueError, "bad_argument",
     "max_iterations = 0 is below 1"),
    (lambda: ipb.load(*PAIR).infer(tolerance=float("nan")), ValueError, "bad_argument",
     "tolerance = nan is not a finite number"),
    (lambda: ipb.load(*PAIR).infer(budget=-1.0), ValueError, "bad_argument",
     "budget = -1.0 is below 0"),
    (lambda: ipb.load(*PAIR).infer(likelihood={"xray": (0.9, 0.2)}), ValueError,
     "bad_argument", 'likelihood on "xray": [0.9, 0.2] is not an interval within [0, 1]'),
    (lambda: ipb.load(*PAIR).infer(likelihood={"xray": (0.2, 0.5, 0.9)}), ValueError,
     "bad_argument", 'likelihood["xray"] must be a pair (lo, hi); got shape (3,)'),
    (lambda: ipb.load(*PAIR).infer(likelihood={"x": (0.2, 0.5)}), ValueError,
     "unknown_variable", 'likelihood: unknown variable "x"'),
    (lambda: ipb.load(*PAIR).infer(query=["lung", "lungs"]), ValueError, "unknown_variable",
     'query: unknown variable "lungs"'),
    (lambda: ipb.load(*PAIR).parents("nope"), ValueError, "unknown_variable",
     'unknown variable "nope"'),
    (lambda: ipb.load(*PAIR).to_dot(posterior=ipb.load(data("cancer.bif")).infer()), ValueError,
     "bad_argument", "another network"),
]


@pytest.mark.parametrize("call,kind,code,text", ERRORS, ids=[e[2] + ":" + e[3][:30] for e in ERRORS])
def test_errors_raise_the_right_exception(call, kind, code, text):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert info.value.code == code and text in str(info.value)


def test_wrong_types_raise_type_error():
    net = ipb.load(*PAIR)
    for call in (lambda: ipb.load(3), lambda: net.parents(3), lambda: net.infer(["smoke"]),
                 lambda: net.infer({3: "yes"}), lambda: net.to_dot(posterior={"lung": (0, 1)})):
        with pytest.raises(TypeError):
            call()


def test_writing_is_whole_or_not_at_all(tmp_path):
    net = ipb.load(*PAIR)
    missing = tmp_path / "no" / "such" / "folder.json"
    with pytest.raises(FileNotFoundError) as caught:
        net.to_json(missing)
    assert caught.value.filename == str(missing) and str(missing) in str(caught.value)
    assert ".tmp-" not in str(caught.value)
    with pytest.raises(IsADirectoryError):
        net.to_dot(tmp_path)
    target = tmp_path / "net.json"
    target.write_text("old")
    net.to_json(target)
    assert ipb.load(target) == net
    assert os.listdir(tmp_path) == ["net.json"]  # no temporary file left
    net.to_json(os.devnull)


def big_tree(n):
    """A random polytree of n variables (each after its one parent) as JSON text."""
    rng = np.random.default_rng(5)
    parents = (rng.random(n) * np.arange(n)).astype(int).tolist()
    lo = np.round(rng.uniform(0.05, 0.5, (n, 2)), 3).tolist()
    rows = ['{"name": "v0", "p": [[0.3, 0.4]]}']
    rows += [f'{{"name": "v{i}", "parents": ["v{parents[i]}"], "p": [[{a}, {a + 0.1}], '
             f'[{b}, {b + 0.2}]]}}' for i, (a, b) in enumerate(lo) if i > 0]
    return '{"variables": [\n' + ",\n".join(rows) + "\n]}\n"


def test_loading_and_inference_release_the_gil(counted_while):
    text = big_tree(50_000)
    net, during_load = counted_while(lambda: ipb.loads(text))
    post, during_infer = counted_while(lambda: net.infer({"v7": 1}, threads=2))
    assert len(net) == 50_000 and post.method == "exact" and len(post) == 50_000
    assert during_load > 0 and during_infer > 0


def test_every_method_is_documented():
    for cls in (ipb.Network, ipb.Posterior):
        for name, member in vars(cls).items():
            if name.startswith("_") or not (callable(member) or isinstance(member, property)):
                continue
            doc = getattr(member, "__doc__", None)
            assert doc and len(doc) > 15, f"{cls.__name__}.{name}"


def test_threads_may_share_a_network():
    net = ipb.load(data("win95pts.bif"), epsilon=0.05)
    cases = [{"Problem1": s, "Problem3": t} for s in (0, 1) for t in (0, 1)] * 3
    query = net.variables[:6]
    alone = [net.infer(e, query=query, max_nodes=5).to_dict() for e in cases]
    results = [None] * len(cases)

    def run(i):
        results[i] = net.infer(cases[i], query=query, max_nodes=5).to_dict()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == alone


W95_EVIDENCE = {"Problem1": "No_Output", "Problem2": "Too_Long", "PrtStatToner": "Low__None"}


def test_every_result_says_what_it_is():
    net = ipb.load(data("win95pts.bif"), epsilon=0.01)
    with pytest.warns(ipb.EstimateWarning) as warned:
        loopy = net.infer(W95_EVIDENCE, method="loopy")
    assert len(warned) == 1 and "73 of 76 results are loopy estimates" in str(warned[0].message)
    assert loopy.counts == {"exact": 3, "bracket": 0, "estimate": 73}
    assert loopy.detail("NtwrkCnfg").kind == "estimate"
    assert net.to_dot(posterior=loopy).count('] estimate"') == 73
    # Stopped by the node cap: a certified bracket, loopy's estimate beside it, no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        post = net.infer(W95_EVIDENCE, query="NtwrkCnfg", max_nodes=3)
        exact = net.infer(W95_EVIDENCE, query=["NtwrkCnfg", "Problem1"], method="exact",
                          max_nodes=3)
    d = post.detail("NtwrkCnfg")
    assert (d.kind, d.reason, d.exact) == ("bracket", "node limit reached", False)
    assert (d.lower, d.upper) == (d.bracket[0], d.bracket[3]) and d.estimate is not None
    assert post.counts == {"exact": 0, "bracket": 1, "estimate": 0}
    assert exact.detail("NtwrkCnfg").estimate is None
    assert exact.detail("Problem1").kind == "exact" and exact.counts["exact"] == 1
    # query=[]: nothing asked, nothing computed.
    nothing = net.infer(W95_EVIDENCE, query=[])
    assert len(nothing) == 0 and nothing.counts == {"exact": 0, "bracket": 0, "estimate": 0}
    assert issubclass(ipb.SearchTooLargeError, ValueError)


def test_ctrl_c_stops_the_search_and_keeps_its_work():
    net = ipb.load(data("win95pts.bif"), epsilon=0.01)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt) as caught:
        net.infer(W95_EVIDENCE, method="exact", budget=0)  # no limit: only Ctrl-C ends it
    latency = time.monotonic() - start - 0.5
    timer.join()
    assert latency < 2.0, latency  # about 0.02 s; generous for a loaded machine
    post = caught.value.posterior
    assert post.interrupted and len(post) == 76
    assert post.counts["estimate"] == 0 and sum(post.counts.values()) == 76
    assert any(post.detail(v).reason == "interrupted" for v in post)


def test_progress_is_reported_and_can_stop_the_run():
    net = ipb.load(data("win95pts.bif"), epsilon=0.01)
    seen = []

    def enough(done, total, widest, seconds):
        seen.append((done, total, widest, seconds))
        if len(seen) == 3:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough") as caught:
        net.infer(W95_EVIDENCE, method="exact", budget=0, progress=enough)
    assert all(0 <= d <= t == 73 and 0 <= w <= 1 and s >= 0 for d, t, w, s in seen)
    assert caught.value.posterior.interrupted
