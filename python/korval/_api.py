"""like and product: argument checks, conversion to the library's layout, and the calls.

The library checks nothing, so everything is checked here, before any conversion or call:
shapes first (cheap, and before a huge array is copied), then values. A failed check raises
ValueError naming the argument, the shape or value expected and the one given; no output is
produced. Arrays are then converted once to what the library reads: column-major float64 and
int32. Nothing is rounded or truncated on the way: integer labels must fit int32 exactly,
and numbers must be representable exactly as float64.
"""

import concurrent.futures

import numpy as np

from . import _library

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def _shape(t):
    return "(" + ", ".join(str(v) for v in t) + ("," if len(t) == 1 else "") + ")"


def _array(name, value, integers=False):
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


# Row blocks start at multiples of this many rows. loglike computes rows in vector lanes
# (2, 4 or 8 of them) and rounds the last bit of a row by its lane's path, the rows past the
# last whole group of lanes taking a scalar path; blocks aligned this way put every row in
# the lane, and every tail row on the path, that one call over all the rows gives it.
ROW_ALIGN = 64


def _threads(threads, rows):
    if threads is None:
        return 1
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive integer or None; got {threads!r}")
    units = -(-rows // ROW_ALIGN)
    return max(1, min(int(threads), units))


def _blocks(rows, k):
    """k contiguous, non-empty row ranges covering 0..rows, each starting at a multiple of
    ROW_ALIGN, as even as possible (k at most the number of ROW_ALIGN-row units)."""
    units = -(-rows // ROW_ALIGN)
    edges = [min(rows, units * b // k * ROW_ALIGN) for b in range(k + 1)]
    return list(zip(edges[:-1], edges[1:]))


def _run_blocks(rows, cols, k, call):
    """The (rows, cols) result of call(lo, hi, out) on each row block, from k threads.

    Rows are independent in the routines, so each block is one library call on its own
    contiguous column-major copy, written to its own output and placed afterwards; with the
    blocks aligned to ROW_ALIGN rows the bits are those of a single call.
    """
    out = np.empty((rows, cols), dtype=np.float64, order="F")
    if rows == 0 or cols == 0:
        return out
    if k == 1:
        call(0, rows, out)
        return out
    parts = _blocks(rows, k)
    outs = [np.empty((hi - lo, cols), dtype=np.float64, order="F") for lo, hi in parts]
    with concurrent.futures.ThreadPoolExecutor(max_workers=k) as pool:
        jobs = [pool.submit(call, lo, hi, o) for (lo, hi), o in zip(parts, outs)]
        for j in jobs:
            j.result()  # re-raises a failure (say, MemoryError) of any block
    for (lo, hi), o in zip(parts, outs):
        out[lo:hi] = o
    return out


def _rows_source(name, x, k):
    """A function giving rows lo:hi of x as a column-major float64 array.

    Floating inputs of up to 64 bits convert exactly and are converted block by block straight
    from the caller's array; others are checked and converted once as a whole.
    """
    if x.dtype.kind == "f" and x.dtype.itemsize <= 8:
        if k == 1:
            return lambda lo, hi: np.asfortranarray(x, dtype=np.float64)
        return lambda lo, hi: np.asfortranarray(x[lo:hi], dtype=np.float64)
    full = _exact_float64(name, x, order="F")
    if k == 1:
        return lambda lo, hi: full
    return lambda lo, hi: np.asfortranarray(full[lo:hi])


def _ptr(a):
    return a.ctypes.data


def like(data, rowvar, groupvar, commonvar, labels, ngroups=None, *, log=False, threads=None):
    """Normal densities of data rows under structured covariances, one column per grouping.

    For row i of data (x_i, n values) and grouping m (row m of labels), the zero-mean normal
    density of x_i under the covariance

        s_i*I + B*J + A*(g_1 g_1^T + ... + g_G g_G^T),

    s_i = rowvar[i], A = groupvar, B = commonvar, J the n x n matrix of ones, G = ngroups[m]
    and g_j the 0/1 vector of the columns whose label in grouping m is j (labels outside 1..G
    put a column in no group). The normalising constant is 2.5066282731988805**n.

    data       (N, n) numbers, one observation per row; a 1-D array is one row
    rowvar     scalar or (N,): the diagonal variance of each row
    groupvar   scalar: A
    commonvar  scalar: B
    labels     (M, n) integers, one grouping per row; a 1-D array is one grouping
    ngroups    None (each grouping's largest label), a scalar, or (M,) integers
    log        natural logarithms of the densities instead (the library's loglike)
    threads    split the rows into up to this many blocks (of whole multiples of 64 rows
               but the last), computed at once on as many threads; the result is bitwise
               that of one call

    Returns an (N, M) float64 array. Raises ValueError for an argument of the wrong shape,
    dtype or value, and korval.LibraryError when the library cannot be had.
    """
    x = _matrix("data", data)
    N, n = x.shape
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
    k = _threads(threads, N)

    lab = _int32("labels", lab)  # column-major: label of column k in grouping m at m + k*M
    if ngroups is None:
        g = lab.max(axis=1) if n > 0 else np.zeros(M, dtype=np.int32)
    else:
        g = _int32("ngroups", g)
    g = np.ascontiguousarray(np.broadcast_to(g, (M,)), dtype=np.int32)
    s = np.ascontiguousarray(np.broadcast_to(_exact_float64("rowvar", s), (N,)))
    rows = _rows_source("data", x, k)
    fn = _library.load().routine("loglike" if log else "like")
    m32 = np.array([M], dtype=np.int32)

    def call(lo, hi, out):
        xb = rows(lo, hi)
        sb = s[lo:hi]
        dims = np.array([hi - lo, n], dtype=np.int32)
        fn(_ptr(xb), _ptr(dims), _ptr(sb), _ptr(A), _ptr(B), _ptr(lab), _ptr(m32), _ptr(g),
           _ptr(out))

    return _run_blocks(N, M, k, call)


def product(data, mats, *, threads=None):
    """Quadratic forms x_i^T M_k x_i of every data row in every matrix of a stack.

    data     (N, d) numbers, one observation per row; a 1-D array is one row
    mats     (K, d, d) numbers, mats[k] the matrix M_k (used as given, not symmetrised)
    threads  split the rows into up to this many blocks (of whole multiples of 64 rows but
             the last), computed at once on as many threads; the result is bitwise that of
             one call

    Returns an (N, K) float64 array. Raises ValueError for an argument of the wrong shape,
    dtype or value.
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
    k = _threads(threads, N)

    # Matrix k is read column-major at k*d*d + r + c*d: the stack with each matrix transposed,
    # in C order.
    stack = _exact_float64("mats", m.transpose(0, 2, 1), order="C")
    rows = _rows_source("data", x, k)
    fn = _library.load().routine("product")

    def call(lo, hi, out):
        xb = rows(lo, hi)
        dims = np.array([hi - lo, d, K], dtype=np.int32)
        fn(_ptr(xb), _ptr(dims), _ptr(stack), _ptr(out))

    return _run_blocks(N, K, k, call)
