"""Memory that cannot be had: the call runs on as many threads as the memory allows, with the
bits of one thread, and where not even one call's scratch can be had it raises MemoryError
giving the size, never a NaN result, a warning or another cause. Each case runs in a child
whose address space (RLIMIT_AS) is what it holds plus a little."""

import re
import subprocess
import sys

import pytest

from test_threads import child_env

CHILD = r"""
import resource, sys, warnings
import numpy as np, korval
from korval import _blocks
warnings.simplefilter("error")  # a RuntimeWarning (NaN cast to an integer) fails the case
routine, headroom, threads, probe = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(0)
if routine == "fit":  # 2000 patterns of about 90 cells: 0.13 GiB of statistics, 0.38 a call
    x = rng.normal(size=(2000, 100))
    x[rng.random(x.shape) < 0.1] = np.nan
    F = rng.normal(size=(100, 60))
    lab = rng.integers(1, 5, size=(4, 100))
    go = lambda k: korval.fit(x, lab, F, threads=k)
    want = go(1)
    want = np.column_stack([want.loglik, want.rowvar, want.beta])
    got = lambda r: np.column_stack([r.loglik, r.rowvar, r.beta])
else:  # like at n = 3000: 0.2 GiB of scratch a call
    x = rng.normal(size=(24, 3000))
    lab = rng.integers(1, 3, size=(2, 3000))
    go = lambda k: korval.like(x, 1.5, 0.5, 0.3, lab, threads=k)
    want = go(1)
    got = lambda r: r
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + int(headroom * 2**30), resource.RLIM_INFINITY))
if probe == "unprobed":  # as if memory went between the probe and the library's allocation
    _blocks.concurrent = lambda workers, need, refuse: workers
try:
    r = got(go(threads))
except MemoryError as e:
    print("MemoryError:", e)
else:
    print("same bits" if (r.view(np.uint64) == want.view(np.uint64)).all() else "other bits")
"""

FIT_SHORT = (r"MemoryError: fit needs about \d+ bytes \(0.\d+ GiB\) of scratch for one call "
             r"\(for the statistics of 2000 patterns of observed cells, \d+ cells in all, n = 100 "
             r"columns, p = 60\): not enough memory")
LIKE_SHORT = (r"MemoryError: like needs 2160\d{5} bytes \(0.201 GiB\) of scratch for n = 3000 "
              r"columns and N = 24 rows .*: not enough memory is left for one call")
CASES = [
    # (routine, GiB of headroom, threads, probed first, what the child prints)
    ("fit", 0.3, 8, "probed", FIT_SHORT),
    ("fit", 0.3, 8, "unprobed", FIT_SHORT),
    ("fit", 1.5, 8, "probed", "same bits"),
    ("fit", 1.5, 8, "unprobed", "same bits"),
    ("like", 0.1, 16, "probed", LIKE_SHORT),
    ("like", 0.1, 16, "unprobed", LIKE_SHORT),
    ("like", 0.25, 16, "probed", "same bits"),  # room for one call at a time
    ("like", 0.25, 16, "unprobed", "same bits"),
    ("like", 0.5, 2, "unprobed", "same bits"),
    ("like", 1.0, 16, "probed", "same bits"),
    ("like", 2.0, 16, "unprobed", "same bits"),
]


@pytest.mark.parametrize("routine,headroom,threads,probe,expect", CASES,
                         ids=[f"{c[0]}-{c[1]}GiB-{c[2]}-{c[3]}" for c in CASES])
def test_memory_that_cannot_be_had(routine, headroom, threads, probe, expect):
    out = subprocess.run([sys.executable, "-c", CHILD, routine, str(headroom), str(threads),
                          probe], env=child_env(), capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert re.match(expect, out.stdout), out.stdout
