"""The covariance and accuracy rule of like and loglike, as the library's `check` decides it.

`check` gives each (row, grouping) pair a status from the variances and the grouping alone:
0 fine; 1 no positive-definite covariance (exactly the pairs where loglike writes NaN for a
finite row); 2 like's operation order meets a nearly singular intermediate; 3 like's
determinant leaves the range of a double; 4 a negative groupvar with a non-empty group (like
takes its square root). The decision is the library's; this module only words it.

- check() refuses status 1 before any work (and status 4 for like), naming the row, the
  grouping, the value and the reason; check_rows() refuses it after loglike, from the rows
  where loglike wrote NaN, which hold every pair of status 1.
- accuracy() runs after like for the pairs of status 2 and 3: their densities are compared
  with exp(loglike) and an error is raised where they differ by more than TOLERANCE relative.
"""

import math
import threading
import time
from fractions import Fraction

import numpy as np

from . import _blocks, _library

FINE, NOT_DEFINITE, INACCURATE, RANGE, NEGATIVE_GROUPVAR = 0, 1, 2, 3, 4
TOLERANCE = 1e-9  # like's density against exp(loglike), relative (in log: times 1 + |L|)
_TINY = float(np.finfo(np.float64).tiny)  # DBL_MIN
_NUMBERING = "rows and groupings are numbered from 0"
_OPT_OUT = "check=False passes the call to the library unchecked"
# The blocks of rows of check (see statuses).
_FIRST_PAIRS = 2**14
_MAX_PAIRS = 2**20  # a 4 MiB buffer per thread
_INLINE_SECONDS = 0.005


def _ptr(a):
    return a.ctypes.data


def statuses(s, scalar_s, A, B, lab, G, threads):
    """The library's status of every pair: an (N, M) int32 array, or (1, M) for a scalar
    rowvar (one row checked for all); None where every status is 0. lab (M, n) int32 laid
    out column-major, G (M,) int32.

    A pair costs O(1) where its variance lies in the grouping's interval of certain accuracy,
    O(G) at most elsewhere, so the cost is measured. Two blocks, of _FIRST_PAIRS pairs and
    twice as many, run in the calling thread; the rest runs there too where it would take at
    most _INLINE_SECONDS at their rate, else on up to threads worker threads (_blocks). Each
    call covers at most _MAX_PAIRS pairs, in its thread's reused buffer (Ctrl-C stops the
    calling thread between calls). Only the blocks holding a nonzero status are kept.
    """
    fn = _library.load().routine("check")
    M, n = lab.shape
    N = 1 if scalar_s else s.shape[0]
    m32 = np.array([M], dtype=np.int32)
    step = max(1, _MAX_PAIRS // M)
    local = threading.local()
    found = []  # (lo, hi, statuses) of the blocks with a nonzero status

    def rows(lo, hi):
        """check on rows lo:hi; the seconds its calls took."""
        buf = getattr(local, "buf", None)
        if buf is None:
            buf = local.buf = np.empty(min(step, N) * M, dtype=np.int32)
        took = 0.0
        for a in range(lo, hi, step):
            b = min(hi, a + step)
            dims = np.array([b - a, n], dtype=np.int32)
            sb = s[a:b]
            t0 = time.perf_counter()
            fn(_ptr(dims), _ptr(sb), _ptr(A), _ptr(B), _ptr(lab), _ptr(m32), _ptr(G),
               _ptr(buf))
            took += time.perf_counter() - t0
            st = buf[:(b - a) * M]
            if st.any():
                found.append((a, b, st.reshape(M, b - a).T.copy()))  # status[i + m*rows]
        return took

    # Two blocks of r and 2r rows give the cost of a row and that of a call (sorting the
    # labels, finding the fast intervals).
    r = max(1, min(N, _FIRST_PAIRS // M))
    t1 = rows(0, r)
    t2 = rows(r, min(N, 3 * r))
    done = min(N, 3 * r)
    if done < N:
        per_row = max(t2 - t1, 0.0) / r
        per_call = max(t1 - per_row * r, 0.0)
        rest = N - done
        if rest * per_row + -(-rest // step) * per_call <= _INLINE_SECONDS:
            rows(done, N)
        else:
            def call(lo, hi, out, alone):
                rows(done + lo, done + hi)
                out[...] = 0

            _blocks.run(rest, 1, threads, call, align=r)
    if not found:
        return None
    out = np.zeros((N, M), dtype=np.int32)
    for lo, hi, st in found:
        out[lo:hi] = st
    return out


def _groups(labels_row, g):
    """The non-empty groups of one grouping: their labels and sizes, label order."""
    valid = labels_row[(labels_row >= 1) & (labels_row <= g)]
    return np.unique(valid, return_counts=True)


def check(s, scalar_s, A, B, lab, G, log, threads):
    """ValueError for a pair that like (log=False) or loglike (log=True) cannot evaluate.

    s (N,) float64 variances (scalar_s: the caller gave one for every row), A and B (1,)
    float64, lab (M, n) int32 labels laid out column-major, G (M,) int32 group counts;
    check runs on up to threads threads. Returns, for like, the (N, M) or (1, M) mask of the
    pairs whose densities accuracy() must compare with loglike's and the statuses, or None
    where there are none.
    """
    N, M = s.shape[0], lab.shape[0]
    if N == 0 or M == 0:
        return None
    st = statuses(s, scalar_s, A, B, lab, G, threads)
    if st is None:
        return None
    refused = (st == NOT_DEFINITE) if log else (st == NOT_DEFINITE) | (st == NEGATIVE_GROUPVAR)
    if refused.any():
        raise ValueError(
            _refusal(refused, s, scalar_s, float(A[0]), float(B[0]), lab, G, log))
    if log:
        return None
    flagged = (st == INACCURATE) | (st == RANGE)
    return (flagged, st) if flagged.any() else None


def check_rows(rows, s, A, B, lab, G, threads):
    """check() with log=True from the statuses of rows `rows` (ascending) alone, for a caller
    who knows that no other row has a pair of status 1: the same ValueError."""
    if rows.size == 0:
        return
    st = statuses(np.ascontiguousarray(s[rows]), False, A, B, lab, G, threads)
    if st is None or not (st == NOT_DEFINITE).any():
        return
    refused = np.zeros((s.shape[0], lab.shape[0]), dtype=bool)
    refused[rows] = st == NOT_DEFINITE
    raise ValueError(_refusal(refused, s, False, float(A[0]), float(B[0]), lab, G, True))


def _float(q):
    """A rational as the nearest float64, +-inf beyond its range."""
    try:
        return float(q)
    except OverflowError:
        return math.inf if q > 0 else -math.inf


def _refusal(refused, s, scalar_s, a, b, lab, G, log):
    """The message for the first refused pair, in the order: rowvar, groupvar and commonvar
    themselves, a negative groupvar for like, then the first refused row's first grouping."""
    row_of = (lambda i: "every row") if scalar_s else (lambda i: f"row {i}")
    bad = ~(np.isfinite(s) & (s > 0))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        where = "" if scalar_s else f" of row {i} ({_NUMBERING})"
        return (f"rowvar must be positive and finite, the variance of every column; got "
                f"{float(s[i])!r}{where}: no positive-definite covariance ({_OPT_OUT})")
    for name, v in (("groupvar", a), ("commonvar", b)):
        if not math.isfinite(v):
            return f"{name} must be finite; got {v!r} ({_OPT_OUT})"
    i, m = (int(v) for v in np.unravel_index(int(np.argmax(refused)), refused.shape))
    if a < 0 and not log:
        nonempty = ((lab >= 1) & (lab <= G[:, None])).any(axis=1)
        if nonempty.any():
            # like applies each group as v v^T with v = sqrt(A) g: NaN for a negative A,
            # whether or not the covariance is positive definite (every pair of such a
            # grouping has status 1 or 4).
            m = int(np.flatnonzero(nonempty)[0])
            return (f"groupvar {a!r} is negative, and like forms each group's term from "
                    f"sqrt(groupvar): every row of grouping {m} ({_NUMBERING}), which has a "
                    f"non-empty group, would be NaN; log=True computes log densities for a "
                    f"negative groupvar wherever the covariance is positive definite "
                    f"({_OPT_OUT})")
    si = float(s[0] if scalar_s else s[i])
    labels, sizes = _groups(lab[m], int(G[m]))
    sq, aq, bq = Fraction(si), Fraction(a), Fraction(b)
    if a < 0 and sizes.size:
        j = int(np.argmax(sizes))
        k = int(sizes[j])
        if sq + k * aq <= 0:
            return (f"groupvar {a!r} leaves {row_of(i)}, grouping {m} ({_NUMBERING}) without a "
                    f"positive-definite covariance: its group labelled {int(labels[j])} has {k} "
                    f"columns, and rowvar + {k}*groupvar = {si!r} + {k}*({a!r}) is not positive "
                    f"({_OPT_OUT})")
    # 1 + B*w <= 0, w = sum k/(s + k*A) + u/s: exact, the sizes summed by distinct value.
    ungrouped = lab.shape[1] - int(sizes.sum())
    distinct, times = np.unique(sizes, return_counts=True)
    w = sum((Fraction(int(c) * int(k)) / (sq + int(k) * aq) for k, c in zip(distinct, times)),
            Fraction(ungrouped) / sq)
    f = 1 + bq * w
    if f <= 0:
        sign = "is not positive"
    else:
        sign = (f"is positive by {_float(f):.3g} only, which the 113-bit arithmetic of loglike's "
                f"rule cannot tell from 0")
    return (f"commonvar {b!r} makes the covariance of {row_of(i)}, grouping {m} "
            f"({_NUMBERING}) indefinite: 1 + commonvar*w = {_float(f):.17g} {sign}, where "
            f"w = {_float(w):.17g} is the sum of k/(rowvar + k*groupvar) over its {sizes.size} "
            f"groups of k columns and (ungrouped columns)/rowvar over its {ungrouped} ungrouped "
            f"ones, at rowvar {si!r}; commonvar must exceed -1/w = {_float(-1 / w):.17g} "
            f"({_OPT_OUT})")


def accepted(d, L):
    """Where like's density d agrees with exp(L), L loglike's value (elementwise)."""
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        e = np.exp(L)
        both = ((d == 0) & (e == 0)) | ((d == np.inf) & (e == np.inf))
        positive = np.isfinite(d) & np.isfinite(e) & (d > 0) & (e > 0)
        close = positive & (np.abs(np.log(np.where(positive, d, 1.0)) - L)
                            <= TOLERANCE * (1 + np.abs(L)))
        tiny = (e < _TINY) & (np.abs(d - e) <= TOLERANCE * _TINY)
    return both | close | tiny


def accuracy(out, flagged, x, loglike):
    """ValueError where like's density of a flagged pair (status 2 or 3) whose row is finite
    is off: compared with exp(loglike), computed for those rows and groupings only.

    out (N, M) like's densities; flagged the (mask, status) that check() returned, (N, M) or
    (1, M); x the data; loglike(rows, groupings) loglike's (len(rows), len(groupings)) values.
    """
    mask, st = flagged
    N = out.shape[0]
    ms = np.flatnonzero(mask.any(axis=0))
    per_row = mask.shape[0] != 1
    rows = np.flatnonzero(mask[:, ms].any(axis=1)) if per_row else np.arange(N)
    if rows.size == 0 or ms.size == 0:
        return
    rows = rows[np.isfinite(x if rows.size == N else x[rows]).all(axis=1)]
    if rows.size == 0:
        return
    L = loglike(rows, ms)
    d = out[np.ix_(rows, ms)]
    want = mask[np.ix_(rows, ms)] if per_row else np.broadcast_to(mask[:, ms], d.shape)
    wrong = want & ~accepted(d, L)
    if not wrong.any():
        return
    r, c = (int(v) for v in np.argwhere(wrong)[0])
    i, m = int(rows[r]), int(ms[c])
    status = int(st[i if per_row else 0, m])
    if status == RANGE:
        cause = ("like's determinant (a plain product) or its normalising factor leaves the "
                 "range of a double")
    else:
        cause = ("like's order of operations meets a nearly singular intermediate (s + n*B, or "
                 "c = 1 + A*t for a group)")
    with np.errstate(over="ignore"):
        e = float(np.exp(L[r, c]))
    raise ValueError(
        f"like's density for row {i}, grouping {m} ({_NUMBERING}) is {float(d[r, c])!r}, but "
        f"exp(loglike) gives {e!r} (loglike {float(L[r, c])!r}): {cause}, "
        f"so its density is off by more than {TOLERANCE:g} relative; loglike (log=True) gives "
        f"it exactly ({_OPT_OUT})")
