"""fit: maximum-likelihood and REML variance components for every grouping of the columns.

The library's routine `fit` checks nothing, so every argument is checked here first, and a
failed check raises ValueError naming the argument, the place (row, column, grouping) and the
value. NaN in data is a missing cell, which the library skips; +-inf is an error.

Groupings are independent and the library computes each one alone, so they are fitted in
blocks of groupings on worker threads (_blocks, as like's rows are): the result has the bits
of one thread, and Ctrl-C stops the call at once. Scratch that cannot be had is a MemoryError
giving its size, after running on as many threads as memory allows.
"""

import dataclasses
import threading

import numpy as np

from . import _blocks, _check, _library

FIT_COLUMNS = 13  # KORVAL_FIT_COLUMNS: the estimates before the p fixed effects
INT32_MAX = _check.INT32_MAX
INLINE_WORK = 1e5  # a fit of less work (a bound on its operations) runs in the calling thread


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
    groupings: list = None  # the groupings' names (a labels DataFrame's index), or None
    effects: list = None  # the fixed effects' names (a design DataFrame's columns), or None

    def __len__(self):
        return self.loglik.shape[0]

    def to_frame(self):
        """The estimates as a pandas DataFrame, one row per grouping (indexed by the
        groupings' names when labels carried them), beta as one column per fixed effect."""
        import pandas as pd

        cols = {name: getattr(self, name) for name in (
            "loglik", "aic", "bic", "rowvar", "groupvar", "commonvar", "se_rowvar",
            "se_groupvar", "se_commonvar", "npar", "nobs", "converged", "iterations")}
        p = self.beta.shape[1]
        effects = self.effects if self.effects is not None else list(range(p))
        for c, name in enumerate(effects):
            cols[f"beta_{name}"] = self.beta[:, c]
        index = pd.Index(self.groupings if self.groupings is not None else range(len(self)),
                         name="grouping")
        return pd.DataFrame(cols, index=index)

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


def _fit_scratch(N, n, p, nobs):
    """About the bytes of scratch one call of the library's fit takes: 8*(p + 5) per observed
    cell and 80 per row, plus terms in n and p (a little above the library's own sum)."""
    return 8 * (p + 5) * nobs + 80 * N + 64 * (n + 1) + 64 * (p + 1) ** 2 + 4096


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

    pandas: where data's columns and labels' columns (or data's columns and design's index)
    both carry names, they are matched by name (a mismatch is a ValueError naming both); a
    labels DataFrame's index names the groupings and design's columns the fixed effects, in
    the result and its to_frame().

    Returns a FitResult (see rank() / korval.rank_groupings to order the groupings by AIC or
    BIC). Raises ValueError for an argument of the wrong shape, type or value, and MemoryError
    (with the size) when the scratch of one call cannot be had.
    """
    x = _check.array("data", data)
    if x.ndim == 1:
        x = x.reshape(1, -1)
    if x.ndim != 2:
        raise ValueError(f"data must have shape (N, n), one block per row (a 1-D array is one "
                         f"row); got shape {_check.shape(x.shape)}")
    N, n = x.shape
    if n == 0:
        raise ValueError(
            f"data must have at least one column; got shape {_check.shape(x.shape)}")
    if N * n > INT32_MAX:
        raise ValueError(f"data has {N * n} elements; the library takes at most {INT32_MAX}")
    lab = _check.array("labels", labels, integers=True)
    if lab.ndim == 1:
        lab = lab.reshape(1, -1)
    if lab.ndim != 2 or lab.shape[1] != n or lab.shape[0] == 0:
        raise ValueError(
            f"labels must have shape (M, n) = (M, {n}) with M >= 1, one grouping of the {n} "
            f"columns of data per row (a 1-D array is one grouping); got shape "
            f"{_check.shape(lab.shape)}")
    M = lab.shape[0]
    columns = _check.names(data, "columns")
    order = _check.by_name(columns, _check.names(labels, "columns") if np.ndim(labels) == 2
                           else _check.names(labels, "index"), "labels", "columns")
    if order is not None:
        lab = lab[:, order]
    if design is None:
        F = np.ones((n, 1))
        effects = ["intercept"]
    else:
        F = _check.array("design", design)
        if F.ndim == 1:
            F = F.reshape(-1, 1)
        if F.ndim != 2 or F.shape[0] != n:
            raise ValueError(
                f"design must have shape (n, p) = ({n}, p), one row per column of data (a "
                f"1-D array is one column); got shape {_check.shape(F.shape)}")
        order = _check.by_name(columns, _check.names(design, "index"), "design", "rows")
        if order is not None:
            F = F[order]
        effects = (_check.names(design, "columns") if np.ndim(design) == 2 else
                   [design.name] if getattr(design, "name", None) is not None else None)
    groupings = None
    if np.ndim(labels) == 2:
        groupings = _check.names(labels, "index")
    elif getattr(labels, "name", None) is not None and _check.names(labels, "index"):
        groupings = [labels.name]
    p = F.shape[1]
    if M * (FIT_COLUMNS + p) > INT32_MAX:
        raise ValueError(f"the result would have {M * (FIT_COLUMNS + p)} elements; the library "
                         f"takes at most {INT32_MAX}")
    if ngroups is not None:
        g = _check.array("ngroups", ngroups, integers=True)
        if g.shape not in ((), (M,)):
            raise ValueError(f"ngroups must be a scalar or have shape (M,) = ({M},); got shape "
                             f"{_check.shape(g.shape)}")
    k = _check.threads(threads)
    reml = bool(reml) if isinstance(reml, (bool, np.bool_)) else None
    if reml is None:
        raise ValueError("reml must be True or False")

    # Values, now that the shapes are right.
    xf = _check.exact_float64("data", x, order="F")
    inf = np.isinf(xf)
    if inf.any():
        i, c = np.argwhere(inf)[0]
        raise ValueError(f"data must be finite or NaN (a missing cell); row {i}, column {c} "
                         f"is {xf[i, c]!r}")
    observed = ~np.isnan(xf)
    seen = observed.any(axis=0)
    if not seen.any():
        raise ValueError(f"data has no observed cell: all {N * n} cells are NaN (missing)")
    nobs = int(observed.sum())
    del observed
    lab32 = _check.int32("labels", lab, _check.in_grouping)
    if ngroups is None:
        g32 = np.maximum(lab32.max(axis=1), 0).astype(np.int32)
    else:
        g32 = np.broadcast_to(_check.int32(
            "ngroups", g, lambda idx, v: f"grouping {idx[0] if idx else 0} is {v!r}"),
            (M,)).astype(np.int32)
        neg = g32 < 0
        if neg.any():
            m = int(np.flatnonzero(neg)[0])
            raise ValueError(f"ngroups must be >= 0; grouping {m} has {int(g32[m])}")
    Ff = _check.exact_float64("design", F)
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
    scratch = _fit_scratch(N, n, p, nobs)

    def refuse():
        return (f"fit needs about {_blocks.gib(scratch)} of scratch for one call (8*(p + 5) "
                f"bytes per observed cell plus 80 per row, for nobs = {nobs} observed cells, "
                f"N = {N} rows, n = {n} columns, p = {p}): not enough memory is left for it")

    def call(lo, hi, out, alone):
        lb = np.asfortranarray(lab32[lo:hi])
        gb = np.ascontiguousarray(g32[lo:hi])
        mb = np.array([hi - lo], dtype=np.int32)
        fn(xc.ctypes.data, dims.ctypes.data, Fc.ctypes.data, lb.ctypes.data, mb.ctypes.data,
           gb.ctypes.data, flag.ctypes.data, out.ctypes.data)
        # The library fills in nobs for every grouping except when its scratch cannot be had.
        if np.isnan(out[:, 12]).any():
            if not alone():
                raise _blocks.Short()
            raise MemoryError(refuse())

    work = 200.0 * N * n * (p + 1) * M
    est = _blocks.run(M, width, k, call, inline=work <= INLINE_WORK,
                      need=lambda calls: calls * scratch, refuse=refuse)

    def col(c):
        return est[:, c].copy()

    return FitResult(
        loglik=col(0), rowvar=col(1), groupvar=col(2), commonvar=col(3),
        se_rowvar=col(4), se_groupvar=col(5), se_commonvar=col(6),
        npar=est[:, 7].astype(np.int64), aic=col(8), bic=col(9),
        converged=est[:, 10] == 1, iterations=est[:, 11].astype(np.int64),
        nobs=est[:, 12].astype(np.int64), beta=est[:, FIT_COLUMNS:].copy(), reml=reml,
        groupings=groupings, effects=effects)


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
