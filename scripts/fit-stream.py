#!/usr/bin/python3
"""fit over more rows than memory holds: rows generated block by block, never held together.

Each block of rows is drawn from the split-plot model (an intercept, a common effect B, an
effect A per group of 4 columns, residual s; a tenth of the rows miss one of three sets of
cells), turned into its sufficient statistics (korval.fit_stats) by one of a few worker
processes and dropped; the client adds the statistics two ways, in a chain (the order of the
stream) and in a binary tree (as korval.dask does), and fits both (korval.fit_from_stats).
Memory stays that of a few blocks whatever the rows. Reports the time, the peak memory, both
fits and their relative difference.

    PYTHONPATH=python KORVAL_LIBRARY=build/KORVAL.so /usr/bin/python3 scripts/fit-stream.py \\
        --rows 3e8 --cols 16 --workers 4
"""
import argparse
import multiprocessing as mp
import resource
import sys
import time

import numpy as np

S, A, B, MU = 1.0, 0.5, 0.8, 10.0


def block(args):
    import korval

    k, rows, n, seed = args
    rng = np.random.default_rng([seed, k])
    groups = n // 4
    x = (MU + rng.standard_normal((rows, n)) * np.sqrt(S)
         + rng.standard_normal((rows, 1)) * np.sqrt(B)
         + np.repeat(rng.standard_normal((rows, groups)) * np.sqrt(A), 4, axis=1))
    holes = rng.integers(0, 30, size=rows)
    for h in range(3):  # three patterns of missing cells, a thirtieth of the rows each
        x[np.ix_(holes == h, [h, n - 1 - h, (3 * h + 5) % n])] = np.nan
    return korval.fit_stats(x, row0=k * rows), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=float, default=3e8)
    ap.add_argument("--cols", type=int, default=16)
    ap.add_argument("--block", type=int, default=1 << 20)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--seed", type=int, default=20270103)
    a = ap.parse_args()
    import korval

    total_rows, n, size = int(a.rows), a.cols, a.block
    nblocks = -(-total_rows // size)
    jobs = [(k, min(size, total_rows - k * size), n, a.seed) for k in range(nblocks)]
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
    for name in ("loglik", "rowvar", "groupvar", "commonvar"):
        c, t = getattr(fits[0], name), getattr(fits[1], name)
        rel = np.max(np.abs(c - t) / np.maximum(np.abs(c), np.abs(fits[0].rowvar)))
        print(f"{name:>9}: chain {np.array2string(c, precision=10)}  tree vs chain {rel:.2e}")
    print(f"     beta: {fits[0].beta[:, 0]}  converged {fits[0].converged}")
    print(f"truth: s {S}, A {A}, B {B}, intercept {MU} (the first grouping)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
