"""fit: maximum-likelihood and REML variance components for every grouping of the columns.

The library's routine `fit` checks nothing, so every argument is checked here first, and a
failed check raises ValueError naming the argument, the place (row, column, grouping) and the
value. NaN in data is a missing cell, which the library skips; +-inf is an error.

Groupings are independent and the library computes each one alone, so they are fitted in
blocks of groupings, shared out over worker threads (ctypes releases the GIL for each call):
the result has the bits of one thread. The calling thread only waits, in short timeouts, so
Ctrl-C (KeyboardInterrupt) is raised within a fraction of a second; no further block is then
started, and a block already running finishes in the background.
"""

import dataclasses
import os
import threading

import numpy as np

from ._api import _array, _cores, _shape
from . import _library

FIT_COLUMNS = 13  # KORVAL_FIT_COLUMNS: the estimates before the p fixed effects
INT32_MAX = 2**31 - 1

# A block is about this many operations (some tens of milliseconds of work).
BLOCK_COST = 1e8


def _float64(name, a):
    """a as float64, or ValueError if a value would change on the way."""
    if a.dtype == np.float64:
        return a
    f = a.astype(np.float64)
    if a.dtype.kind in "iu" and a.dtype.itemsize >= 8:
        bad = (np.abs(f) >= 2.0**63) | (np.where(np.abs(f) < 2.0**63, f, 0).astype(a.dtype) != a)
    elif a.dtype.kind == "f" and a.dtype.itemsize > 8:
        bad = ~((f.astype(a.dtype) == a) | np.isnan(a))
    else:
        return f
    if bad.any():
        idx = tuple(int(i) for i in np.argwhere(bad)[0])
        raise ValueError(
            f"{name} must hold values that float64 represents exactly; got {a[idx]!r} at "
            f"index {idx}")
    return f


def _int32(name, a, where):
    """a as int32, or ValueError naming the first value that is not an integer in range."""
    if a.dtype.kind == "f":
        bad = ~np.isfinite(a) | (a != np.trunc(np.where(np.isfinite(a), a, 0)))
        if bad.any():
            idx = tuple(int(i) for i in np.argwhere(bad)[0])
            raise ValueError(f"{name} must be integers; {where(idx)} is {a[idx]!r}")
    if a.size:
        bad = (a < -INT32_MAX - 1) | (a > INT32_MAX)
        if bad.any():
            idx = tuple(int(i) for i in np.argwhere(bad)[0])
            raise ValueError(
                f"{name} must lie within the int32 range; {where(idx)} is {a[idx]!r}")
    return a.astype(np.int32)


@dataclasses.dataclass
class Ranking:
    """Groupings from best to worst by one criterion (`by`, "aic" or "bic").

    order[r] is the grouping in place r; rank[m] the place (1 = best) of grouping m, 0 when
    it did not converge or its criterion is NaN (such groupings come last in `order`, since
    an unbounded likelihood would otherwise look best); value[m] its criterion and
    delta[m] = value[m] - the best ranked value.
    """

    by: str
    order: np.ndarray
    rank: np.ndarray
    value: np.ndarray
    delta: np.ndarray
    converged: np.ndarray

    def __str__(self):
        lines = [f"{'rank':>4}  {'grouping':>8}  {self.by.upper():>14}  "
                 f"{'delta':>12}  converged"]
        for m in self.order:
            r = str(self.rank[m]) if self.rank[m] else "-"
            lines.append(f"{r:>4}  {m:>8}  {self.value[m]:>14.6f}  {self.delta[m]:>12.6f}  "
                         f"{bool(self.converged[m])}")
        return "\n".join(lines)


@dataclasses.dataclass
class FitResult:
    """The estimates of korval.fit, one entry per grouping (M of them, p fixed effects).

    loglik      maximised log-likelihood (REML: restricted log-likelihood), textbook constant
    aic, bic    -2*loglik + 2*npar, -2*loglik + log(nobs)*npar (REML: as mixed-model fitters
                report them)
    rowvar, groupvar, commonvar   the estimates of s, A, B
    se_rowvar, se_groupvar, se_commonvar   their standard errors (observed information)
    beta        (M, p) fixed effects
    npar, nobs, iterations   integers; converged  booleans
    reml        whether the criterion is REML
    """

    loglik: np.ndarray
    aic: np.ndarray
    bic: np.ndarray
    rowvar: np.ndarray
    groupvar: np.ndarray
    commonvar: np.ndarray
    se_rowvar: np.ndarray
    se_groupvar: np.ndarray
    se_commonvar: np.ndarray
    beta: np.ndarray
    npar: np.ndarray
    nobs: np.ndarray
    converged: np.ndarray
    iterations: np.ndarray
    reml: bool

    def __len__(self):
        return self.loglik.shape[0]

    def rank(self, by="aic"):
        """The groupings ranked by "aic" or "bic", with differences from the best."""
        return rank_groupings(self, by)


def rank_groupings(result, by="aic"):
    """The groupings of a FitResult ranked by "aic" or "bic" (smallest first), as a Ranking.

    Ties keep the groupings' order; a grouping that did not converge or whose criterion is
    NaN comes last, rank 0.
    """
    if not isinstance(result, FitResult):
        raise ValueError(f"result must be what korval.fit returns; got {type(result).__name__}")
    key = str(by).lower() if isinstance(by, str) else None
    if key not in ("aic", "bic"):
        raise ValueError(f"by must be 'aic' or 'bic'; got {by!r}")
    v = getattr(result, key)
    ok = np.isfinite(v) & result.converged
    order = np.concatenate([np.flatnonzero(ok)[np.argsort(v[ok], kind="stable")],
                            np.flatnonzero(~ok)])
    rank = np.zeros(v.shape[0], dtype=np.int64)
    rank[order[: ok.sum()]] = np.arange(1, ok.sum() + 1)
    best = v[order[0]] if ok.any() else np.nan
    return Ranking(by=key, order=order, rank=rank, value=v.copy(), delta=v - best,
                   converged=result.converged.copy())


def _threads(threads):
    if threads is None:
        return _cores()
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1:
        raise ValueError(f"threads must be a positive integer or None; got {threads!r}")
    return int(threads)


def _run(blocks, call, k):
    """call(lo, hi) for every block, from k worker threads; the calling thread waits in short
    timeouts, so a KeyboardInterrupt reaches it at once and stops the hand-out of blocks."""
    stop = threading.Event()
    lock = threading.Lock()
    todo = iter(blocks)
    errors = []

    def worker():
        while not stop.is_set():
            with lock:
                b = next(todo, None)
            if b is None:
                return
            try:
                call(*b)
            except BaseException as e:  # noqa: BLE001 -- handed to the calling thread
                errors.append(e)
                stop.set()
                return

    workers = [threading.Thread(target=worker, daemon=True, name=f"korval-fit-{i}")
               for i in range(k)]
    try:
        for w in workers:
            w.start()
        for w in workers:
            while w.is_alive():
                w.join(0.05)
    except BaseException:
        stop.set()
        raise
    if errors:
        raise errors[0]


def fit(data, labels, design=None, *, reml=False, threads=None, ngroups=None):
    """Maximum-likelihood (or REML) fit of the mixed model of each grouping of the columns.

    Rows x_i of data (N, n) are independent, x_i ~ N(F beta, s*I + B*J + A*sum_j g_j g_j^T)
    over their observed (non-NaN) cells, g_j the 0/1 vector of the columns that grouping m
    (row m of labels) labels j, j = 1..G_m; s > 0, A >= 0, B >= 0.

    data     (N, n) real numbers, one block or subject per row; NaN is a missing cell
    labels   (M, n) integers, one grouping per row (a 1-D array is one grouping)
    design   F, (n, p) finite numbers (a 1-D array is one column); None: one intercept
             column; an (n, 0) array: zero mean. Must have rank p over the observed columns.
    reml     REML instead of maximum likelihood
    threads  worker threads (None: every core); the bits do not depend on it
    ngroups  None (each grouping's largest label, at least 0), a count, or (M,) counts >= 0

    Returns a FitResult (see rank() / korval.rank_groupings to order the groupings by AIC or
    BIC). Raises ValueError for an argument of the wrong shape, type or value.
    """
    x = _array("data", data)
    if x.ndim == 1:
        x = x.reshape(1, -1)
    if x.ndim != 2:
        raise ValueError(f"data must have shape (N, n), one block per row (a 1-D array is one "
                         f"row); got shape {_shape(x.shape)}")
    N, n = x.shape
    if n == 0:
        raise ValueError(f"data must have at least one column; got shape {_shape(x.shape)}")
    if N * n > INT32_MAX:
        raise ValueError(f"data has {N * n} elements; the library takes at most {INT32_MAX}")
    lab = _array("labels", labels, integers=True)
    if lab.ndim == 1:
        lab = lab.reshape(1, -1)
    if lab.ndim != 2 or lab.shape[1] != n or lab.shape[0] == 0:
        raise ValueError(
            f"labels must have shape (M, n) = (M, {n}) with M >= 1, one grouping of the {n} "
            f"columns of data per row (a 1-D array is one grouping); got shape "
            f"{_shape(lab.shape)}")
    M = lab.shape[0]
    if design is None:
        F = np.ones((n, 1))
    else:
        F = _array("design", design)
        if F.ndim == 1:
            F = F.reshape(-1, 1)
        if F.ndim != 2 or F.shape[0] != n:
            raise ValueError(
                f"design must have shape (n, p) = ({n}, p), one row per column of data (a "
                f"1-D array is one column); got shape {_shape(F.shape)}")
    p = F.shape[1]
    if M * (FIT_COLUMNS + p) > INT32_MAX:
        raise ValueError(f"the result would have {M * (FIT_COLUMNS + p)} elements; the library "
                         f"takes at most {INT32_MAX}")
    if ngroups is not None:
        g = _array("ngroups", ngroups, integers=True)
        if g.shape not in ((), (M,)):
            raise ValueError(f"ngroups must be a scalar or have shape (M,) = ({M},); got shape "
                             f"{_shape(g.shape)}")
    k = _threads(threads)
    reml = bool(reml) if isinstance(reml, (bool, np.bool_)) else None
    if reml is None:
        raise ValueError("reml must be True or False")

    # Values, now that the shapes are right.
    xf = _float64("data", x)
    inf = np.isinf(xf)
    if inf.any():
        i, c = np.argwhere(inf)[0]
        raise ValueError(f"data must be finite or NaN (a missing cell); row {i}, column {c} "
                         f"is {xf[i, c]!r}")
    seen = (~np.isnan(xf)).any(axis=0)
    if not seen.any():
        raise ValueError(f"data has no observed cell: all {N * n} cells are NaN (missing)")
    lab32 = _int32("labels", lab, lambda idx: f"grouping {idx[0]}, column {idx[1]}")
    if ngroups is None:
        g32 = np.maximum(lab32.max(axis=1), 0).astype(np.int32)
    else:
        g32 = np.broadcast_to(_int32("ngroups", g, lambda idx: f"grouping {idx[0] if idx else 0}"),
                              (M,)).astype(np.int32)
        neg = g32 < 0
        if neg.any():
            m = int(np.flatnonzero(neg)[0])
            raise ValueError(f"ngroups must be >= 0; grouping {m} has {int(g32[m])}")
    Ff = _float64("design", F)
    bad = ~np.isfinite(Ff)
    if bad.any():
        r, c = np.argwhere(bad)[0]
        raise ValueError(f"design must be finite; row {r}, column {c} is {Ff[r, c]!r}")
    if p > 0:
        rank = int(np.linalg.matrix_rank(Ff[seen]))
        if rank < p:
            raise ValueError(
                f"design has rank {rank} over the observed cells of data (the {int(seen.sum())} "
                f"columns with a value in some row), less than its p = {p} columns: the fixed "
                f"effects are not identifiable")

    fn = _bind_fit()
    xc = np.asfortranarray(xf)
    Fc = np.asfortranarray(Ff) if p else np.zeros(1)
    dims = np.array([N, n, p], dtype=np.int32)
    flag = np.array([1 if reml else 0], dtype=np.int32)
    width = FIT_COLUMNS + p
    est = np.empty((M, width), dtype=np.float64)

    per = max(1.0, float(N) * n * (1 + p) * 40)
    size = max(1, min(M, int(BLOCK_COST / per)))
    if k > 1:
        size = max(1, min(size, -(-M // (4 * k))))
    blocks = [(lo, min(M, lo + size)) for lo in range(0, M, size)]

    def call(lo, hi):
        lb = np.asfortranarray(lab32[lo:hi])
        gb = np.ascontiguousarray(g32[lo:hi])
        mb = np.array([hi - lo], dtype=np.int32)
        out = np.empty(((hi - lo) * width,), dtype=np.float64)
        fn(xc.ctypes.data, dims.ctypes.data, Fc.ctypes.data, lb.ctypes.data, mb.ctypes.data,
           gb.ctypes.data, flag.ctypes.data, out.ctypes.data)
        est[lo:hi] = out.reshape((hi - lo, width), order="F")

    _run(blocks, call, min(k, len(blocks)))

    def col(c):
        return est[:, c].copy()

    return FitResult(
        loglik=col(0), rowvar=col(1), groupvar=col(2), commonvar=col(3),
        se_rowvar=col(4), se_groupvar=col(5), se_commonvar=col(6),
        npar=est[:, 7].astype(np.int64), aic=col(8), bic=col(9),
        converged=est[:, 10] == 1, iterations=est[:, 11].astype(np.int64),
        nobs=est[:, 12].astype(np.int64), beta=est[:, FIT_COLUMNS:].copy(), reml=reml)


_fit_lock = threading.Lock()
_fit_fn = {}


def _bind_fit():
    """The library's `fit`, bound once (the loader binds the older routines itself)."""
    import ctypes

    lib = _library.load()
    with _fit_lock:
        if lib.path not in _fit_fn:
            try:
                f = getattr(lib.dll, "fit")
            except AttributeError:
                raise _library.LibraryError(
                    f"the loaded library {lib.path} has no routine `fit`; rebuild KORVAL.so from "
                    f"a source tree that provides it, or point KORVAL_LIBRARY at one that does"
                ) from None
            f.argtypes = [ctypes.c_void_p] * 8
            f.restype = None
            _fit_fn[lib.path] = f
    return _fit_fn[lib.path]
