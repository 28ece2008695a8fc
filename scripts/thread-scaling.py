"""Every routine on one thread and on eight, called from C threads (bench/thread_scaling.c) and
from Python (the korval package, default arguments), pinned with taskset: one core for one
thread, eight cores for eight. Each figure is the best of several runs, the hosts and routines
interleaved; every thread count must give the bits of one thread.

    /usr/bin/python3 scripts/thread-scaling.py WORKDIR HARNESS [ROUNDS]

writes the workload to WORKDIR, prints a Markdown table. Run by scripts/run-thread-scaling.sh
(which builds the library and the harness; PYTHONPATH and KORVAL_LIBRARY set for the package).
"""

import os
import subprocess
import sys

import numpy as np

ROUTINES = ["like", "loglike", "product", "fit"]
# the cores of one-thread and eight-thread runs
ONE = os.environ.get("KORVAL_SCALING_ONE", "4")
EIGHT = os.environ.get("KORVAL_SCALING_EIGHT", "4-11")

# Calls of 0.1 s and more on one thread. loglike and product: N rows (of n and d columns), like
# the first N_LIKE of them; M groupings, distinct row variances; K matrices; fit: NF rows of
# NF_COLS columns, MF random groupings (labels 1..4) and an intercept.
N, N_LIKE, n, M, d, K = 500000, 200000, 16, 50, 16, 50
NF, NF_COLS, MF = 2000, 16, 16000


def workload(work):
    rng = np.random.default_rng(20261225)
    x = rng.uniform(-0.9, 0.9, size=(N, n))
    s = rng.uniform(0.2, 2.0, size=N)
    G = rng.integers(1, n // 4 + 2, size=M).astype(np.int32)
    labels = np.stack([rng.integers(1, g + 1, size=n) for g in G]).astype(np.int32)
    xp = rng.uniform(-1, 1, size=(N, d))
    mats = rng.uniform(-1, 1, size=(K, d, d))
    truth = 1 + np.arange(NF_COLS) * 4 // NF_COLS
    xf = (10 + rng.normal(size=(NF, 1)) + rng.normal(size=(NF, 4))[:, truth - 1]
          + rng.normal(size=(NF, NF_COLS)))
    labf = rng.integers(1, 5, size=(MF, NF_COLS)).astype(np.int32)
    labf[0] = truth
    ngf = np.full(MF, 4, dtype=np.int32)
    arrays = {
        "sizes.i32": np.array([N, n, M, d, K, NF, NF_COLS, 1, MF, N_LIKE], dtype=np.int32),
        "x.f64": x, "s.f64": s, "A.f64": np.array([0.7]), "B.f64": np.array([0.3]),
        "labels.i32": labels, "ngroups.i32": G, "xp.f64": xp,
        # matrix k column-major: the stack of transposes in C order
        "mats.f64": np.ascontiguousarray(mats.transpose(0, 2, 1)),
        "xf.f64": xf, "design.f64": np.ones(NF_COLS), "labf.i32": labf, "ngf.i32": ngf,
    }
    for name, a in arrays.items():
        a = np.asarray(a)
        (a.T if a.ndim == 2 else a).tofile(os.path.join(work, name))  # 2-D column-major


# One Python process per run: loads the workload, calls the routine reps times, prints the
# best time and a hash of the result's bits.
PY = r"""
import hashlib, os, sys, time, numpy as np, korval
work, routine, t, reps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sz = np.fromfile(os.path.join(work, "sizes.i32"), dtype=np.int32)
N, n, M, d, K, NF, nf, p, MF, NL = (int(v) for v in sz)
def get(name, dtype, shape):
    return np.fromfile(os.path.join(work, name), dtype=dtype).reshape(shape[::-1]).T.copy()
if routine in ("like", "loglike"):
    x = get("x.f64", np.float64, (N, n)); s = np.fromfile(os.path.join(work, "s.f64"))
    lab = get("labels.i32", np.int32, (M, n)); G = np.fromfile(os.path.join(work, "ngroups.i32"), dtype=np.int32)
    if routine == "like":
        x, s = x[:NL].copy(), s[:NL].copy()
    call = lambda: korval.like(x, s, 0.7, 0.3, lab, G, log=routine == "loglike", threads=t)
elif routine == "product":
    x = get("xp.f64", np.float64, (N, d))
    mats = np.fromfile(os.path.join(work, "mats.f64")).reshape(K, d, d).transpose(0, 2, 1).copy()
    call = lambda: korval.product(x, mats, threads=t)
else:
    x = get("xf.f64", np.float64, (NF, nf)); lab = get("labf.i32", np.int32, (MF, nf))
    call = lambda: korval.fit(x, lab, threads=t, ngroups=4).loglik
best = float("inf")
for _ in range(reps):
    a = time.perf_counter(); r = call(); b = time.perf_counter()
    best = min(best, b - a)
print("%.4f %s" % (best, hashlib.sha1(np.asfortranarray(r).tobytes()).hexdigest()[:16]))
"""


def run(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
    return float(out[0]), out[1]


def main():
    work, harness = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    workload(work)
    best, bits = {}, {}
    for _ in range(rounds):
        for routine in ROUTINES:
            for host in ("C", "Python"):
                for t, cores in ((1, ONE), (8, EIGHT)):
                    if host == "C":
                        cmd = [harness, work, routine, str(t), "3"]
                    else:
                        cmd = [sys.executable, "-c", PY, work, routine, str(t), "3"]
                    sec, h = run(["taskset", "-c", cores] + cmd)
                    key = (routine, host, t)
                    best[key] = min(best.get(key, float("inf")), sec)
                    bits.setdefault((routine, host), set()).add(h)
    for (routine, host), hashes in bits.items():
        if len(hashes) != 1:
            sys.exit(f"{routine} from {host}: the thread counts give different bits")
    print("| routine | host | 1 thread (s) | 8 threads (s) | speed-up | over the bare library, 1 thread |")
    print("|---|---|---|---|---|---|")
    for routine in ROUTINES:
        for host in ("C", "Python"):
            one, eight = best[(routine, host, 1)], best[(routine, host, 8)]
            over = ("–" if host == "C" else
                    "%+.0f%%" % (100 * (one / best[(routine, "C", 1)] - 1)))
            print(f"| `{routine}` | {host} | {one:.3f} | {eight:.3f} | {one / eight:.2f}× | {over} |")


if __name__ == "__main__":
    main()
