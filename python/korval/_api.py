"""like and product: argument checks, conversion to the library's layout, and the calls.

The library checks nothing, so everything is checked here, before any conversion or call:
shapes first (cheap, and before a huge array is copied), then values (_check), then (for like)
that every (row, grouping) pair has a positive-definite covariance, as the library's check
decides it (_covariance; for loglike with per-row variances, after the call, from the rows
where it wrote NaN), and that the scratch of the calls can be had; after like, the
densities that check flags as possibly inaccurate are compared with loglike's. A failed
check raises ValueError (TypeError for a flag that is not a bool, MemoryError for memory)
naming the argument, the row and grouping (numbered from 0), the value and the reason; no
output is produced. Arrays are converted to what the library reads: column-major float64 and
int32, nothing rounded or truncated on the way.

The rows are computed in blocks, each block one library call, on worker threads (_blocks).
"""

import threading

import numpy as np

from . import _blocks, _check, _covariance, _library

# Blocks of loglike start at multiples of this many rows. loglike computes rows in vector lanes
# (2, 4 or 8 of them) and rounds the last bit of a row by its lane's path, the rows past the
# last whole group of lanes taking a scalar path; blocks aligned this way put every row in
# the lane, and every tail row on the path, that one call over all the rows gives it. like and
# product compute each row in one fixed order whatever its neighbours, so any split will do.
ROW_ALIGN = 64

# A call whose work (a bound on its operations, slow paths included) is below this runs in the
# calling thread as one call: well under a millisecond, too little to start threads for.
INLINE_WORK = 1e5

# The comparison of flagged densities with loglike's runs loglike as one call in the calling
# thread up to this many elements of data (rows times groupings times n): at most a few
# milliseconds, 0.1 s on loglike's careful path, and no thread started after the call.
LOG_ALONE = 2**20


def _ptr(a):
    return a.ctypes.data


def _exact(name, x):
    """x, or x checked and converted to float64 as a whole where its values may not convert
    exactly. Floating inputs of up to 64 bits convert exactly and are converted block by block
    straight from the caller's array (_rows_source)."""
    if not (x.dtype.kind == "f" and x.dtype.itemsize <= 8):
        x = _check.exact_float64(name, x, order="F")
    return x


def _rows_source(name, x):
    """A function giving rows lo:hi of x as a column-major float64 array: x itself when the
    rows are all of a column-major x, else a copy into the calling thread's buffer, reused
    from block to block (a block's rows are a few hundred KiB, so the copy, a transposition
    for a row-major x, stays in cache)."""
    x = _exact(name, x)
    whole = x.flags.f_contiguous and x.flags.aligned and x.dtype == np.float64
    local = threading.local()
    cols = x.shape[1]

    def rows(lo, hi):
        if whole and lo == 0 and hi == x.shape[0]:
            return x
        flat = getattr(local, "flat", None)
        need = (hi - lo) * cols
        if flat is None or flat.size < need:
            flat = local.flat = np.empty(need, dtype=np.float64)
        b = flat[:need].reshape((hi - lo, cols), order="F")
        np.copyto(b, x[lo:hi], casting="unsafe")  # floating, at most 64 bits: exact
        return b

    return rows


def _like_scratch(n, rows):
    """Bytes of scratch one call of like takes from the heap: 8*(3n^2 + n), plus 12 per row
    (the rows' order and pow(s, n)), rounded up to the allocator's 64-byte units."""
    return (8 * (3 * n * n + n) + 8 * (rows + rows // 2 + 1) + 63) // 64 * 64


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
    check      True (the default) asks the library's check about every row and grouping and
               refuses, before any work (with log=True and per-row variances: after
               loglike, asking about the rows where it gave NaN alone), a call in which
               some have no positive-definite covariance (where loglike would give NaN):
               rowvar <= 0 or not finite, groupvar
               or commonvar not finite, rowvar + k*groupvar <= 0 for a non-empty group of k
               columns, or a commonvar that makes the covariance indefinite; and, with
               log=False, a negative groupvar where a grouping has a non-empty group (like
               gives NaN for it; log=True does not). With log=False, the densities of the
               pairs that check flags (like's order of operations meets a nearly singular
               intermediate, or its determinant leaves the range of a double) are compared
               with exp(loglike) for the finite rows, and a difference beyond 1e-9 relative
               is an error naming the row, the grouping and both values. False passes
               everything to the library and returns its values, NaN, infinities or
               meaningless numbers included.
    threads    worker threads (default: every core the process may run on); the rows are
               split into blocks computed on them, with the bits of one call

    pandas: where data's columns and labels' columns both carry names (not the default
    0, 1, ...), the labels are matched to data's columns by name; names that differ are a
    ValueError naming both.

    Returns an (N, M) float64 array. Raises ValueError for an argument of the wrong shape,
    dtype or value (naming the row and grouping, numbered from 0, where one is at fault),
    TypeError for a log or check that is not a bool, MemoryError giving the size when the
    scratch of one call of like (8*(3n^2 + n) bytes, plus 12 per row) cannot be had (after
    running on as many threads as the memory allows), and korval.LibraryError when the
    library cannot be had. Ctrl-C stops the call at once and returns nothing.
    """
    log = _check.flag("log", log)
    check = _check.flag("check", check)
    x = _check.matrix("data", data)
    N, n = x.shape
    if n == 0:
        raise ValueError(
            f"data must have at least one column (one observation per row); got shape "
            f"{_check.shape(x.shape)}")
    s = _check.per("rowvar", rowvar, N, "N")
    A = _check.scalar("groupvar", groupvar)
    B = _check.scalar("commonvar", commonvar)
    lab = _check.array("labels", labels, integers=True)
    if lab.ndim == 1:
        lab = lab.reshape(1, -1)
    if lab.ndim != 2 or lab.shape[1] != n:
        raise ValueError(
            f"labels must have shape (M, n) = (M, {n}), one grouping of the {n} columns of "
            f"data per row (a 1-D array is one grouping); got shape {_check.shape(lab.shape)}")
    M = lab.shape[0]
    _check.size("labels", "M (groupings)", M)
    order = _check.by_name(_check.names(data, "columns"), _check.names(labels, "columns"),
                           "labels", "columns")
    if order is not None:
        lab = lab[:, order]
    if ngroups is not None:
        g = _check.per("ngroups", ngroups, M, "M", integers=True)
    k = _check.threads(threads)

    # column-major: label of column k in grouping m at m + k*M
    lab = _check.int32("labels", lab, _check.in_grouping)
    if ngroups is None:
        g = np.maximum(lab.max(axis=1), 0) if M else np.zeros(0, dtype=np.int32)
    else:
        g = _check.int32("ngroups", g)
        bad = g < 0
        if bad.any():
            i = _check.first(bad)
            raise ValueError(
                f"ngroups must be at least 0, the number of groups of each grouping; "
                f"{_check.at_index(i, g[i])}")
    g = np.ascontiguousarray(np.broadcast_to(g, (M,)), dtype=np.int32)
    scalar_s = s.ndim == 0
    s = np.ascontiguousarray(np.broadcast_to(_check.exact_float64("rowvar", s), (N,)))
    x = _exact("data", x)
    # loglike writes NaN at every pair that check refuses for it (header: status 1 is where
    # loglike gives NaN for a finite row, and a row holding a NaN gives NaN), so with per-row
    # variances only the rows where it wrote a NaN are asked, after the call.
    after = check and log and not scalar_s
    flagged = _covariance.check(s, scalar_s, A, B, lab, g, log, k) if check and not after \
        else None
    nan = []  # (lo, hi) of every block holding a NaN
    out = _densities(x, s, scalar_s, A, B, lab, g, log, k, nan)
    if after and nan:
        rows = np.concatenate([lo + np.flatnonzero(np.isnan(out[lo:hi]).any(axis=1))
                               for lo, hi in sorted(nan)])
        _covariance.check_rows(rows, s, A, B, lab, g, k)
    if check and nan:
        _check_no_nan(out, x, log)
    if flagged is not None:
        _covariance.accuracy(out, flagged, x, lambda rows, ms: _densities(
            x if rows.size == N else x[rows], s[rows], False, A, B, np.asfortranarray(lab[ms]),
            np.ascontiguousarray(g[ms]), True, k, alone=rows.size * ms.size * n <= LOG_ALONE))
    return out


def _densities(x, s, scalar_s, A, B, lab, g, log, k, nan=None, alone=False):
    """like's (or loglike's) (N, M) table for checked arguments: x (N, n) data, s (N,)
    float64, A and B (1,) float64, lab (M, n) column-major int32, g (M,) int32, on k
    threads (alone: as one call in the calling thread). Each block holding a NaN appends its
    first row to the list nan."""
    N, n = x.shape
    M = lab.shape[0]
    rows = _rows_source("data", x)
    fn = _library.load().routine("loglike" if log else "like")
    m32 = np.array([M], dtype=np.int32)

    if log:
        # loglike's scratch is O(M n + n + N), no n x n matrix
        need = None
        work = 200.0 * N * M * n
    else:
        need = (lambda calls: calls * _like_scratch(n, 0) + 12 * N) if N and M else None
        distinct = 1 if scalar_s or bool(N and (s == s[0]).all()) else N
        work = float(distinct) * M * n**3 + float(N) * M * n * n

    def refuse():
        return (f"like needs {_blocks.gib(_like_scratch(n, N))} of scratch for n = {n} "
                f"columns and N = {N} rows (8*(3n^2 + n) bytes, plus 12 per row): not enough "
                f"memory is left for one call; log=True computes log densities without n x n "
                f"scratch")

    def call(lo, hi, out, alone):
        xb = rows(lo, hi)
        sb = s[lo:hi]
        dims = np.array([hi - lo, n], dtype=np.int32)
        fn(_ptr(xb), _ptr(dims), _ptr(sb), _ptr(A), _ptr(B), _ptr(lab), _ptr(m32), _ptr(g),
           _ptr(out))
        # Scratch that cannot be had makes the library write NaN to every element of its call,
        # which a single row of finite data under a positive variance never gives otherwise
        # but through a singular intermediate (told apart by a probe when alone).
        some = np.isnan(out.min())  # min propagates NaN: one pass, no temporary
        if some and nan is not None:
            nan.append((lo, hi))
        if some and np.isnan(out).all():
            usable = np.isfinite(xb).all(axis=1) & np.isfinite(sb) & (sb > 0)
            if usable.any():
                if not alone():
                    raise _blocks.Short()
                if not log and not _blocks.obtain(_like_scratch(n, hi - lo)):
                    raise MemoryError(refuse())

    return _blocks.run(N, M, k, call, align=ROW_ALIGN if log else 1,
                       inline=alone or work <= INLINE_WORK, need=need, refuse=refuse)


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
    x = _check.matrix("data", data, cols="d")
    N, d = x.shape
    m = _check.array("mats", mats)
    if m.ndim != 3 or m.shape[1:] != (d, d):
        raise ValueError(
            f"mats must have shape (K, d, d) = (K, {d}, {d}), a stack of square matrices as "
            f"wide as data (one matrix is mats[None]); got shape {_check.shape(m.shape)}")
    K = m.shape[0]
    _check.size("mats", "K (matrices)", K)
    k = _check.threads(threads)

    # Matrix k is read column-major at k*d*d + r + c*d: the stack with each matrix transposed,
    # in C order.
    stack = _check.exact_float64("mats", m.transpose(0, 2, 1), order="C")
    rows = _rows_source("data", x)
    fn = _library.load().routine("product")

    def call(lo, hi, out, alone):
        xb = rows(lo, hi)
        dims = np.array([hi - lo, d, K], dtype=np.int32)
        fn(_ptr(xb), _ptr(dims), _ptr(stack), _ptr(out))

    return _blocks.run(N, K, k, call, inline=float(N) * K * d * d <= INLINE_WORK)
