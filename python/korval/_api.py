"""like and product: argument checks, conversion to the library's layout, and the calls.

The library checks nothing, so everything is checked here, before any conversion or call:
shapes first (cheap, and before a huge array is copied), then values, then (for like) that
every (row, grouping) pair has a positive-definite covariance and that the scratch of the
calls can be had. A failed check raises ValueError (TypeError for a flag that is not a bool,
MemoryError for scratch) naming the argument, the row and grouping (numbered from 0), the
value and the reason; no output is produced. Arrays are converted to what the library reads:
column-major float64 and int32. Nothing is rounded or truncated on the way: integer labels
must fit int32 exactly, and numbers must be representable exactly as float64.

The rows are computed in blocks, each block one library call, handed out to worker threads
(every core the process may run on by default). The calling thread only waits, in short
timeouts, so that Ctrl-C (KeyboardInterrupt) reaches it at once; on an interrupt no further
block is handed out and nothing is returned.
"""

import math
import os
import threading
import time
from fractions import Fraction

import numpy as np

from . import _library

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def _shape(t):
    return "(" + ", ".join(str(v) for v in t) + ("," if len(t) == 1 else "") + ")"


def _array(name, value, integers=False):
    if isinstance(value, np.ma.MaskedArray):
        raise ValueError(
            f"{name} must not be a masked array: the library would read the masked values "
            f"as numbers; pass {name}.filled(value) or leave the masked rows out")
    try:
        a = np.asarray(value)
    except (TypeError, ValueError) as e:  # ragged nested lists and the like
        raise ValueError(f"{name} must be an array of numbers; {e}") from None
    if a.dtype.kind not in "iuf":
        what = "integers" if integers else "real numbers"
        raise ValueError(f"{name} must hold {what}; got dtype {a.dtype}")
    return a


def _size(name, what, value):
    if value > INT32_MAX:
        raise ValueError(
            f"{name}: {what} = {value} exceeds the int32 limit {INT32_MAX} of the library")


def _first(mask):
    """The index of the first True of mask, as a tuple."""
    return tuple(int(i) for i in np.argwhere(mask)[0])


def _at(a, mask):
    idx = _first(mask)
    return f"{a[idx]!r} at index {idx}"


def _exact_float64(name, a, order="K"):
    """a as float64 in the given memory order (a copy only when needed), or ValueError if a
    value would change on the way."""
    if a.dtype == np.float64:
        return np.asarray(a, order=order)
    f = a.astype(np.float64, order=order)
    if a.dtype.kind in "iu" and a.dtype.itemsize >= 8:
        # int64/uint64 beyond 2**53 may round; a value is exact when it converts back. 2**63
        # (2**64) is out of the integer range, so anything that rounds there is inexact.
        limit = np.float64(2.0**63 if a.dtype.kind == "i" else 2.0**64)
        inside = f < limit
        back = np.where(inside, f, 0).astype(a.dtype)
        bad = ~inside | (back != a)
    elif a.dtype.kind == "f" and a.dtype.itemsize > 8:
        bad = ~((f.astype(a.dtype) == a) | np.isnan(a))
    else:
        return f  # float16/32 and integers of up to 32 bits are exact in float64
    if bad.any():
        raise ValueError(
            f"{name} must hold values that float64 represents exactly; got {_at(a, bad)}")
    return f


def _int32(name, a):
    """a as int32, or ValueError for a value that is not an integer within int32."""
    if a.dtype.kind == "f":
        bad = ~np.isfinite(a)
        if bad.any():
            raise ValueError(f"{name} must be finite integers; got {_at(a, bad)}")
        bad = a != np.trunc(a)
        if bad.any():
            raise ValueError(f"{name} must be integers; got {_at(a, bad)}")
    elif a.dtype.kind not in "iu":
        raise ValueError(f"{name} must hold integers; got dtype {a.dtype}")
    if a.size:
        bad = (a < INT32_MIN) | (a > INT32_MAX)
        if bad.any():
            raise ValueError(
                f"{name} must lie within the int32 range [{INT32_MIN}, {INT32_MAX}]; "
                f"got {_at(a, bad)}")
    return a.astype(np.int32, order="F")


def _matrix(name, value, cols="n"):
    """A 2-D array of rows; a 1-D array is one row."""
    a = _array(name, value)
    if a.ndim == 1:
        a = a.reshape(1, -1)
    if a.ndim != 2:
        raise ValueError(
            f"{name} must have shape (N, {cols}), one observation per row (a 1-D array is one "
            f"row); got shape {_shape(a.shape)}")
    _size(name, "N (rows)", a.shape[0])
    _size(name, f"{cols} (columns)", a.shape[1])
    return a


def _scalar(name, value):
    a = _array(name, value)
    if a.shape not in ((), (1,)):
        raise ValueError(f"{name} must be a scalar, shape () or (1,); got shape {_shape(a.shape)}")
    return np.ascontiguousarray(_exact_float64(name, a.reshape(1)))


def _per(name, value, count, what, integers=False):
    """A scalar or one value per `what`, checked for shape only."""
    a = _array(name, value, integers)
    if a.shape not in ((), (count,)):
        raise ValueError(
            f"{name} must be a scalar or have shape ({what},) = ({count},); "
            f"got shape {_shape(a.shape)}")
    return a



def _flag(name, value):
    """A bool, never a value taken by truthiness (the string "False" is true)."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False; got {value!r}")
    return bool(value)


def _cores():
    """The number of cores this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity on this platform
        return max(1, os.cpu_count() or 1)


def _threads(threads):
    if threads is None:
        return _cores()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive integer or None; got {threads!r}")
    return int(threads)


# ---------------------------------------------------------------------------------------------
# Positive definiteness.
#
# For one row (variance s) and one grouping with non-empty groups of k_1, k_2, ... columns and
# u ungrouped columns, C = s*I + A*sum g_j g_j^T is block diagonal, with eigenvalues s + k_j*A
# (one per group) and s; adding B*J keeps C + B*J positive definite exactly when C is and
# 1 + B*w > 0, w = 1^T C^-1 1 = sum_j k_j/(s + k_j*A) + u/s (the matrix determinant lemma).
# These are the conditions under which the library's loglike gives a number rather than NaN:
# s, A, B finite, s > 0, s + k*A > 0 for every non-empty group, 1 + B*w > 0. Each is monotone
# in s (w falls as s grows), so a grouping's worst row is the one of smallest s, and the rows
# failing a grouping are those with s up to a threshold.
#
# Each condition is decided exactly, as q > MARGIN * scale for a quantity q and the scale of
# its terms (s + k*A > MARGIN * (s + k*|A|), 1 + B*w > MARGIN * (1 + |B|*w)): a covariance
# within a relative 2**-80 of singular counts as singular, since loglike, which decides in
# 113-bit arithmetic from rounded terms, cannot tell those apart from singular ones (nor can
# any double-precision density mean anything there). Each quantity is evaluated in extended
# precision with a bound on its rounding error; only where it lies within that bound of the
# margin is it evaluated again in rational arithmetic (fractions.Fraction), which is exact.

_LD = np.longdouble
_EPS = float(np.finfo(np.longdouble).eps)
MARGIN = 2.0**-80
_NUMBERING = "rows and groupings are numbered from 0"
_OPT_OUT = "check=False passes the call to the library unchecked"


def _groups(lab, G):
    """Per grouping, the sizes of its non-empty groups (an (M, P) array, 0 past the last), the
    label of each, and its number of ungrouped columns."""
    M, n = lab.shape
    valid = (lab >= 1) & (lab <= G[:, None])
    ungrouped = n - valid.sum(axis=1)
    keys = (np.arange(M, dtype=np.int64)[:, None] << 32 | lab.astype(np.int64))[valid]
    keys, sizes = np.unique(keys, return_counts=True)  # sorted by grouping, then label
    owner = keys >> 32
    count = np.bincount(owner, minlength=M)
    start = np.concatenate(([0], np.cumsum(count)[:-1]))
    slot = np.arange(keys.size) - start[owner]
    width = int(count.max()) if M else 0
    size = np.zeros((M, width), dtype=np.int64)
    label = np.zeros((M, width), dtype=np.int64)
    size[owner, slot] = sizes
    label[owner, slot] = keys & 0xFFFFFFFF
    return size, label, ungrouped


def _sum_positive(s, k, a):
    """Whether s + k*a > MARGIN * (s + k*|a|) exactly, elementwise (s > 0, k integers >= 0,
    broadcast)."""
    s, k = np.broadcast_arrays(np.asarray(s, dtype=np.float64), np.asarray(k, dtype=np.int64))
    sl, kl = s.astype(_LD), k.astype(_LD)
    scale = sl + kl * _LD(abs(a))
    d = sl + kl * _LD(a) - _LD(MARGIN) * scale
    tol = 4 * _EPS * scale
    result = np.asarray(d > tol).copy()
    for idx in zip(*np.nonzero(np.abs(d) <= tol)):
        sq, kq, aq = Fraction(float(s[idx])), int(k[idx]), Fraction(a)
        result[idx] = sq + kq * aq > Fraction(MARGIN) * (sq + kq * abs(aq))
    return result


def _common_term(S, size, ungrouped, a, b):
    """(1 + b*w) - MARGIN*(1 + |b|*w) per entry, and w, with w = sum_j size_j/(S + size_j*a)
    + ungrouped/S: S (E,) variances, size (E, P) group sizes (0 for none), ungrouped (E,);
    every S + size*a > 0. The sign of the first is exact (<= 0 where the exact value is)."""
    S = np.asarray(S, dtype=np.float64)
    SL = S.astype(_LD)[:, None]
    k = size.astype(_LD)
    den = SL + k * _LD(a)
    has = size > 0
    terms = np.where(has, k / np.where(has, den, 1), 0)
    # Relative rounding of each term: its denominator's, amplified by cancellation, and two.
    rel = np.where(has, 2 * _EPS * (SL + k * _LD(abs(a))) / np.where(has, den, 1), 0)
    w = terms.sum(axis=1) + ungrouped.astype(_LD) / SL[:, 0]
    rel_w = rel.max(axis=1, initial=0) + (size.shape[1] + 4) * _EPS
    bw = abs(_LD(b)) * w
    f = 1 + _LD(b) * w - _LD(MARGIN) * (1 + bw)
    tol = 2 * bw * rel_w + 8 * _EPS * (1 + bw)
    out = f.copy()
    for e in np.flatnonzero(np.abs(f) <= tol):
        s_e, a_e, b_e = Fraction(float(S[e])), Fraction(a), Fraction(b)
        wq = sum((Fraction(int(kk)) / (s_e + int(kk) * a_e) for kk in size[e] if kk > 0),
                 Fraction(int(ungrouped[e])) / s_e)
        fq = 1 + b_e * wq - Fraction(MARGIN) * (1 + abs(b_e) * wq)
        out[e] = 0 if fq <= 0 else max(f[e], _LD(np.finfo(np.float64).tiny))
    return out, w


def _not_positive(value):
    return "is not positive" if value <= 0 else "is within a relative 2**-80 of 0"


def _check_covariance(s, scalar_s, A, B, lab, G, log):
    """ValueError unless every (row, grouping) pair has a positive-definite covariance (and,
    for like, a groupvar that like can use)."""
    N, M = s.shape[0], lab.shape[0]
    a, b = float(A[0]), float(B[0])
    bad = ~(np.isfinite(s) & (s > 0))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        where = "" if scalar_s else f" of row {i} ({_NUMBERING})"
        raise ValueError(
            f"rowvar must be positive and finite, the variance of every column; got "
            f"{float(s[i])!r}{where}: no positive-definite covariance ({_OPT_OUT})")
    for name, v in (("groupvar", a), ("commonvar", b)):
        if not math.isfinite(v):
            raise ValueError(f"{name} must be finite; got {v!r} ({_OPT_OUT})")
    if N == 0 or M == 0 or (a >= 0 and b >= 0):
        return  # a sum of positive semi-definite terms and s*I, s > 0
    size, label, ungrouped = _groups(lab, G)
    row_of = (lambda i: "every row") if scalar_s else (lambda i: f"row {i}")
    if a < 0 and not log and size.size:
        # like applies each group as v v^T with v = sqrt(A) g: NaN for a negative A, whether or
        # not the covariance is positive definite.
        m = int(np.flatnonzero(size[:, 0] > 0)[0])
        raise ValueError(
            f"groupvar {a!r} is negative, and like forms each group's term from "
            f"sqrt(groupvar): every row of grouping {m} ({_NUMBERING}), which has a non-empty "
            f"group, would be NaN; log=True computes log densities for a negative groupvar "
            f"wherever the covariance is positive definite ({_OPT_OUT})")
    if a < 0 and size.size:
        kmax = size.max(axis=1)
        fail = ~_sum_positive(s, int(kmax.max()), a)
        if fail.any():
            i = int(np.flatnonzero(fail)[0])
            m = int(np.flatnonzero(~_sum_positive(s[i], kmax, a) & (kmax > 0))[0])
            j = int(np.argmax(size[m]))
            k = int(size[m, j])
            raise ValueError(
                f"groupvar {a!r} leaves {row_of(i)}, grouping {m} ({_NUMBERING}) without a "
                f"positive-definite covariance: its group labelled {int(label[m, j])} has {k} "
                f"columns, and rowvar + {k}*groupvar = {float(s[i])!r} + {k}*({a!r}) "
                f"{_not_positive(Fraction(float(s[i])) + k * Fraction(a))} ({_OPT_OUT})")
    if b < 0:
        s_min = float(s.min())
        f, _ = _common_term(np.full(M, s_min), size, ungrouped, a, b)
        failing = np.flatnonzero(f <= 0)
        if failing.size == 0:
            return
        # Per failing grouping, the largest variance that still fails, by bisection over the
        # sorted distinct variances (the smallest fails); the first row at or below any.
        su = np.unique(s)
        lo = np.zeros(failing.size, dtype=np.int64)
        hi = np.full(failing.size, su.size, dtype=np.int64)
        while (hi - lo > 1).any():
            mid = (lo + hi) // 2
            probe = np.minimum(mid, su.size - 1)
            fm, _ = _common_term(su[probe], size[failing], ungrouped[failing], a, b)
            active = hi - lo > 1
            fm = (fm <= 0) & active
            lo = np.where(fm, mid, lo)
            hi = np.where(active & ~fm, mid, hi)
        limit = su[lo]
        i = int(np.flatnonzero(s <= limit.max())[0])
        m = int(failing[np.flatnonzero(limit >= s[i])[0]])
        _, w = _common_term(s[i:i + 1], size[m:m + 1], ungrouped[m:m + 1], a, b)
        f = 1 + _LD(b) * w[0]
        groups = int((size[m] > 0).sum())
        raise ValueError(
            f"commonvar {b!r} makes the covariance of {row_of(i)}, grouping {m} "
            f"({_NUMBERING}) indefinite: 1 + commonvar*w = {float(f):.17g} {_not_positive(f)}, "
            f"where w = {float(w[0]):.17g} is the sum of k/(rowvar + k*groupvar) over its "
            f"{groups} groups of k columns and (ungrouped columns)/rowvar over its "
            f"{int(ungrouped[m])} ungrouped ones, at rowvar {float(s[i])!r}; commonvar must "
            f"exceed -1/w = {float(-1 / w[0]):.17g} ({_OPT_OUT})")


# ---------------------------------------------------------------------------------------------
# Row blocks and worker threads.

# Blocks of loglike start at multiples of this many rows. loglike computes rows in vector lanes
# (2, 4 or 8 of them) and rounds the last bit of a row by its lane's path, the rows past the
# last whole group of lanes taking a scalar path; blocks aligned this way put every row in
# the lane, and every tail row on the path, that one call over all the rows gives it. like and
# product compute each row in one fixed order whatever its neighbours, so any split will do.
ROW_ALIGN = 64

BLOCK_SECONDS = 0.02  # the cost aimed at for one block (one library call)
INLINE_SECONDS = 0.001  # a call estimated below this runs in the calling thread, unsplit
POLL_SECONDS = 0.05  # the calling thread's wait between checks for Ctrl-C


def _like_row_cost(n, a, shared, ngroups_eff, log, careful_share):
    """Estimated seconds per row of like or loglike, over all groupings (errs high)."""
    g = ngroups_eff
    if log:
        fast = (30.0 + 2.0 * n) * g.size
        careful = (1000.0 + 500.0 * n) * g.size
        return 1e-9 * (fast + careful_share * careful)
    if shared:  # one precision matrix per grouping: a quadratic form per row
        per = (50.0 + 2.0 * n * n) * g.size
    else:
        per = float(np.sum(300.0 + n * n * (4.0 + 0.3 * g) + (0.5 * g * n**3 if a < 0 else 0)))
    return 1e-9 * per


def _next_size(size, took, rows, align):
    """The rows of a worker's next block, after rows rows in took seconds: aimed at
    BLOCK_SECONDS, at most twice the last, a multiple of align."""
    ideal = BLOCK_SECONDS * rows / took if took > 0 else float("inf")
    return max(align, int(min(2 * size, ideal)) // align * align)


def _run_blocks(rows, cols, threads, align, row_cost, call, reserve=None):
    """The (rows, cols) result of call(lo, hi, out) over row blocks, on worker threads.

    Blocks start at multiples of align; each block is one library call writing its own
    output, placed into the result when complete. A block's size aims at BLOCK_SECONDS: the
    first from row_cost, later ones from the time the worker's previous block took (at most
    doubling). reserve(workers), when given, checks that the scratch of that many concurrent
    calls can be had and returns how many may run at once (or raises MemoryError).
    """
    out = np.empty((rows, cols), dtype=np.float64, order="F")
    if rows == 0 or cols == 0:
        return out
    row_cost = max(row_cost, 1e-12)
    first = max(align, int(BLOCK_SECONDS / row_cost) // align * align)
    workers = max(1, min(threads, -(-rows // first)))
    if reserve is not None:
        workers = reserve(workers)
    if rows * row_cost <= INLINE_SECONDS:
        call(0, rows, out)
        return out

    lock = threading.Lock()
    finished = threading.Event()
    state = {"next": 0, "done": 0, "stop": False, "error": None}

    def take(size):
        with lock:
            lo = state["next"]
            if state["stop"] or lo >= rows:
                return None
            hi = min(rows, lo + size)
            state["next"] = hi
            return lo, hi

    def work():
        size = first
        try:
            while True:
                block = take(size)
                if block is None:
                    return
                lo, hi = block
                buf = np.empty((hi - lo, cols), dtype=np.float64, order="F")
                t0 = time.perf_counter()
                call(lo, hi, buf)
                took = time.perf_counter() - t0
                if state["stop"]:
                    return  # interrupted or failed elsewhere: the block is discarded
                out[lo:hi] = buf
                with lock:
                    state["done"] += hi - lo
                    if state["done"] == rows:
                        finished.set()
                size = _next_size(size, took, hi - lo, align)
        except BaseException as e:  # noqa: B036 -- handed to the calling thread
            with lock:
                state["stop"] = True
                if state["error"] is None:
                    state["error"] = e
            finished.set()

    try:
        for _ in range(workers):
            threading.Thread(target=work, name="korval-worker").start()
        while not finished.wait(POLL_SECONDS):
            pass
    except BaseException:  # KeyboardInterrupt above all: hand out no more blocks
        state["stop"] = True
        raise
    if state["error"] is not None:
        raise state["error"]
    return out


def _rows_source(name, x):
    """A function giving rows lo:hi of x as a column-major float64 array (x itself when it is
    one and all its rows are asked for).

    Floating inputs of up to 64 bits convert exactly and are converted block by block straight
    from the caller's array; others are checked and converted once as a whole.
    """
    if not (x.dtype.kind == "f" and x.dtype.itemsize <= 8):
        x = _exact_float64(name, x, order="F")
    return lambda lo, hi: np.asfortranarray(x[lo:hi], dtype=np.float64)


def _ptr(a):
    return a.ctypes.data


def _like_scratch(n, rows):
    """Bytes of scratch one call of like takes from the heap: 8*(3n^2 + n), plus 12 per row
    (the rows' order and pow(s, n)), rounded up to the allocator's 64-byte units."""
    return (8 * (3 * n * n + n) + 8 * (rows + rows // 2 + 1) + 63) // 64 * 64


def _gib(nbytes):
    return f"{nbytes} bytes ({nbytes / 2**30:.3g} GiB)"


def _obtain(nbytes):
    """Whether nbytes can be had from the heap now (allocated and released, not touched)."""
    try:
        probe = np.empty(nbytes, dtype=np.uint8)
    except (MemoryError, ValueError):  # ValueError: beyond what an array may address
        return False
    del probe
    return True


def like(data, rowvar, groupvar, commonvar, labels, ngroups=None, *, log=False, check=True,
         threads=None):
    """Normal densities of data rows under structured covariances, one column per grouping.

    For row i of data (x_i, n values) and grouping m (row m of labels), the zero-mean normal
    density of x_i under the covariance

        s_i*I + B*J + A*(g_1 g_1^T + ... + g_G g_G^T),

    s_i = rowvar[i], A = groupvar, B = commonvar, J the n x n matrix of ones, G = ngroups[m]
    and g_j the 0/1 vector of the columns whose label in grouping m is j (labels outside 1..G
    put a column in no group). The normalising constant is 2.5066282731988805**n.

    data       (N, n) numbers, n >= 1, one observation per row; a 1-D array is one row
    rowvar     scalar or (N,): the diagonal variance of each row
    groupvar   scalar: A
    commonvar  scalar: B
    labels     (M, n) integers, one grouping per row; a 1-D array is one grouping
    ngroups    None (each grouping's largest label, or 0), a scalar, or (M,) integers >= 0
    log        True for the natural logarithms of the densities (the library's loglike)
    check      True (the default) refuses a call in which some row and grouping have no
               positive-definite covariance: rowvar <= 0 or not finite, groupvar or commonvar
               not finite, rowvar + k*groupvar <= 0 for a non-empty group of k columns, or a
               commonvar that makes the covariance indefinite (decided exactly, a covariance
               within a relative 2**-80 of singular counting as singular); and, with
               log=False, a negative groupvar where a grouping has a non-empty group (like
               gives NaN for it; log=True does not). False passes such values to the library,
               which gives NaN, infinities or meaningless numbers for them.
    threads    worker threads (default: every core the process may run on); the rows are
               split into blocks computed on them, with the bits of one call

    Returns an (N, M) float64 array. Raises ValueError for an argument of the wrong shape,
    dtype or value (naming the row and grouping, numbered from 0, where one is at fault),
    TypeError for a log or check that is not a bool, MemoryError when the scratch of like
    (8*(3n^2 + n) bytes, plus 12 per row) cannot be had, and korval.LibraryError when the
    library cannot be had. Ctrl-C stops the call at once and returns nothing.
    """
    log = _flag("log", log)
    check = _flag("check", check)
    x = _matrix("data", data)
    N, n = x.shape
    if n == 0:
        raise ValueError(
            f"data must have at least one column (one observation per row); got shape "
            f"{_shape(x.shape)}")
    s = _per("rowvar", rowvar, N, "N")
    A = _scalar("groupvar", groupvar)
    B = _scalar("commonvar", commonvar)
    lab = _array("labels", labels, integers=True)
    if lab.ndim == 1:
        lab = lab.reshape(1, -1)
    if lab.ndim != 2 or lab.shape[1] != n:
        raise ValueError(
            f"labels must have shape (M, n) = (M, {n}), one grouping of the {n} columns of "
            f"data per row (a 1-D array is one grouping); got shape {_shape(lab.shape)}")
    M = lab.shape[0]
    _size("labels", "M (groupings)", M)
    if ngroups is not None:
        g = _per("ngroups", ngroups, M, "M", integers=True)
    k = _threads(threads)

    lab = _int32("labels", lab)  # column-major: label of column k in grouping m at m + k*M
    if ngroups is None:
        g = np.maximum(lab.max(axis=1), 0) if M else np.zeros(0, dtype=np.int32)
    else:
        g = _int32("ngroups", g)
        bad = g < 0
        if bad.any():
            raise ValueError(
                f"ngroups must be at least 0, the number of groups of each grouping; got "
                f"{_at(g, bad)}")
    g = np.ascontiguousarray(np.broadcast_to(g, (M,)), dtype=np.int32)
    scalar_s = s.ndim == 0
    s = np.ascontiguousarray(np.broadcast_to(_exact_float64("rowvar", s), (N,)))
    if check:
        _check_covariance(s, scalar_s, A, B, lab, g, log)
    rows = _rows_source("data", x)
    fn = _library.load().routine("loglike" if log else "like")
    m32 = np.array([M], dtype=np.int32)

    a = float(A[0])
    if log:
        careful = float(np.mean(~((s >= 2.0**-400) & (s <= 2.0**400)))) if N else 0.0
        shared = False
    else:
        careful = 0.0
        shared = scalar_s or bool(N and (s == s[0]).all())
    cost = _like_row_cost(n, a, shared, np.minimum(g, n).astype(np.float64), log, careful)

    def reserve(workers):
        if log or N == 0 or M == 0:
            return workers  # loglike's scratch is O(M n + n + N): no n x n matrix
        while not _obtain(workers * _like_scratch(n, 0) + 12 * N):
            if workers == 1:
                raise MemoryError(
                    f"like needs {_gib(_like_scratch(n, N))} of scratch for n = {n} columns "
                    f"and N = {N} rows (8*(3n^2 + n) bytes, plus 12 per row), and the system "
                    f"will not give it; log=True computes log densities without n x n scratch")
            workers = max(1, workers // 2)
        return workers

    def call(lo, hi, out):
        xb = rows(lo, hi)
        sb = s[lo:hi]
        dims = np.array([hi - lo, n], dtype=np.int32)
        fn(_ptr(xb), _ptr(dims), _ptr(sb), _ptr(A), _ptr(B), _ptr(lab), _ptr(m32), _ptr(g),
           _ptr(out))

    out = _run_blocks(N, M, k, ROW_ALIGN if log else 1, cost, call, reserve)
    if check and N and M:
        _check_no_nan(out, x, log)
    return out


def _check_no_nan(out, x, log):
    """A NaN for a row of finite values whose covariance passed the check: like's operation
    order can meet a singular intermediate matrix (s*I + B*J, or the matrix after some of the
    groups) although the whole covariance is positive definite. Never returned silently."""
    bad = np.isnan(out)
    if not bad.any():
        return
    bad &= np.isfinite(np.asarray(x, dtype=np.float64)).all(axis=1)[:, None]
    if not bad.any():
        return
    i, m = (int(v) for v in np.argwhere(bad)[0])
    routine = "loglike" if log else "like"
    hint = "" if log else "; log=True computes its log density"
    raise ValueError(
        f"{routine} gives NaN for row {i} and grouping {m} (numbered from 0), whose data are "
        f"finite and whose covariance is positive definite: its order of operations meets a "
        f"singular intermediate matrix there (such as s + n*commonvar = 0){hint}")


def product(data, mats, *, threads=None):
    """Quadratic forms x_i^T M_k x_i of every data row in every matrix of a stack.

    data     (N, d) numbers, one observation per row; a 1-D array is one row
    mats     (K, d, d) numbers, mats[k] the matrix M_k (used as given, not symmetrised)
    threads  worker threads (default: every core the process may run on); the rows are split
             into blocks computed on them, with the bits of one call

    Returns an (N, K) float64 array. Raises ValueError for an argument of the wrong shape,
    dtype or value. Ctrl-C stops the call at once and returns nothing.
    """
    x = _matrix("data", data, cols="d")
    N, d = x.shape
    m = _array("mats", mats)
    if m.ndim != 3 or m.shape[1:] != (d, d):
        raise ValueError(
            f"mats must have shape (K, d, d) = (K, {d}, {d}), a stack of square matrices as "
            f"wide as data (one matrix is mats[None]); got shape {_shape(m.shape)}")
    K = m.shape[0]
    _size("mats", "K (matrices)", K)
    k = _threads(threads)

    # Matrix k is read column-major at k*d*d + r + c*d: the stack with each matrix transposed,
    # in C order.
    stack = _exact_float64("mats", m.transpose(0, 2, 1), order="C")
    rows = _rows_source("data", x)
    fn = _library.load().routine("product")

    def call(lo, hi, out):
        xb = rows(lo, hi)
        dims = np.array([hi - lo, d, K], dtype=np.int32)
        fn(_ptr(xb), _ptr(dims), _ptr(stack), _ptr(out))

    return _run_blocks(N, K, k, 1, 1e-9 * K * (20.0 + 0.3 * d * d), call)
