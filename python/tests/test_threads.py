"""Rows split into blocks on worker threads: the bits of one library call over all the rows,
every core by default, scratch obtained before the call, and Ctrl-C that stops a long call at
once with nothing returned while the interpreter goes on."""

import ctypes
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import korval, random_like_args, same_bits
from korval import _api, _blocks


@pytest.fixture
def small_blocks(monkeypatch, rng):
    """Every call split into blocks of random sizes (multiples of the routine's alignment)."""
    monkeypatch.setattr(_blocks, "BLOCK_SECONDS", 1e-12)
    monkeypatch.setattr(_api, "INLINE_WORK", -1.0)
    monkeypatch.setattr(korval._fit, "INLINE_WORK", -1.0)
    sizes = np.random.default_rng(rng.integers(2**32))
    rows = [1, 2, 3, 5, 8, 13, 64, 67, 130, 200]  # within, across and past vector widths
    monkeypatch.setattr(_blocks, "next_size", lambda size, took, done, align, *rest: max(
        align, int(sizes.choice(rows)) // align * align))


def child_env():
    env = dict(os.environ)
    pkg = str(Path(korval.__file__).resolve().parents[1])
    env["PYTHONPATH"] = pkg + os.pathsep + env.get("PYTHONPATH", "")
    env["KORVAL_LIBRARY"] = korval.library_path()
    return env


@pytest.mark.parametrize("N,n,threads", [(1000, 6, 1), (1000, 6, 2), (1000, 6, 3), (1000, 6, 7),
                                         (1000, 6, 16), (131, 6, 2), (131, 6, 3), (200, 6, 4),
                                         (200, 6, None), (300, 12, 3), (300, 16, 3),
                                         (150, 40, 4), (40, 120, 4)])
def test_threads_give_the_bits_of_one_call(raw, rng, small_blocks, N, n, threads):
    M = 4
    x, s, A, B, labels, G = random_like_args(rng, N, n, M)
    x[rng.random(x.shape) < 0.01] = np.inf
    x[rng.random(x.shape) < 0.01] = np.nan
    s[::7] = s[0]  # runs of equal variances, which like computes together within a call
    x = np.ascontiguousarray(x)  # row-major input: each block is a fresh column-major copy
    assert same_bits(korval.like(x, s, A, B, labels, G, threads=threads),
                     raw.like(x, s, A, B, labels, G))
    if raw.has_loglike:  # blocks of any length, so every remainder of a vectorised loop
        assert same_bits(korval.like(x, s, A, B, labels, G, log=True, threads=threads),
                         raw.like(x, s, A, B, labels, G, name="loglike"))
    mats = rng.normal(size=(3, n, n))
    assert same_bits(korval.product(x, mats, threads=threads), raw.product(x, mats))


def test_threads_run_at_once_and_default_to_every_core(raw, rng, small_blocks, monkeypatch):
    # Each block is its own call from a worker thread, as many at once as asked for, and by
    # default as many as the cores the process may run on.
    from korval import _library

    lib = _library.load()
    original = lib.like
    for cores, threads in ((3, None), (5, 4)):
        monkeypatch.setattr(os, "sched_getaffinity", lambda pid, c=cores: set(range(c)))
        want = threads or cores
        calls = []
        barrier = threading.Barrier(want, timeout=10)

        def like(*args):
            calls.append(threading.get_ident())
            if len(calls) <= want:
                barrier.wait()  # passes only when `want` blocks are in flight together
            original(*args)

        monkeypatch.setattr(lib, "like", like)
        x, s, A, B, labels, G = random_like_args(rng, 400, 3, 2)
        got = korval.like(x, s, A, B, labels, G, threads=threads)
        assert len(set(calls)) == want and threading.get_ident() not in calls
        assert same_bits(got, raw.like(x, s, A, B, labels, G))


def test_a_failing_block_fails_the_call(rng, small_blocks, monkeypatch):
    from korval import _library

    lib = _library.load()
    calls = []

    def product(*args):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("block 3")

    monkeypatch.setattr(lib, "product", product)
    with pytest.raises(RuntimeError, match="block 3"):
        korval.product(rng.normal(size=(300, 2)), np.ones((1, 2, 2)), threads=2)


MEMORY_CHILD = r"""
import resource, numpy as np, korval
korval.like([[0.0]], 1.0, 0.0, 0.0, [[0]])  # the library loaded
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (vm + 2**30, resource.RLIM_INFINITY))
n = 40000
x = np.zeros((2, n))
lab = np.ones((1, n), dtype=np.int32)
try:
    korval.like(x, 1.0, 0.5, 0.5, lab)
except MemoryError as e:
    print("MemoryError:", e)
print("log", korval.like(x, 1.0, 0.5, 0.5, lab, log=True, threads=1).shape)
"""


def test_scratch_that_cannot_be_had_is_a_memory_error():
    # n = 40000 needs 8*(3n^2 + n) bytes (36 GiB) for one call of like; the child may have 1 GiB
    # more than it holds. Without the check the call would return NaN as if it had succeeded.
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD], env=child_env(),
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # 8*(3n^2 + n) + 12*N bytes, in the allocator's 64-byte units
    assert re.match(r"MemoryError: like needs 384003200\d\d bytes \(35.8 GiB\) of scratch for "
                    r"n = 40000 columns and N = 2 rows .*log=True", lines[0]), lines
    assert lines[1] == "log (2, 1)"


def test_scratch_for_fewer_threads_runs_on_fewer(raw, rng, small_blocks, monkeypatch):
    # Where the scratch of one call per thread cannot be had but that of one call can, the call
    # runs on fewer threads rather than failing.
    one = _api._like_scratch(5, 0) + 12 * 200
    monkeypatch.setattr(_blocks, "obtain", lambda nbytes: nbytes <= one)
    used = set()
    original = _api._library.load().like

    def like(*args):
        used.add(threading.get_ident())
        original(*args)

    monkeypatch.setattr(_api._library.load(), "like", like)
    x, s, A, B, labels, G = random_like_args(rng, 200, 5, 2)
    assert same_bits(korval.like(x, s, A, B, labels, G, threads=8),
                     raw.like(x, s, A, B, labels, G))
    assert len(used) == 1
    monkeypatch.setattr(_blocks, "obtain", lambda nbytes: False)
    with pytest.raises(MemoryError, match=r"like needs \d+ bytes .* for n = 5 columns"):
        korval.like(x, s, A, B, labels, G)


INTERRUPT_CHILD = r"""
import signal, sys, threading, time
import numpy as np, korval
signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT came in ignored
rng = np.random.default_rng(1)
if sys.argv[1] == "like":
    labels = rng.integers(0, 5, size=(50, 16))
    def call(N):  # distinct variances: no two rows share work
        x, s = rng.normal(size=(N, 16)), rng.uniform(0.5, 2.0, size=N)
        return lambda: korval.like(x, s, 0.7, 0.3, labels, threads=2)
else:
    mats = rng.normal(size=(50, 64, 64))
    def call(N):
        x = rng.normal(size=(N, 64))
        return lambda: korval.product(x, mats, threads=2)
# Rows for about three seconds a call, from a timed call of 20000, and calls repeated until the
# interrupt comes, so that it finds one running on any machine.
go = call(20_000)
start = time.monotonic()
go()
N = int(min(1_000_000, max(20_000, 20_000 * 3.0 / (time.monotonic() - start))))
go = call(N)
result = None
print("start", flush=True)
try:
    while True:
        result = None
        result = go()
except KeyboardInterrupt:
    print("interrupted", result is None, flush=True)
# The interpreter goes on; the workers take no further block and end.
workers = lambda: sum(t.name == "korval-worker" for t in threading.enumerate())
deadline = time.monotonic() + 5
while workers() and time.monotonic() < deadline:
    time.sleep(0.01)
print("workers", workers(), flush=True)
print("again", korval.like([[0.0]], 1.0, 0.0, 0.0, [[0]]).tolist(), flush=True)
"""


@pytest.mark.parametrize("routine", ["like", "product"])
def test_ctrl_c_stops_a_long_call_at_once(routine):
    # Calls of seconds each on two threads; SIGINT half a second in must raise KeyboardInterrupt
    # within half a second, with no result, and leave a working interpreter.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_CHILD, routine], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "start\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        delay = time.monotonic() - sent
        rest, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert line == "interrupted True\n", (line, err)
    assert delay < 0.5, f"KeyboardInterrupt came {delay:.3f} s after SIGINT"
    assert rest == "workers 0\nagain [[0.39894228062936166]]\n", err
    assert child.returncode == 0, err


# A call of each path made long by time: its size comes from a timed first call (about a second
# on two threads), and it is repeated until interrupted. loglike's careful path (a variance
# beyond 2**+-400, or a groupvar that dwarfs it) is a hundred times slower a row than its fast
# path, so blocks sized by a model of the fast path ran for seconds there.
PATHS_CHILD = r"""
import signal, sys, threading, time
import numpy as np, korval
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(1)
path = sys.argv[1]

def make(size):
    if path.startswith("loglike"):
        x = rng.normal(size=(size, 300))
        labels = rng.integers(1, 6, size=(30, 300))
        s, A = (1e-300, 0.5) if path == "loglike-tiny-rowvar" else (1.0, 1e13)
        if path == "loglike-tiny-rowvar":
            x *= 1e-150
        return lambda: korval.like(x, s, A, 0.3, labels, log=True, threads=2)
    if path == "like":
        x = rng.normal(size=(size, 16))
        s = rng.uniform(0.5, 2.0, size=size)
        labels = rng.integers(0, 5, size=(50, 16))
        return lambda: korval.like(x, s, 0.7, 0.3, labels, threads=2)
    if path == "product":
        x = rng.normal(size=(size, 64))
        mats = rng.normal(size=(50, 64, 64))
        return lambda: korval.product(x, mats, threads=2)
    x = rng.normal(size=(400, 12))
    x[rng.random(x.shape) < 0.1] = np.nan
    labels = rng.integers(1, 4, size=(size, 12))
    return lambda: korval.fit(x, labels, threads=2)

size = 128
go = make(size)
t0 = time.monotonic()
go()
size = max(size, int(size * 2.0 / max(time.monotonic() - t0, 1e-3)))
go = make(size)
workers = lambda: sum(t.name == "korval-worker" for t in threading.enumerate())
print("start", flush=True)
try:
    while True:
        go()
except KeyboardInterrupt:
    raised = time.monotonic()
while workers():
    time.sleep(0.001)
print(f"{raised!r} {time.monotonic()!r}", flush=True)
"""


@pytest.mark.parametrize("path", ["loglike-tiny-rowvar", "loglike-huge-groupvar", "like",
                                  "product", "fit"])
def test_ctrl_c_stops_every_path_and_its_workers(path):
    # SIGINT must raise KeyboardInterrupt, and every worker must have ended, within half a
    # second, whatever path the library takes. Both times are CLOCK_MONOTONIC, shared with the
    # child.
    child = subprocess.Popen([sys.executable, "-c", PATHS_CHILD, path], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    raised, stopped = (float(v) - sent for v in out.split())
    assert raised < 0.5, f"KeyboardInterrupt came {raised:.3f} s after SIGINT"
    assert stopped < 0.5, f"the last worker ended {stopped:.3f} s after SIGINT"


def fill_nan(args, M):
    """What like writes when it cannot have its scratch: NaN in every element of its call."""
    rows = ctypes.cast(args[1], ctypes.POINTER(ctypes.c_int32))[0]
    out = ctypes.cast(args[8], ctypes.POINTER(ctypes.c_double))
    for i in range(rows * M):
        out[i] = float("nan")


@pytest.mark.parametrize("fails,threads", [(1, 4), (3, 4), (1, 1), (10**6, 4)])
def test_a_block_short_of_scratch_is_done_again(raw, rng, small_blocks, monkeypatch, fails,
                                               threads):
    # A library call that cannot get its scratch writes NaN everywhere, and the memory is short
    # while the first `fails` calls run. Such a call's worker retires and another does its
    # block again; the last worker hands the rest to the calling thread. The result has the
    # bits of one call; where even the calling thread's call fails it is a MemoryError.
    from korval import _library

    lib = _library.load()
    original = lib.like
    calls = []

    def like(*args):
        calls.append(1)
        (fill_nan if len(calls) <= fails else lambda *a: original(*args))(args, 2)

    monkeypatch.setattr(lib, "like", like)
    monkeypatch.setattr(_blocks, "concurrent", lambda workers, need, refuse: workers)
    monkeypatch.setattr(_blocks, "obtain", lambda nbytes: len(calls) > fails)
    x, s, A, B, labels, G = random_like_args(rng, 300, 5, 2)
    if fails <= threads:
        assert same_bits(korval.like(x, s, A, B, labels, G, threads=threads),
                         raw.like(x, s, A, B, labels, G))
    else:
        with pytest.raises(MemoryError, match=r"like needs \d+ bytes .* for n = 5 columns and "
                                              r"N = 300 rows .*not enough memory"):
            korval.like(x, s, A, B, labels, G, threads=threads)


# (seconds a block of r items takes, align, the most seconds any block may take, the fewest
# items the blocks must reach)
COSTS = [
    (lambda r: 2e-6 * r, 1, 2 * _blocks.BLOCK_SECONDS, 5000),  # the fast path
    (lambda r: 3e-5 + 2e-6 * r, 1, 2 * _blocks.BLOCK_SECONDS, 5000),  # the call's overhead
    (lambda r: 1.25e-3 * r, 64, 0.17, 64),  # loglike's careful path, 64-row units
    (lambda r: 0.08 + 0.0005 * r, 1, 0.2, 64),  # like at n = 3000: a large fixed cost
    (lambda r: 0.08 * r, 1, 0.17, 1),  # long rows: at most about two at a time
    (lambda r: 0.6 * r, 1, 0.6, 1),  # a unit beyond any aim: one unit at a time
]


@pytest.mark.parametrize("cost,align,longest,reach", COSTS, ids=range(len(COSTS)))
def test_blocks_are_sized_by_their_measured_time(cost, align, longest, reach):
    # Whatever a call's cost, its blocks stay short enough for Ctrl-C and grow where they can.
    size, last, unit, sizes = align, None, None, []
    for _ in range(40):
        took = cost(size)
        assert took <= longest, (size, took)
        unit = took if unit is None else unit
        size, last = _blocks.next_size(size, took, size, align, last, unit), (size, took)
        assert size % align == 0
        sizes.append(size)
    assert max(sizes[-10:]) >= reach, sizes


def test_blocks_of_a_fast_routine_grow_in_few_steps():
    # Each block pays the host's own cost (and, on many threads, a turn at the GIL): a routine
    # of 2 us per item reaches 20 ms blocks within five blocks, none of them past the aim.
    size, last, unit, sizes = 1, None, None, []
    while len(sizes) < 5:
        took = 2e-6 * size
        assert took <= _blocks.BLOCK_SECONDS
        unit = took if unit is None else unit
        size, last = _blocks.next_size(size, took, size, 1, last, unit), (size, took)
        sizes.append(size)
    assert sizes[-1] >= 0.5 * _blocks.BLOCK_SECONDS / 2e-6, sizes


@pytest.mark.parametrize("starts", [0, 1, 2])
def test_workers_that_cannot_start_leave_the_call_to_the_others(raw, rng, small_blocks,
                                                                monkeypatch, starts):
    # "can't start new thread" (memory for a stack, a limit on threads): the call runs on the
    # workers that started, or in the calling thread when none did, with the same bits.
    original = threading.Thread.start
    started = []

    def start(self):
        if self.name == _blocks.WORKER_NAME:
            if len(started) >= starts:
                raise RuntimeError("can't start new thread")
            started.append(self)
        original(self)

    monkeypatch.setattr(threading.Thread, "start", start)
    x, s, A, B, labels, G = random_like_args(rng, 300, 5, 2)
    assert same_bits(korval.like(x, s, A, B, labels, G, threads=4),
                     raw.like(x, s, A, B, labels, G))
    assert len(started) == starts
