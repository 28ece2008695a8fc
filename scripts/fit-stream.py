#!/usr/bin/python3
"""fit over more rows than memory holds: rows generated block by block, never held together.

Each block of rows is drawn from the split-plot model (an intercept, a common effect B, an
effect A per group of 4 columns, residual s; a tenth of the rows miss one of three sets of
cells), turned into its sufficient statistics (korval.fit_stats) by one of a few worker
processes and dropped; the client adds the statistics two ways, in a chain (the order of the
stream) and in a binary tree, and fits both (korval.fit_from_stats). With --dask the same
blocks are then a lazy Dask array, each chunk drawn from its index on a worker of a
distributed.LocalCluster of worker processes (a memory limit each), and korval.dask.fit fits
them: the rows are drawn and reduced to statistics in one task, so only statistics travel
(the bytes moved between workers are reported). Memory stays that of a few blocks whatever the
rows. Reports the times, the peak memory, the fits and their relative differences.

    PYTHONPATH=python KORVAL_LIBRARY=build/KORVAL.so /usr/bin/python3 scripts/fit-stream.py \\
        --rows 3e8 --cols 16 --workers 4 --dask
"""
import argparse
import multiprocessing as mp
import resource
import sys
import time

import numpy as np

S, A, B, MU = 1.0, 0.5, 0.8, 10.0


def draw(k, rows, n, seed):
    """Block k of the rows, (rows, n), from its index alone."""
    rng = np.random.default_rng([seed, k])
    groups = n // 4
    x = (MU + rng.standard_normal((rows, n)) * np.sqrt(S)
         + rng.standard_normal((rows, 1)) * np.sqrt(B)
         + np.repeat(rng.standard_normal((rows, groups)) * np.sqrt(A), 4, axis=1))
    holes = rng.integers(0, 30, size=rows)
    for h in range(3):  # three patterns of missing cells, a thirtieth of the rows each
        x[np.ix_(holes == h, [h, n - 1 - h, (3 * h + 5) % n])] = np.nan
    return x


def block(args):
    import korval

    k, rows, n, seed, size = args
    return (korval.fit_stats(draw(k, rows, n, seed), row0=k * size),
            resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


def peak_mib(dask_worker=None):
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def moved_bytes(dask_worker):
    return sum(t["total"] for t in dask_worker.transfer_incoming_log)


def with_dask(a, total_rows, n, size, labels):
    """korval.dask.fit of the same blocks, drawn on the workers of a LocalCluster."""
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    import korval.dask as kd

    sizes = tuple(min(size, total_rows - k * size) for k in range(-(-total_rows // size)))
    seed = a.seed

    def chunk(block_id=None):
        k = block_id[0]
        return draw(k, sizes[k], n, seed)

    x = da.map_blocks(chunk, chunks=(sizes, (n,)), dtype=np.float64,
                      meta=np.empty((0, 0), np.float64))
    with LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                      memory_limit=a.worker_memory, dashboard_address=":0",
                      silence_logs=40) as cluster, Client(cluster) as client:
        start = time.monotonic()
        fit = kd.fit(x, labels)
        took = time.monotonic() - start
        peaks = client.run(peak_mib)
        moved = sum(client.run(moved_bytes).values())
    print(f"dask: {a.workers} worker processes of at most {a.worker_memory}, {len(sizes)} "
          f"chunks of {size} rows, drawn and reduced on the workers: korval.dask.fit in "
          f"{took:.1f} s ({total_rows / took / 1e6:.2f} M rows/s); peak resident memory: a "
          f"worker {max(peaks.values()):.0f} MiB, client {peak_mib():.0f} MiB; bytes moved "
          f"between workers {moved} (a block of rows is {sizes[0] * n * 8})", flush=True)
    return fit


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=float, default=3e8)
    ap.add_argument("--cols", type=int, default=16)
    ap.add_argument("--block", type=int, default=1 << 20)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=20270103)
    ap.add_argument("--dask", action="store_true",
                    help="also fit the same blocks with korval.dask.fit on a LocalCluster")
    ap.add_argument("--worker-memory", default="2GiB",
                    help="memory limit of a Dask worker process (default 2GiB)")
    a = ap.parse_args()
    import korval

    total_rows, n, size = int(a.rows), a.cols, a.block
    nblocks = -(-total_rows // size)
    jobs = [(k, min(size, total_rows - k * size), n, a.seed, size) for k in range(nblocks)]
    start = time.monotonic()
    chain, tree = None, []  # tree: the partial sums of a binary counter, (level, set)
    worker_peak = 0
    with mp.get_context("forkserver").Pool(a.workers) as pool:
        for k, (s, rss) in enumerate(pool.imap(block, jobs)):
            worker_peak = max(worker_peak, rss)
            chain = s if chain is None else chain + s
            level = 0
            while tree and tree[-1][0] == level:
                s = korval.add_stats(tree.pop()[1], s)
                level += 1
            tree.append((level, s))
            if k % 50 == 0:
                print(f"block {k + 1}/{nblocks}: {time.monotonic() - start:.1f} s", flush=True)
    formed = time.monotonic() - start
    total = tree.pop()[1]
    while tree:
        total = korval.add_stats(tree.pop()[1], total)
    labels = np.vstack([np.repeat(np.arange(1, n // 4 + 1), 4),
                        np.tile(np.arange(1, 5), n // 4),
                        np.ones(n, dtype=int)])
    t0 = time.monotonic()
    fits = [korval.fit_from_stats(s, labels) for s in (chain, total)]
    fitted = time.monotonic() - t0
    client_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"rows {chain.rows:.6g} x {n}, blocks of {size}, {a.workers} workers: statistics in "
          f"{formed:.1f} s ({chain.rows / formed / 1e6:.2f} M rows/s), both fits in "
          f"{fitted:.3f} s; peak resident memory: client {client_peak:.0f} MiB, a worker "
          f"{worker_peak / 1024:.0f} MiB; patterns "
          f"{chain.patterns}, set of {chain.array.size} doubles")
    names = ["tree"]
    if a.dask:
        fits.append(with_dask(a, total_rows, n, size, labels))
        names.append("dask")
    for name in ("loglik", "rowvar", "groupvar", "commonvar", "beta"):
        c = getattr(fits[0], name)
        scale = np.maximum(np.abs(c), fits[0].rowvar if name != "beta" else np.abs(c))
        rel = [np.max(np.abs(getattr(f, name) - c) / scale) for f in fits[1:]]
        print(f"{name:>9}: chain {np.array2string(np.ravel(c), precision=10)}  " +
              "  ".join(f"{w} vs chain {r:.2e}" for w, r in zip(names, rel)))
    print(f"converged {fits[0].converged}")
    print(f"truth: s {S}, A {A}, B {B}, intercept {MU} (the first grouping)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
