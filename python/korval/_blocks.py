"""One runner for every routine: items (rows of like and product, groupings of fit) in blocks,
each block one library call, on worker threads.

Blocks are sized by measured time. Each worker starts with the smallest block (one unit of
`align` items) and sizes each next block from the times its last two took (next_size), at
most doubling. No model of a routine's cost is trusted, since the same routine can be a
hundred times slower on some inputs (loglike's careful path). So a block runs for about
BLOCK_SECONDS, or up to three units (at most MAX_BLOCK_SECONDS) where one unit is long, or
for one unit where a unit takes longer still.

A block is also at most half of an equal share per worker of the items left (so that the
workers end together, however short the call; but not below MIN_BLOCK_SECONDS at the worker's
last rate), and at most BLOCK_BYTES of output (and at least one unit): each worker writes its
blocks into one buffer that it keeps, small enough to stay in its core's cache, and copies each
block from there into the result. The library writes a block's table with the block's rows as
its leading dimension, so a block of several columns cannot be written into the result in
place; from the cache, the copy costs little beside the call, and no block's output is
allocated (and its pages faulted in) afresh.

The calling thread only waits, in POLL_SECONDS steps, so Ctrl-C (KeyboardInterrupt) reaches
it at once. No further block is then handed out; the workers end when their current block
does, and nothing is returned.

Memory: before any call the runner finds how many calls at once the memory allows (at most
`threads`) and raises MemoryError when not even one does. A call that fails for want of
memory during the run (raising Short) retires its worker and its block is done again by
another, so the call runs on as many threads as memory allows; the last worker's call decides
alone whether it is really out of memory.
"""

import mmap
import threading
import time

import numpy as np

BLOCK_SECONDS = 0.02  # the time aimed at for one block (one library call)
MAX_BLOCK_SECONDS = 0.2  # nor longer than this, where one call's fixed cost is large
MIN_BLOCK_SECONDS = 0.001  # the shortest block that the end of a call is split into
BLOCK_BYTES = 2**20  # nor more output than this, beyond one unit: a buffer that stays in cache
POLL_SECONDS = 0.05  # the calling thread's wait between checks for Ctrl-C
WORKER_NAME = "korval-worker"


class Short(Exception):
    """Raised by a block's call that may have lacked memory while other calls ran."""


def obtain(nbytes):
    """Whether nbytes can be had now: mapped and unmapped, not touched. Asked of the kernel
    directly, as malloc asks for a block this large, since a failed malloc would leave a new
    arena of address space behind."""
    try:
        probe = mmap.mmap(-1, max(1, int(nbytes)))
    except (OSError, OverflowError, ValueError):
        return False
    probe.close()
    return True


def gib(nbytes):
    return f"{nbytes} bytes ({nbytes / 2**30:.3g} GiB)"


def most_items(cols, align):
    """The most items of a block: BLOCK_BYTES of output, a multiple of align, at least align."""
    return max(align, BLOCK_BYTES // (8 * max(cols, 1)) // align * align)


class Buffer:
    """A worker's output buffer, reused from block to block and grown when a block needs it."""

    def __init__(self, cols):
        self.cols = cols
        self.flat = np.empty(0, dtype=np.float64)

    def block(self, items):
        """A column-major (items, cols) view of the buffer."""
        need = items * self.cols
        if self.flat.size < need:
            self.flat = np.empty(need, dtype=np.float64)
        return self.flat[:need].reshape((items, self.cols), order="F")


def least(items, took, align):
    """The items of a block of MIN_BLOCK_SECONDS at the rate of one of items items that took
    took seconds, a multiple of align (at least align)."""
    if took <= 0:
        return align
    return max(align, int(items * MIN_BLOCK_SECONDS / took) // align * align)


def next_size(size, took, items, align, last=None, unit=None):
    """The items of a worker's next block, a multiple of align and at most twice size (eight
    times while the blocks are short), after
    a block of items items took took seconds; last is the (items, seconds) of the block
    before it and unit the seconds of the worker's first block (one unit).

    A block's time is extrapolated from the last two (a call's cost need not be proportional
    to its items: like's fixed cost, one precision matrix per call, can exceed BLOCK_SECONDS
    at large n), aimed at BLOCK_SECONDS, or at up to three units, at most MAX_BLOCK_SECONDS,
    where a unit is long. After the first block, which gives no slope, the size doubles (or
    grows eightfold).
    """
    unit = took if unit is None else unit
    target = max(BLOCK_SECONDS, min(3 * unit, MAX_BLOCK_SECONDS))
    # Eight times the items while eight times this block's time (fixed cost included, so an
    # overestimate) stays within half the aim: the first blocks of a fast routine, each paying
    # the host's own cost, are few.
    grow = 8 if 8 * took <= target / 2 else 2
    if last is None:
        ideal = grow * size if took < target else 0
    else:
        slope = (took - last[1]) / (items - last[0]) if last[0] != items else took / items
        slope = max(slope, 0.0)
        ideal = items + (target - took) / slope if slope > 0 else float("inf")
    return max(align, int(min(grow * size, ideal)) // align * align)


def concurrent(workers, need, refuse):
    """The most calls at once, up to workers, whose memory need(k) can be had; MemoryError
    with refuse() when not even one."""
    if need is None:
        return workers
    if obtain(need(workers)):
        return workers
    lo, hi = 0, workers  # obtain(need(lo)) holds (lo = 0 trivially), obtain(need(hi)) fails
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if obtain(need(mid)):
            lo = mid
        else:
            hi = mid
    if lo == 0:
        raise MemoryError(refuse())
    return lo


def run(count, cols, threads, call, *, align=1, inline=False, need=None, refuse=None):
    """The (count, cols) float64 result (column-major) of call(lo, hi, out, alone) over blocks
    of items, on up to threads worker threads.

    Each block is one call writing its own (hi - lo, cols) column-major out, placed into the
    result when complete; blocks start at multiples of align. alone() tells the call whether
    no other runs beside it: a call that finds its library call short of memory raises Short
    when not alone, and decides (MemoryError, or the result as it is) when alone. need(k), when
    given, is the memory of k calls at once, and refuse() the message when one cannot be had.
    inline runs the whole in the calling thread as one call (for work too small for threads).
    """
    out = np.empty((count, cols), dtype=np.float64, order="F")
    if count == 0 or cols == 0:
        return out
    workers = concurrent(max(1, min(threads, -(-count // align))), need, refuse)
    if inline:
        call(0, count, out, lambda: True)
        return out

    lock = threading.Lock()
    finished = threading.Event()
    state = {"next": 0, "done": 0, "active": 0, "stop": False, "error": None, "again": [],
             "handover": False}

    ready = threading.Event()  # every worker started

    def alone():
        """Whether no other call runs or may yet start beside the caller's."""
        return ready.is_set() and state["active"] == 1

    def take(size, least=align):
        """The next block, or None (and this worker no longer counts as active); size items,
        or fewer towards the end (share), but not below least."""
        with lock:
            if not state["stop"]:
                if state["again"]:
                    return state["again"].pop()
                lo = state["next"]
                if lo < count:
                    hi = min(count, lo + min(size, max(least, share(count - lo))))
                    state["next"] = hi
                    return lo, hi
            state["active"] -= 1
            return None

    def retire(block):
        """Hands the block to the other workers and ends this one, unless it is the last."""
        with lock:
            if state["active"] == 1:
                return False
            state["active"] -= 1
            state["again"].append(block)
            return True

    most = most_items(cols, align)

    def share(left):
        """The most items of the next block while left are left: half of an equal share of
        them per worker, so that the workers end together however short the call (though no
        block takes less than MIN_BLOCK_SECONDS, at the worker's last rate: see least)."""
        part = -(-left // (2 * workers))
        return max(align, -(-part // align) * align)

    def work():
        size, last, unit, fewest = align, None, None, align
        buffer = Buffer(cols)
        try:
            while True:
                block = take(size, fewest)
                if block is None:
                    return
                lo, hi = block
                t0 = time.perf_counter()
                while True:
                    try:
                        buf = buffer.block(hi - lo)
                        call(lo, hi, buf, alone)
                        break
                    except (Short, MemoryError) as e:
                        if isinstance(e, MemoryError) and alone():
                            # A worker thread's own memory (its stack, its malloc arena) may
                            # be what is missing: the calling thread does the rest.
                            with lock:
                                state["again"].append(block)
                                state["active"] -= 1
                                state["handover"] = True
                            finished.set()
                            return
                        if retire(block) or state["stop"]:
                            return
                        # The last worker, or the others not yet started: done again, alone
                        # once every worker has started.
                        ready.wait()
                        if state["stop"]:
                            return
                took = time.perf_counter() - t0
                if state["stop"]:
                    return  # interrupted or failed elsewhere: the block is discarded
                out[lo:hi] = buf
                with lock:
                    state["done"] += hi - lo
                    if state["done"] == count:
                        finished.set()
                unit = took if unit is None else unit
                size = min(most, next_size(size, took, hi - lo, align, last, unit))
                fewest = least(hi - lo, took, align)
                last = (hi - lo, took)
        except BaseException as e:  # noqa: B036 -- handed to the calling thread
            with lock:
                state["stop"] = True
                if state["error"] is None:
                    state["error"] = e
            finished.set()

    try:
        for _ in range(workers):
            with lock:
                state["active"] += 1
            try:
                threading.Thread(target=work, name=WORKER_NAME).start()
            except RuntimeError:  # "can't start new thread": memory or a limit on threads
                with lock:
                    state["active"] -= 1
                    if state["active"] == 0:  # none started: the calling thread does it all
                        state["handover"] = True
                        finished.set()
                break  # run on those that started
        ready.set()
        while not finished.wait(POLL_SECONDS):
            pass
    except BaseException:  # KeyboardInterrupt above all: hand out no more blocks
        state["stop"] = True
        ready.set()
        raise
    if state["error"] is not None:
        raise state["error"]
    if state["handover"]:
        size, last, unit = align, None, None
        buffer = Buffer(cols)
        while True:
            block = take(size)
            if block is None:
                break
            lo, hi = block
            t0 = time.perf_counter()
            buf = buffer.block(hi - lo)
            call(lo, hi, buf, lambda: True)  # MemoryError here is the call's verdict
            out[lo:hi] = buf
            took = time.perf_counter() - t0
            unit = took if unit is None else unit
            size = min(most, next_size(size, took, hi - lo, align, last, unit))
            last = (hi - lo, took)
    return out
