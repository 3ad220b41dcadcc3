"""ipbounds.dask on a distributed LocalCluster of two worker processes, against infer_many and
classify in this process."""
import json

import numpy as np
import pandas as pd
import pytest

import ipbounds as ipb

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
ipd = pytest.importorskip("ipbounds.dask")

NET = json.dumps({"variables": [
    {"name": "C", "states": ["b", "m"], "p": [[0.3, 0.5]]},
    {"name": "A", "parents": ["C"], "p": [[0.1, 0.2], [0.7, 0.9]]},
    {"name": "B", "parents": ["C"], "p": [[0.2, 0.3], [0.6, 0.7]]},
    {"name": "E", "parents": ["A", "B"], "p": [0.0, [0.3, 0.4], [0.5, 0.6], 1.0]},
]})


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None, death_timeout=60)
    c = distributed.Client(cluster, timeout=60)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def test_frames_match_this_process(client):
    net = ipb.loads(NET)
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({v: np.where(rng.random(500) < 0.5, None,
                                      rng.integers(0, 2, 500).astype(str)).astype(object)
                          for v in net.variables})
    ddf = dd.from_pandas(frame, npartitions=4)
    got = ipd.infer_frame(net, ddf, query=["C", "E"]).compute(timeout=120)
    want = net.infer_many(frame, query=["C", "E"])
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want)
    assert (got.kind == "impossible").any()
    got = ipd.classify_frame(net, ddf, "C").compute(timeout=120)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), net.classify(frame, "C").table)
    # Both workers hold the network.
    assert len(client.has_what()) == 2
