"""fit: maximum-likelihood and REML variance components for every grouping of the columns.

The library's routine `fit` checks nothing, so every argument is checked here first, and a
failed check raises ValueError naming the argument, the place (row, column, grouping) and the
value. NaN in data is a missing cell, which the library skips; +-inf is an error.

The data enter the fit only through their sufficient statistics (fit_stats: per pattern of
observed cells, the rows and the cells' sums and cross-products), formed once per call in
blocks of rows and shared by every grouping; fit_stats, add_stats and fit_from_stats offer
them, so that rows can be fitted in blocks from anywhere (korval.dask.fit). Groupings are
independent and the library computes each one alone, so they are fitted in blocks of
groupings on worker threads (_blocks, as like's rows are): the result has the bits of one
thread, and Ctrl-C stops the call at once. Scratch that cannot be had is a MemoryError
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


def _fit_scratch(n, p, P, cells, pairs, squares):
    """About the bytes of scratch one call of the library's fit_stats_fit takes on statistics
    of P patterns whose cells c sum to cells, c (c + 1) / 2 to pairs and c^2 to squares (a
    little above the library's own sum)."""
    return (96 * P + 8 * (p + 6) * cells + 16 * pairs + 8 * squares + 16 * (n + 2) ** 2
            + 64 * (p + 1) ** 2 + 4096)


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

    Any number of rows: the statistics are formed in blocks of STATS_BLOCK rows (up to that
    many rows the result has the bits of the library's fit; beyond, within about 1e-12 of it
    in the log-likelihood).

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
    columns = _check.names(data, "columns")
    model = _Model(labels, design, n, columns, reml, threads, ngroups)
    # Values, now that the shapes are right; then the sufficient statistics of the rows (blocks
    # of STATS_BLOCK rows, Ctrl-C between them; a table of at most that many rows has the bits
    # of the library's fit), and the fit.
    xf = _check.exact_float64("data", x, order="F")
    _finite_or_nan(xf, 0)
    seen = ~np.isnan(xf).all(axis=0)
    if not seen.any():
        raise ValueError(f"data has no observed cell: all {N * n} cells are NaN (missing)")
    model.values(seen)
    return _fit_set(_form_stats(xf, 0, model.threads, checked=True), model, checked=True)


def _finite_or_nan(xf, row0):
    """data's cells finite or NaN; row0: the first row's number in the whole table."""
    inf = np.isinf(xf)
    if inf.any():
        i, c = np.argwhere(inf)[0]
        raise ValueError(f"data must be finite or NaN (a missing cell); row {row0 + i}, column "
                         f"{c} is {xf[i, c]!r}")


class _Model:
    """The arguments of a fit beside its data: labels, design, reml, threads, ngroups, their
    shapes checked on construction and their values by values(seen), seen the columns of data
    with an observed cell."""

    def __init__(self, labels, design, n, columns, reml, threads, ngroups):
        lab = _check.array("labels", labels, integers=True)
        if lab.ndim == 1:
            lab = lab.reshape(1, -1)
        if lab.ndim != 2 or lab.shape[1] != n or lab.shape[0] == 0:
            raise ValueError(
                f"labels must have shape (M, n) = (M, {n}) with M >= 1, one grouping of the {n} "
                f"columns of data per row (a 1-D array is one grouping); got shape "
                f"{_check.shape(lab.shape)}")
        M = lab.shape[0]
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
            raise ValueError(f"the result would have {M * (FIT_COLUMNS + p)} elements; the "
                             f"library takes at most {INT32_MAX}")
        g = None
        if ngroups is not None:
            g = _check.array("ngroups", ngroups, integers=True)
            if g.shape not in ((), (M,)):
                raise ValueError(f"ngroups must be a scalar or have shape (M,) = ({M},); got "
                                 f"shape {_check.shape(g.shape)}")
        self.threads = _check.threads(threads)
        if not isinstance(reml, (bool, np.bool_)):
            raise ValueError("reml must be True or False")
        self.reml = bool(reml)
        self.lab, self.ngroups_in, self.F_in, self.n, self.M, self.p = lab, g, F, n, M, p
        self.effects, self.groupings = effects, groupings

    def values(self, seen):
        M, p = self.M, self.p
        self.lab32 = _check.int32("labels", self.lab, _check.in_grouping)
        if self.ngroups_in is None:
            self.g32 = np.maximum(self.lab32.max(axis=1), 0).astype(np.int32)
        else:
            g32 = np.broadcast_to(_check.int32(
                "ngroups", self.ngroups_in, lambda idx, v: f"grouping {idx[0] if idx else 0} is {v!r}"),
                (M,)).astype(np.int32)
            neg = g32 < 0
            if neg.any():
                m = int(np.flatnonzero(neg)[0])
                raise ValueError(f"ngroups must be >= 0; grouping {m} has {int(g32[m])}")
            self.g32 = g32
        Ff = _check.exact_float64("design", self.F_in)
        bad = ~np.isfinite(Ff)
        if bad.any():
            r, c = np.argwhere(bad)[0]
            raise ValueError(f"design must be finite; row {r}, column {c} is {Ff[r, c]!r}")
        if p > 0:
            rank = int(np.linalg.matrix_rank(Ff[seen]))
            if rank < p:
                raise ValueError(
                    f"design has rank {rank} over the observed cells of data (the "
                    f"{int(seen.sum())} columns with a value in some row), less than its p = {p} "
                    f"columns: the fixed effects are not identifiable")
        self.F = Ff

    def result(self, est):
        def col(c):
            return est[:, c].copy()

        return FitResult(
            loglik=col(0), rowvar=col(1), groupvar=col(2), commonvar=col(3),
            se_rowvar=col(4), se_groupvar=col(5), se_commonvar=col(6),
            npar=est[:, 7].astype(np.int64), aic=col(8), bic=col(9),
            converged=est[:, 10] == 1, iterations=est[:, 11].astype(np.int64),
            nobs=est[:, 12].astype(np.int64), beta=est[:, FIT_COLUMNS:].copy(), reml=self.reml,
            groupings=self.groupings, effects=self.effects)


STATS_TAG = 1263686483.0  # KORVAL_STATS_TAG
STATS_BLOCK = 1 << 20  # rows of one library call of fit_stats


@dataclasses.dataclass(eq=False)
class FitStats:
    """The sufficient statistics of fit over a set of rows (korval.fit_stats): per pattern of
    observed cells, the rows and the sums and cross-products of the cells about an origin, in
    double-double. `array` is the library's set (its layout is in korval.h); it pickles and
    travels as one float64 array. a + b is add_stats(a, b)."""

    array: np.ndarray

    @property
    def columns(self):
        return int(self.array[2])

    @property
    def rows(self):
        """Rows summed, those with no observed cell included (an exact integer to 2^53)."""
        return int(self.array[3])

    @property
    def nobs(self):
        return int(self.array[4])

    @property
    def patterns(self):
        return int(self.array[5])

    def shape(self):
        """(seen, P, cells, pairs, squares): seen the (n,) columns observed in some row, P the
        patterns, and over them the sums of c, c (c + 1) / 2 and c^2 (c a pattern's cells)."""
        n, a = self.columns, self.array
        w = (n + 31) // 32
        words = [0] * w
        at, cells, pairs, squares = 8 + n, 0, 0, 0
        for _ in range(self.patterns):
            c = int(a[at + 2])
            cells, pairs, squares = cells + c, pairs + c * (c + 1) // 2, squares + c * c
            for q in range(w):
                words[q] |= int(a[at + 3 + q])
            at += int(a[at])
        seen = np.array([bool(words[k // 32] >> (k % 32) & 1) for k in range(n)], dtype=bool)
        return seen, self.patterns, cells, pairs, squares

    def observed_columns(self):
        """(n,) booleans: the columns with an observed cell in some row."""
        return self.shape()[0]

    def __add__(self, other):
        return add_stats(self, other)


def _stats_block(x, row0):
    """The set of one block (N <= STATS_BLOCK rows, float64, checked)."""
    import ctypes

    N, n = x.shape
    xc = np.asfortranarray(x)
    dims = np.array([N, n], dtype=np.int32)
    length = np.zeros(1)
    _bind("fit_stats_length", 3)(xc.ctypes.data, dims.ctypes.data, length.ctypes.data)
    if not np.isfinite(length[0]):
        raise MemoryError(f"fit_stats: no scratch for a block of {N} rows from row {row0}")
    out = np.empty(int(length[0]))
    _bind("fit_stats", 4)(xc.ctypes.data, dims.ctypes.data, ctypes.c_void_p(None), out.ctypes.data)
    if out[0] != STATS_TAG:
        raise MemoryError(f"fit_stats: no scratch for a block of {N} rows from row {row0}")
    return FitStats(out)


def fit_stats(data, *, row0=0, threads=None):
    """The sufficient statistics of fit over the rows of data (N, n) (NaN a missing cell): a
    FitStats, which add_stats (or +) adds to the statistics of other rows, and fit_from_stats
    fits. The statistics do not depend on the design: it is given at the fit. Any number of
    rows: formed in blocks of STATS_BLOCK rows (each about an origin near its own data) on up to
    `threads` worker threads (None: every core) and added in the blocks' order, so the bits do
    not depend on the threads. row0 numbers the rows in error messages (the first row's place
    in a larger table)."""
    x = _check.array("data", data)
    if x.ndim == 1:
        x = x.reshape(1, -1)
    if x.ndim != 2 or x.shape[1] == 0:
        raise ValueError(f"data must have shape (N, n) with n >= 1, one block per row; got "
                         f"shape {_check.shape(x.shape)}")
    if x.shape[1] > INT32_MAX:
        raise ValueError(f"data has {x.shape[1]} columns; the library takes at most {INT32_MAX}")
    return _form_stats(x, row0, _check.threads(threads), checked=False)


def _form_stats(x, row0, k, checked):
    """fit_stats of the 2-D array x on k threads; checked: x is already float64, finite or
    NaN (its blocks are then passed as they are when column-major)."""
    N = x.shape[0]
    starts = list(range(0, max(N, 1), STATS_BLOCK))

    def one(lo):
        xb = x[lo:lo + STATS_BLOCK]
        if not checked:
            xb = _check.exact_float64("data", xb, order="F")
            _finite_or_nan(xb, row0 + lo)
        return _stats_block(xb, row0 + lo)

    if k == 1 or len(starts) == 1:
        parts = map(one, starts)
        total = None
        for part in parts:
            total = part if total is None else add_stats(total, part)
        return total
    import concurrent.futures

    pool = concurrent.futures.ThreadPoolExecutor(min(k, len(starts)))
    try:
        total = None
        for part in pool.map(one, starts):
            total = part if total is None else add_stats(total, part)
        return total
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def add_stats(a, b):
    """The statistics of the rows of a and of b (FitStats of the same number of columns).
    Deterministic: the same sets give the same bits, add_stats(a, b) those of add_stats(b, a);
    sums over many sets depend on the order of addition only by rounding (about 1e-31)."""
    for name, v in (("a", a), ("b", b)):
        if not isinstance(v, FitStats):
            raise ValueError(f"{name} must be a FitStats (from korval.fit_stats); got "
                             f"{type(v).__name__}")
        if v.array.ndim != 1 or v.array.size < 8 or v.array[0] != STATS_TAG or \
                v.array.size != int(v.array[1]):
            raise ValueError(f"{name} is not a set of statistics (its header is damaged)")
    if a.columns != b.columns:
        raise ValueError(f"a and b must have the same columns; a has {a.columns}, b has "
                         f"{b.columns}")
    length = np.zeros(1)
    _bind("fit_stats_add_length", 3)(a.array.ctypes.data, b.array.ctypes.data,
                                     length.ctypes.data)
    out = np.empty(int(length[0]))
    _bind("fit_stats_add", 3)(a.array.ctypes.data, b.array.ctypes.data, out.ctypes.data)
    if out[0] != STATS_TAG:
        raise MemoryError("add_stats: no scratch for the sum")
    return FitStats(out)


def fit_from_stats(stats, labels, design=None, *, reml=False, threads=None, ngroups=None):
    """korval.fit from sufficient statistics (korval.fit_stats, add_stats): the same
    arguments beside data and the same FitResult; equal to korval.fit on the rows the
    statistics hold to rounding (the log-likelihood within about 1e-12 relative)."""
    if not isinstance(stats, FitStats):
        raise ValueError(f"stats must be a FitStats (from korval.fit_stats); got "
                         f"{type(stats).__name__}")
    return _fit_set(stats, _Model(labels, design, stats.columns, None, reml, threads, ngroups))


def _fit_set(stats, model, checked=False):
    seen, P, cells, pairs, squares = stats.shape()
    if not checked:
        if not seen.any():
            raise ValueError(f"data has no observed cell: all {stats.rows * stats.columns} "
                             f"cells are NaN (missing)")
        model.values(seen)
    p, n = model.p, model.n
    fn = _bind("fit_stats_fit", 8)
    Fc = np.asfortranarray(model.F) if p else np.zeros(1)
    dims = np.array([n, p], dtype=np.int32)
    flag = np.array([1 if model.reml else 0], dtype=np.int32)
    scratch = _fit_scratch(n, p, P, cells, pairs, squares)

    def refuse():
        return (f"fit needs about {_blocks.gib(scratch)} of scratch for one call (for the "
                f"statistics of {P} patterns of observed cells, {cells} cells in all, n = {n} "
                f"columns, p = {p}): not enough memory is left for it")

    def call(lo, hi, out, alone):
        lb = np.asfortranarray(model.lab32[lo:hi])
        gb = np.ascontiguousarray(model.g32[lo:hi])
        mb = np.array([hi - lo], dtype=np.int32)
        fn(stats.array.ctypes.data, dims.ctypes.data, Fc.ctypes.data, lb.ctypes.data,
           mb.ctypes.data, gb.ctypes.data, flag.ctypes.data, out.ctypes.data)
        # The library fills in nobs for every grouping except when its scratch cannot be had.
        if np.isnan(out[:, 12]).any():
            if not alone():
                raise _blocks.Short()
            raise MemoryError(refuse())

    work = 200.0 * (squares + cells * (p + 1) ** 2) * model.M
    est = _blocks.run(model.M, FIT_COLUMNS + p, model.threads, call,
                      inline=work <= INLINE_WORK, need=lambda calls: calls * scratch,
                      refuse=refuse)
    return model.result(est)


_fit_lock = threading.Lock()
_fit_fn = {}


def _bind(name, nargs):
    """The library's routine `name`, bound once (the loader binds the older routines itself)."""
    import ctypes

    lib = _library.load()
    with _fit_lock:
        key = (lib.path, name)
        if key not in _fit_fn:
            try:
                f = getattr(lib.dll, name)
            except AttributeError:
                raise _library.LibraryError(
                    f"the loaded library {lib.path} has no routine `{name}`; rebuild KORVAL.so "
                    f"from a source tree that provides it, or point KORVAL_LIBRARY at one that "
                    f"does") from None
            f.argtypes = [ctypes.c_void_p] * nargs
            f.restype = None
            _fit_fn[key] = f
    return _fit_fn[key]
