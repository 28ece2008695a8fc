#!/usr/bin/env python3
"""Times korval.dask on local clusters of 1, 2, 4, ... worker processes against one local call
on every core, and writes the scaling section of docs/dask.md and docs/dask-scaling.png.

The work: N rows of n columns and M groupings of G groups each (defaults: 2e6 x 16, M = 50),
the rows made on the workers by a seeded generator in chunks of 32768 rows, reduced to each
grouping's sum of densities so that no table is gathered. The same graph with the korval step
left out gives Dask's and the generator's own cost per chunk, which is reported apart.

Usage: PYTHONPATH=python KORVAL_LIBRARY=build/KORVAL.so /usr/bin/python3 scripts/dask-scaling.py
       [--rows N] [--workers 1,2,4,8,15] [--repeat 3] [--no-write]
"""

import argparse
import os
import re
import statistics
import sys
import time

import numpy as np

BEGIN = "<!-- scaling: written by scripts/dask-scaling.py -->"
END = "<!-- end of scaling -->"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rows(da, N, n, chunk):
    return da.random.RandomState(7).normal(size=(N, n), chunks=(chunk, n))


def timed(f, repeat):
    """The least time of f(r) over r = 1..repeat (each r a graph of its own: no result kept)."""
    best = []
    for r in range(1, repeat + 1):
        t = time.perf_counter()
        f(r)
        best.append(time.perf_counter() - t)
    return min(best)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=float, default=2e6)
    ap.add_argument("--cols", type=int, default=16)
    ap.add_argument("--groupings", type=int, default=50)
    ap.add_argument("--chunk", type=int, default=32768)
    ap.add_argument("--workers", default="1,2,4,8,15")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-write", action="store_true")
    a = ap.parse_args()

    import dask
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    import korval
    import korval.dask as kd

    N, n, M = int(a.rows), a.cols, a.groupings
    cores = len(os.sched_getaffinity(0))
    labels = np.random.default_rng(3).integers(1, 5, size=(M, n))
    args = (1.3, 0.7, 0.3, labels)

    # One local call on every core, on the same rows.
    x = rows(da, N, n, a.chunk).compute(scheduler="threads")
    local = timed(lambda r: korval.like(x, *args).sum(axis=0), a.repeat)
    want = korval.like(x, *args).sum(axis=0)
    del x

    out = []
    for w in [int(v) for v in a.workers.split(",") if int(v) <= cores]:
        with LocalCluster(n_workers=w, threads_per_worker=1, processes=True,
                          dashboard_address=":0", silence_logs=40) as cluster, \
                Client(cluster) as client:
            # + 0.0 * r names a fresh graph for each run, leaving the rows' values.
            data = lambda r: rows(da, N, n, a.chunk) + 0.0 * r
            dens = lambda r: kd.like(data(r), *args, threads=1).sum(axis=0)
            client.compute(data(0).sum(axis=0)).result()  # workers warm, korval imported
            got = client.compute(dens(0)).result()
            t = timed(lambda r: client.compute(dens(r)).result(), a.repeat)
            t0 = timed(lambda r: client.compute(data(r).sum(axis=0)).result(), a.repeat)
            assert np.allclose(got, want, rtol=1e-12), "the sums differ from the local call's"
            chunks = len(data(0).chunks[0])
            out.append((w, t, t0, chunks))
            print(f"{w:3d} workers: {t:7.3f} s (without korval {t0:6.3f} s, {chunks} chunks)",
                  flush=True)

    one = out[0][1]
    lines = [BEGIN, "",
             f"{N:.3g} rows x {n} columns, M = {M} groupings, chunks of {a.chunk} rows, each "
             f"grouping's densities summed in the graph; the best of {a.repeat} runs; one local "
             f"call on all {cores} cores: {local:.2f} s.", "",
             "| workers | seconds | speed-up on 1 worker | local call / this | Dask and "
             "generator per chunk |",
             "|---|---|---|---|---|"]
    for w, t, t0, chunks in out:
        lines.append(f"| {w} | {t:.2f} | {one / t:.2f} | {local / t:.2f} | "
                     f"{1e3 * t0 * w / chunks:.0f} ms |")
    lines += ["", "![scaling](dask-scaling.png)", "", END]
    text = "\n".join(lines)
    print(text)
    if a.no_write:
        return

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(5, 3.5), dpi=120)
    ws = [o[0] for o in out]
    ax.plot(ws, [one / o[1] for o in out], "o-", label="korval.dask")
    ax.plot(ws, ws, ":", color="grey", label="linear")
    ax.axhline(one / local, color="C1", ls="--", label=f"one call, {cores} threads")
    ax.set_xlabel("worker processes")
    ax.set_ylabel("speed-up on one worker")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(ROOT, "docs", "dask-scaling.png"))

    doc = os.path.join(ROOT, "docs", "dask.md")
    body = open(doc).read()
    if BEGIN in body:
        body = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda m: text, body, flags=re.S)
    else:
        body = body.rstrip("\n") + "\n\n## Scaling\n\n" + text + "\n"
    open(doc, "w").write(body)


if __name__ == "__main__":
    sys.exit(main())
