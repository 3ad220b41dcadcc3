"""Networks with variables of more than two states from Python: every state's bounds, against
an ordinary Bayesian network's posterior where the network is precise, the binary mirror, the
errors and Ctrl-C."""

import _thread
import itertools
import math
import os
import pathlib
import re
import threading
import time

import pytest

import ipbounds as ipb

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = pathlib.Path(os.environ.get("IPB_TEST_DATA", ROOT / "tests" / "data"))
SURVEY = str(DATA / "survey.bif")
ALARM = str(DATA / "alarm.bif")
PAIR = (str(DATA / "asia_eps05_lower.bif"), str(DATA / "asia_eps05_upper.bif"))


def bif_posterior(path, evidence):
    """P(X = s | evidence) for every state of every variable of a precise BIF file, by summing
    its joint distribution over every configuration (a small file's tables read directly)."""
    text = pathlib.Path(path).read_text()
    states = {name: [s.strip() for s in body.split(",")] for name, body in
              re.findall(r"variable\s+(\w+)\s*\{[^{]*\{([^}]*)\}", text)}
    tables = {}
    for head, body in re.findall(r"probability\s*\(([^)]*)\)\s*\{([^}]*)\}", text):
        child, _, parents = head.partition("|")
        child, parents = child.strip(), [p.strip() for p in parents.split(",") if p.strip()]
        rows = {}
        for label, values in re.findall(r"(?:\(([^)]*)\)|table)\s*([^;]*);", body):
            key = tuple(s.strip() for s in label.split(",")) if label else ()
            rows[key] = [float(x) for x in values.split(",")]
        tables[child] = (parents, rows)
    names = list(states)
    joint = {}
    for config in itertools.product(*(states[n] for n in names)):
        at = dict(zip(names, config))
        if any(at[n] != s for n, s in evidence.items()):
            continue
        p = 1.0
        for n in names:
            parents, rows = tables[n]
            p *= rows[tuple(at[u] for u in parents)][states[n].index(at[n])]
        joint[config] = p
    total = sum(joint.values())
    return {n: {s: sum(p for c, p in joint.items() if c[i] == s) / total for s in states[n]}
            for i, n in enumerate(names)}


def test_states_lists_every_state():
    survey = ipb.load(SURVEY, epsilon=0.05)
    assert survey.states("A") == ("young", "adult", "old")
    assert survey.states("S") == ("M", "F")
    assert survey.states("T") == ("car", "train", "other")
    alarm = ipb.load(ALARM, epsilon=0.05)
    assert len(alarm) == 37 and alarm.states("EXPCO2") == ("ZERO", "LOW", "NORMAL", "HIGH")
    assert ipb.load(*PAIR).states("smoke") == ("yes", "no")


@pytest.mark.parametrize("evidence", [{"A": "young", "T": 2}, {"R": "big"}, {}])
def test_a_precise_network_gives_its_posterior(evidence):
    post = ipb.load(SURVEY).infer(evidence)
    # by name or by number: the same observation
    want = bif_posterior(SURVEY, {k: ipb.load(SURVEY).states(k)[v] if isinstance(v, int) else v
                                  for k, v in evidence.items()})
    assert post.counts == {"exact": 6, "bracket": 0, "estimate": 0}
    for name, states in want.items():
        got = post.states(name)
        assert list(got) == list(states)
        for s, p in states.items():
            assert got[s].lower == pytest.approx(p, abs=1e-9)
            assert got[s].upper == pytest.approx(p, abs=1e-9)


def test_every_states_bounds_on_survey():
    net = ipb.load(SURVEY, epsilon=0.05)
    post = net.infer({"A": "young", "T": 2})
    assert post.observed == {"A": "young", "T": "other"} and post.method == "search"
    assert post.counts == {"exact": 6, "bracket": 0, "estimate": 0} and not post.interrupted
    assert post.states("A") == {"young": (1.0, 1.0), "adult": (0.0, 0.0), "old": (0.0, 0.0)}
    precise = bif_posterior(SURVEY, {"A": "young", "T": "other"})
    for name in net:
        states = post.states(name)
        assert sum(b.lower for b in states.values()) <= 1 + 1e-9
        assert sum(b.upper for b in states.values()) >= 1 - 1e-9
        for s, b in states.items():
            assert b.lower - 1e-9 <= precise[name][s] <= b.upper + 1e-9  # the precise point
            assert post[name, s] == b == post[name, net.states(name).index(s)]
    # a binary variable keeps its state-1 interval, mirrored in state 0
    assert post["S"] == post["S", "F"] == post.detail("S")[1:3]
    assert post["S", "M"] == (1.0 - post["S"].upper, 1.0 - post["S"].lower)
    with pytest.raises(ValueError, match=r"states\('T'\)"):
        post["T"]
    with pytest.raises(ValueError, match=r"states\('T'\)"):
        post.detail("T")
    for key in [("T", "bus"), ("T", 3), ("T", True), ("nope", "car")]:
        with pytest.raises(KeyError):
            post[key]
    assert "<3 states>" in repr(post)

    d = post.to_dict()
    assert list(d) == ["method", "converged", "iterations", "max_change",
                       "zero_probability_possible", "evidence", "counts", "interrupted",
                       "variables"]
    assert (d["method"], d["converged"], d["iterations"], d["max_change"]) == ("search", True, 0,
                                                                              0.0)
    assert d["zero_probability_possible"] is False
    assert list(d["variables"]["T"]) == ["observed", "method", "kind", "states"]
    assert d["variables"]["T"]["states"]["other"] == {
        "lower": 1.0, "upper": 1.0, "kind": "exact", "exact": True,
        "bracket": {"lower": [1.0, 1.0], "upper": [1.0, 1.0]}}
    s = d["variables"]["S"]
    assert list(s) == ["state", "lower", "upper", "observed", "method", "exact", "kind",
                       "bracket", "states"]
    assert s["states"]["F"] == {k: s[k] for k in ("lower", "upper", "kind", "exact", "bracket")}
    for name, row in d["variables"].items():
        assert list(row["states"]) == list(net.states(name))
        for s_name, entry in row["states"].items():
            assert (entry["lower"], entry["upper"]) == post[name, s_name]


def test_a_query_and_a_bracket():
    net = ipb.load(ALARM, epsilon=0.05)
    post = net.infer({"HRBP": "HIGH"}, query=["HR", "LVFAILURE"])
    assert list(post) == ["LVFAILURE", "HR"] and post.counts["exact"] == 2
    assert list(post.to_dict()["variables"]) == ["LVFAILURE", "HR"]
    assert len(net.infer(query=[])) == 0
    # a node cap alone: no time limit, the same bracket on every run
    capped = [net.infer({"HRBP": "HIGH"}, query="CATECHOL", max_nodes=20, method="exact")
              for _ in range(2)]
    assert capped[0].to_dict() == capped[1].to_dict()
    detail = capped[0].detail("CATECHOL")
    a, b, c, d = detail.bracket
    assert detail.kind == "bracket" and detail.reason == "node limit reached"
    assert a <= b and c <= d and (a, d) == detail[1:3]
    for b in capped[0].states("CATECHOL").values():
        assert 0.0 <= b.lower <= b.upper <= 1.0


def test_auto_gives_estimates_inside_their_brackets_and_exact_gives_none():
    net = ipb.load(ALARM, epsilon=0.05)
    query = ["CO", "CATECHOL"]  # three states and two
    with pytest.warns(ipb.EstimateWarning, match="2 of 2 results are estimates"):
        auto = net.infer({"HRBP": "HIGH"}, query=query, max_nodes=20)
    exact = net.infer({"HRBP": "HIGH"}, query=query, max_nodes=20, method="exact")
    assert auto.counts == {"exact": 0, "bracket": 0, "estimate": 2}
    assert exact.counts == {"exact": 0, "bracket": 2, "estimate": 0}
    guessed, certified = auto.to_dict()["variables"], exact.to_dict()["variables"]
    for name in query:
        assert guessed[name]["kind"] == "estimate" and certified[name]["kind"] == "bracket"
        for s, got in auto.states(name).items():
            entry, sure = guessed[name]["states"][s], certified[name]["states"][s]
            (a, b), (c, d) = entry["bracket"]["lower"], entry["bracket"]["upper"]
            assert entry["kind"] == "estimate" and not entry["exact"]
            assert a <= b == got.lower <= got.upper == c <= d
            assert a < b or c < d
            # the search is the same: the same brackets, exact giving their outer ends
            assert sure["kind"] == "bracket" and sure["bracket"] == entry["bracket"]
            assert exact.states(name)[s] == (a, d)
    assert auto.detail("CATECHOL").kind == "estimate"
    assert auto["CATECHOL"] == auto.states("CATECHOL")["HIGH"]


def test_the_binary_mirror():
    net = ipb.load(*PAIR)
    post = net.infer({"dysp": "yes"}, query=["lung", "tub", "dysp"], max_nodes=3)
    for name, row in post.to_dict()["variables"].items():
        zero, one = (row["states"][s] for s in net.states(name))
        assert one == {k: row[k] for k in ("lower", "upper", "kind", "exact", "bracket")}
        a, b = one["bracket"]["lower"]
        c, d = one["bracket"]["upper"]
        assert zero == {"lower": 1.0 - one["upper"], "upper": 1.0 - one["lower"],
                        "kind": one["kind"], "exact": one["exact"],
                        "bracket": {"lower": [1.0 - d, 1.0 - c], "upper": [1.0 - b, 1.0 - a]}}
        assert post.states(name) == {s: post[name, s] for s in net.states(name)}
        assert post[name, 1] == post[name] and post[name, 0] == (zero["lower"], zero["upper"])


@pytest.mark.parametrize("call,kind,text", [
    (lambda n: n.infer(likelihood={"S": (0.2, 0.4)}), ValueError, "more than two states"),
    (lambda n: n.infer(method="loopy"), ValueError, "more than two states"),
    (lambda n: n.infer({"T": "bus"}), ValueError, 'has no state "bus"'),
    (lambda n: n.infer({"T": 3}), ValueError, "numbered 0 to 2"),
    (lambda n: n.infer({"T": True}), ValueError, "a bool"),
    (lambda n: n.infer({"T": 1.0}), ValueError, "names no state"),
    (lambda n: n.infer({"X": 0}), ValueError, 'unknown variable "X"'),
    (lambda n: n.infer(method="fast"), ValueError, "is not one of"),
    (lambda n: n.infer(budget=-1), ValueError, "below 0"),
])
def test_errors(call, kind, text):
    with pytest.raises(kind, match=re.escape(text)):
        call(ipb.load(SURVEY, epsilon=0.05))


def test_impossible_evidence():
    # a precise network whose row gives A = c probability 0
    text = """network n {}
variable A { type discrete [ 3 ] { a, b, c }; }
variable B { type discrete [ 2 ] { no, yes }; }
probability ( A ) { table 0.5, 0.5, 0.0; }
probability ( B | A ) { (a) 0.1, 0.9; (b) 0.2, 0.8; (c) 0.3, 0.7; }
"""
    with pytest.raises(ValueError) as info:
        ipb.loads(text).infer({"A": "c"})
    assert info.value.code == "impossible_evidence"


def test_ctrl_c_reaches_the_caller():
    net = ipb.load(ALARM, epsilon=0.05)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt) as caught:
        net.infer({"HRBP": "HIGH"}, query=["CO", "BP"], budget=0)  # only Ctrl-C ends it
    latency = time.monotonic() - start - 0.5
    timer.join()
    assert latency < 2.0, latency
    post = caught.value.posterior
    assert post.interrupted and post.to_dict()["interrupted"] and list(post) == ["CO", "BP"]
    for name in post:
        states = post.states(name)
        assert all(math.isnan(b.lower) or 0.0 <= b.lower <= b.upper <= 1.0
                   for b in states.values())
