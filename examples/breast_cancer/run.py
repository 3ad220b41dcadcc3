#!/usr/bin/env python3
"""The breast-cancer session of docs/data.md: learn, cross-validate and time the credal
classifier on sklearn's copy of the Wisconsin diagnostic data (569 records, 30 measurements).

    python3 examples/breast_cancer/run.py PROGRAM [WORK_DIR] [--quick]

PROGRAM is the built ipbounds-net (build/release/cli/ipbounds-net) and the package must be
importable (PYTHONPATH=build/release/python). Each measurement is split at its median into
"low" (at or below) and "high"; the structure is naive (diagnosis -> every measurement). The
script writes the structure, the data and a sample of 10^6 records drawn from the learnt
network's centre into WORK_DIR (a temporary folder by default) and prints:
  1. evaluate with 10 folds and s = 1, 2, 4 (the program's table and its JSON);
  2. classify of the 10^6 records end to end (CSV in, answers out) on 1 thread and on all;
  3. infer_many against ipbounds.dask.infer_frame on a two-worker LocalCluster.
--quick draws 10^5 records instead (for a smoke run).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.datasets import load_breast_cancer

import ipbounds as ipb


def data_frame():
    raw = load_breast_cancer()
    names = [n.replace(" ", "_") for n in raw.feature_names]
    x = pd.DataFrame(raw.data, columns=names)
    frame = pd.DataFrame({"diagnosis": np.array(raw.target_names)[raw.target]})
    for n in names:
        frame[n] = np.where(x[n] > x[n].median(), "high", "low")
    return frame


def structure(frame):
    classes = sorted(frame.diagnosis.unique())  # benign, malignant
    vs = [{"name": "diagnosis", "states": classes, "p": [0.5]}]
    vs += [{"name": n, "states": ["low", "high"], "parents": ["diagnosis"], "p": [0.5, 0.5]}
           for n in frame.columns[1:]]
    return {"name": "breast_cancer_naive", "variables": vs}


def sample(net, n, seed):
    """n records drawn from the network at the centre of net's intervals (class first)."""
    rng = np.random.default_rng(seed)
    centre = lambda v: (net.lower(v) + net.upper(v)) / 2
    cls = rng.random(n) < centre("diagnosis")[0]
    out = {"diagnosis": np.where(cls, net.states("diagnosis")[1], net.states("diagnosis")[0])}
    for v in net.variables[1:]:
        p = centre(v)[cls.astype(int)]
        out[v] = np.where(rng.random(n) < p, "high", "low")
    return pd.DataFrame(out)


def timed(cmd):
    start = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True)
    took = time.perf_counter() - start
    if done.returncode:
        sys.exit(f"{' '.join(cmd)} failed: {done.stderr}")
    return took, done.stdout


def main():
    args = [a for a in sys.argv[1:] if a != "--quick"]
    quick = "--quick" in sys.argv
    if not args:
        sys.exit(__doc__)
    program = args[0]
    work = args[1] if len(args) > 1 else tempfile.mkdtemp(prefix="breast_cancer_")
    os.makedirs(work, exist_ok=True)
    frame = data_frame()
    paths = {k: os.path.join(work, k) for k in
             ("structure.json", "data.csv", "net.json", "big.csv", "answers.csv")}
    with open(paths["structure.json"], "w") as f:
        json.dump(structure(frame), f, indent=1)
    frame.to_csv(paths["data.csv"], index=False)
    print(f"{len(frame)} records, {frame.shape[1] - 1} measurements; "
          f"{(frame.diagnosis == 'malignant').sum()} malignant")

    print("\n1. ipbounds-net evaluate structure.json data.csv --class diagnosis --folds 10 "
          "--s 1,2,4")
    cmd = [program, "evaluate", paths["structure.json"], paths["data.csv"], "--class",
           "diagnosis", "--folds", "10", "--s", "1,2,4"]
    print(timed(cmd)[1], end="")
    print(timed(cmd + ["--json"])[1], end="")

    print("\n2. classify, end to end from CSV to the answers")
    cores = os.cpu_count() or 1
    n = 100_000 if quick else 1_000_000
    subprocess.run([program, "learn", paths["structure.json"], paths["data.csv"], "-o",
                    paths["net.json"]], check=True)
    net = ipb.load(paths["net.json"])
    big = sample(net, n, 1)
    big.to_csv(paths["big.csv"], index=False)
    size = os.path.getsize(paths["big.csv"])
    print(f"{n} records sampled from the centre network ({size / 1e6:.0f} MB of CSV)")
    for threads in (1, cores):
        best = min(timed([program, "classify", paths["net.json"], "--class", "diagnosis",
                          paths["big.csv"], "--out", paths["answers.csv"], "--json",
                          "--threads", str(threads)])[0] for _ in range(3))
        print(f"  --threads {threads:2d}: {best:.3f} s, {n / best / 1e6:.2f} million records/s")

    print("\n3. infer_many against ipbounds.dask.infer_frame, query diagnosis")
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    import ipbounds.dask as ipd

    m = 20_000 if quick else 200_000
    part = big.iloc[:m]
    start = time.perf_counter()
    here = net.infer_many(part, query="diagnosis", threads=2)
    t_many = time.perf_counter() - start
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        ddf = dd.from_pandas(part, npartitions=8).persist()
        ipd.infer_frame(net, ddf.partitions[:2], query="diagnosis").compute()  # warm the workers
        start = time.perf_counter()
        there = ipd.infer_frame(net, ddf, query="diagnosis").compute()
        t_frame = time.perf_counter() - start
    same = there.reset_index(drop=True).equals(here)
    print(f"  {m} records: infer_many (threads=2) {t_many:.2f} s, "
          f"{m / t_many / 1e3:.0f} thousand/s; infer_frame (2 workers x 1 thread) "
          f"{t_frame:.2f} s, {m / t_frame / 1e3:.0f} thousand/s; same rows: {same}")


if __name__ == "__main__":
    main()
