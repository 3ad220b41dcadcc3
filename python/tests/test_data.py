"""Learning, many records and classification from Python, against independent definitions:
counts by pandas groupby, one Network.infer per record, figures worked out from the answers, and
the program's output on the same files."""
import json
import math
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

import ipbounds as ipb

# C -> A, (C, A) -> B, D a root; then a loop through E for the loopy path.
STRUCTURE = json.dumps({"name": "toy", "variables": [
    {"name": "C", "states": ["no", "yes"], "p": [0.5]},
    {"name": "A", "parents": ["C"], "p": [0.5, 0.5]},
    {"name": "B", "states": ["lo", "hi"], "parents": ["C", "A"], "p": [0.5, 0.5, 0.5, 0.5]},
    {"name": "D", "p": [0.5]},
]})
LOOP = json.dumps({"variables": [
    {"name": "C", "p": [[0.3, 0.5]]},
    {"name": "A", "parents": ["C"], "p": [[0.1, 0.2], [0.7, 0.9]]},
    {"name": "B", "parents": ["C"], "p": [[0.2, 0.3], [0.6, 0.7]]},
    {"name": "E", "parents": ["A", "B"], "p": [0.0, [0.3, 0.4], [0.5, 0.6], 1.0]},
]})


def random_frame(net, rows, gap, seed):
    rng = np.random.default_rng(seed)
    cols = {}
    for v in net.variables:
        states = np.array(net.states(v), dtype=object)
        cells = states[rng.integers(0, 2, rows)]
        cells[rng.random(rows) < gap] = None
        cols[v] = cells
    return pd.DataFrame(cols)


def test_learn_matches_groupby_counts_with_missing_cells(tmp_path):
    structure = ipb.loads(STRUCTURE)
    frame = random_frame(structure, 300, 0.25, 1)
    path = tmp_path / "d.csv"
    frame.to_csv(path, index=False)
    for s, data in [(2.0, frame), (0.5, str(path)), (4.0, frame.to_dict("list"))]:
        net = ipb.learn(structure, data, s=s)
        assert net.variables == structure.variables and net.name == "toy"
        for v in net.variables:
            parents = net.parents(v)
            family = frame.dropna(subset=[v] + parents)
            s1 = net.states(v)[1]
            for config in range(2 ** len(parents)):
                rows = family
                for j, p in enumerate(parents):
                    bit = (config >> (len(parents) - 1 - j)) & 1
                    rows = rows[rows[p] == structure.states(p)[bit]]
                n1 = int((rows[v] == s1).sum())
                total = len(rows)
                lo, up = (0.0, 1.0) if total == 0 else (n1 / (total + s), (n1 + s) / (total + s))
                assert net.lower(v)[config] == pytest.approx(lo, abs=1e-15), (v, config)
                assert net.upper(v)[config] == pytest.approx(up, abs=1e-15), (v, config)


def test_learn_and_records_errors_name_record_and_column():
    structure = ipb.loads(STRUCTURE)
    frame = random_frame(structure, 5, 0.0, 2)
    with pytest.raises(ValueError, match="no column for the variable 'D'"):
        ipb.learn(structure, frame.drop(columns=["D"]))
    bad = frame.copy()
    bad.loc[3, "B"] = "medium"
    with pytest.raises(ValueError, match=r"record 4, column 'B': 'medium' is no state of 'B'"):
        ipb.learn(structure, bad)
    with pytest.raises(ValueError, match="column 'X' names no variable"):
        structure.infer_many(frame.assign(X=1))
    # Numbers 0 / 1 (also as floats beside NaN) are state numbers.
    numbers = pd.DataFrame({"A": [0, 1, pd.NA], "B": [1.0, float("nan"), 0.0]})
    rows = structure.infer_many(numbers, query="A")
    assert list(rows.record) == [1, 2, 3]
    assert list(rows.lower[:2]) == [0.0, 1.0] and 0 < rows.lower[2] < 1


@pytest.mark.parametrize("model", [STRUCTURE, LOOP])
def test_infer_many_matches_one_infer_per_record(model):
    net = ipb.loads(model)
    frame = random_frame(net, 200, 0.4, 3)
    for threads in (1, 3):
        rows = net.infer_many(frame, threads=threads, method="auto")
        assert list(rows.columns) == ["record", "variable", "state", "lower", "upper", "kind"]
        assert len(rows) == len(frame) * len(net)
        impossible = 0
        for r, record in enumerate(frame.to_dict("records")):
            evidence = {k: v for k, v in record.items() if v is not None}
            got = rows[rows.record == r + 1]
            try:
                post = net.infer(evidence)
            except ValueError:
                impossible += 1
                assert (got.kind == "impossible").all() and got.lower.isna().all()
                continue
            assert list(got.variable) == net.variables
            for _, row in got.iterrows():
                detail = post.detail(row.variable)
                assert row.state == detail.state
                assert (row.lower, row.upper) == (detail.lower, detail.upper)
                assert row.kind == ("exact" if detail.exact else
                                    "estimate" if detail.method == "loopy" else "bracket")
        if model == LOOP:
            assert impossible > 0  # E's deterministic rows make some records impossible


def test_classify_figures_from_the_answers_and_the_program(tmp_path):
    structure = ipb.loads(json.dumps({"variables": [{"name": "C", "p": [0.5]}] + [
        {"name": f"f{i}", "parents": ["C"], "p": [0.5, 0.5]} for i in range(5)]}))
    rng = np.random.default_rng(4)
    cls = rng.integers(0, 2, 400)
    frame = pd.DataFrame({"C": cls})
    for i in range(5):
        frame[f"f{i}"] = np.where(rng.random(400) < 0.7, cls, 1 - cls)
    net = ipb.learn(structure, frame.iloc[:200])
    test = frame.iloc[200:].reset_index(drop=True).astype(object)
    test.loc[::7, "C"] = None  # no truth there
    result = net.classify(test, "C")
    table, figures = result.table, result.figures
    truth = test.C.map({0: "0", 1: "1"})
    known = truth.notna()
    sizes = table.classes.str.count(r"\|") + 1
    holds = np.array([t in c.split("|") if isinstance(t, str) else False
                      for t, c in zip(truth, table.classes)])
    x = np.where(holds, 1.0 / sizes, 0.0)[known]
    single = (sizes == 1)
    assert figures["records"] == len(test)
    assert figures["determinacy"] == pytest.approx(single.mean())
    assert figures["single_accuracy"] == pytest.approx(holds[known & single].mean())
    assert figures["set_accuracy"] == pytest.approx(holds[known & ~single].mean())
    assert figures["discounted_accuracy"] == pytest.approx(x.mean())
    assert figures["u65"] == pytest.approx((1.6 * x - 0.6 * x * x).mean())
    assert figures["u80"] == pytest.approx((2.2 * x - 1.2 * x * x).mean())
    assert figures["precise_accuracy"] == pytest.approx((table.precise == truth)[known].mean())
    # The class column is never evidence: the answers do not change without it.
    again = net.classify(test.drop(columns=["C"]), "C")
    assert again.table.equals(table) and again.figures["single_accuracy"] is None
    # The program gives the same figures and answers on the same files.
    program = os.environ.get("IPB_NET_PROGRAM")
    if not program:
        pytest.skip("IPB_NET_PROGRAM is not set")
    model, data, out = tmp_path / "net.json", tmp_path / "test.csv", tmp_path / "out.csv"
    net.to_json(str(model))
    test.to_csv(data, index=False)
    done = subprocess.run([program, "classify", str(model), "--class", "C", str(data), "--json",
                           "--out", str(out)], capture_output=True, text=True, check=True)
    printed = json.loads(done.stdout)
    assert list(printed) == ["records", "determinacy", "single_accuracy", "set_accuracy",
                             "discounted_accuracy", "u65", "u80", "precise_accuracy"]
    assert printed == {k: figures[k] for k in printed}
    written = pd.read_csv(out, dtype=str)
    assert list(written.classes) == list(table.classes)


def test_evaluate_folds_come_from_the_seed():
    structure = ipb.loads(STRUCTURE)
    frame = random_frame(structure, 150, 0.1, 5)
    a, per_a = ipb.evaluate(structure, frame, "C", folds=5, s=(1, 4), seed=7, records=True)
    b, per_b = ipb.evaluate(structure, frame, "C", folds=5, s=(1, 4), seed=7, records=True)
    _, per_c = ipb.evaluate(structure, frame, "C", folds=5, s=(1, 4), seed=8, records=True)
    assert a.equals(b) and per_a.equals(per_b)
    assert not per_a.fold.equals(per_c.fold)
    assert list(a.s) == [1.0, 4.0]
    assert sorted(per_a[per_a.s == 1].fold.value_counts()) == [30] * 5
    one = ipb.evaluate(structure, frame, "C", folds=5, s=4, seed=7)
    assert one.iloc[0].equals(a.iloc[1])
    with pytest.raises(ValueError, match="folds = 1"):
        ipb.evaluate(structure, frame, "C", folds=1)
