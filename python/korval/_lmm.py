"""lmm: lme4's formulas on long data, for the model family korval fits.

    y ~ <fixed effects> + (1 | unit) + (1 | unit:group)      (or (1 | unit/group), or no
                                                               second term)

The observations of a unit are one row of the wide form that korval.fit takes; its columns
(the cells) are the distinct combinations of the group, the fixed-effects design row and the
replicate number within the unit. A covariate that varies by unit (a treatment per subject)
gives each of its values cells of their own, which the units of the other values miss. Where
that would give more than MAX_CELLS cells (a subject's age), such covariates leave the cells'
key: each unit then carries its own n x p design (the library's fit_design, pooled per
missing-cell pattern like fit), so a covariate that takes a value per unit costs no columns
(and the profile intervals are not available; the Wald ones are).

After the library's fit, the fixed effects' information (for their covariance), the random
effects (conditional modes) and their conditional variances come from the library's
fit_effects, in closed form per missing-cell pattern.
"""

import math
import re

import numpy as np

from ._fit import fit as _fit

_RANDOM = re.compile(r"\(\s*1\s*\|\s*([^()|]+?)\s*\)")
FAMILY = "y ~ fixed + (1 | unit) + (1 | unit:group)"
MAX_CELLS = 4096  # columns of the wide form


def _pandas():
    try:
        import pandas as pd
        import patsy
    except ImportError as e:  # pragma: no cover - Debian: python3-pandas, python3-patsy
        raise ImportError("korval.lmm needs pandas and patsy (Debian: apt-get install "
                          "python3-pandas python3-patsy)") from e
    return pd, patsy


def _caller():
    """The caller's namespace of the public function, where the formula's names resolve."""
    _, patsy = _pandas()
    return patsy.EvalEnvironment.capture(2)


def _parse(formula):
    """(fixed formula, unit, group or None) of a formula of the family, or ValueError."""
    if not isinstance(formula, str) or "~" not in formula:
        raise ValueError(f"formula must be a string 'y ~ ...' of the family {FAMILY}; got "
                         f"{formula!r}")
    terms = _RANDOM.findall(formula)
    rest = _RANDOM.sub(" ", formula)
    stray = re.search(r"\([^()]*\|[^()]*\)|\|", rest)
    if stray:
        raise ValueError(f"formula: the term {stray.group(0).strip()!r} is outside the family "
                         f"{FAMILY} (random intercepts of a unit and of its groups only)")
    lhs, rhs = rest.split("~", 1)
    rhs = re.sub(r"^\s*\+|\+\s*$", "", re.sub(r"\+\s*(?=\+)", "", rhs.strip())).strip() or "1"
    fixed = f"{lhs.strip()} ~ {rhs}"
    unit = group = None
    pairs = []
    for t in terms:
        if "/" in t:
            a, _, b = (p.strip() for p in t.partition("/"))
            unit_t, pairs_t = a, [(a, b)]
        elif ":" in t:
            a, _, b = (p.strip() for p in t.partition(":"))
            unit_t, pairs_t = None, [(a, b)]
        else:
            unit_t, pairs_t = t.strip(), []
        if unit_t is not None:
            if unit is not None and unit != unit_t:
                raise ValueError(f"formula: (1 | {unit}) and (1 | {unit_t}) are crossed "
                                 f"intercepts, outside the family {FAMILY}")
            unit = unit_t
        pairs += pairs_t
    if unit is None and pairs:
        unit = pairs[0][0]
    if unit is None:
        raise ValueError(f"formula has no random intercept (1 | unit); the family is {FAMILY}")
    for a, b in pairs:
        if unit not in (a, b) or ":" in b or "/" in b:
            raise ValueError(f"formula: the term (1 | {a}:{b}) does not nest in the unit "
                             f"{unit!r}; the family is {FAMILY}")
        g = b if a == unit else a
        if group is not None and g != group:
            raise ValueError(f"formula: two nested terms ({group!r} and {g!r}); the family "
                             f"is {FAMILY}")
        group = g
    return fixed, unit, group


def _codes(values):
    """1-based codes of values in order of first appearance, and the levels."""
    pd, _ = _pandas()
    codes, levels = pd.factorize(np.asarray(values, dtype=object) if not isinstance(
        values, np.ndarray) or values.dtype == object else values, sort=False)
    return codes.astype(np.int64) + 1, list(levels)


class _Wide:
    """Long data in the wide form: one row per unit, one column per cell."""

    def __init__(self, formula, data, factors=(), env=None):
        pd, patsy = _pandas()
        if not isinstance(data, pd.DataFrame):
            raise ValueError(f"data must be a pandas DataFrame of observations (long form); "
                             f"got {type(data).__name__}")
        self.fixed, self.unit, self.group = _parse(formula)
        names = [self.unit] + ([self.group] if self.group else []) + list(factors)
        for f in names:
            if f not in data.columns:
                raise ValueError(f"data has no column {f!r} (named in the formula or the "
                                 f"groupings); its columns are {list(data.columns)}")
        # Rows missing a variable of the formula, the unit or a group are left out, as lme4
        # does (found here rather than by patsy, which tests every value one by one).
        used = [v for v in data.columns
                if re.search(rf"(?<![\w.]){re.escape(str(v))}(?![\w.])(?!\s*\()", self.fixed)]
        complete = data[[c for c in dict.fromkeys(used + names)]].notna().all(axis=1)
        rows = data.loc[complete.to_numpy()]
        y, X = patsy.dmatrices(self.fixed, rows, eval_env=env or 0,
                               NA_action=patsy.NAAction(NA_types=[]), return_type="dataframe")
        keep = y.index
        self.index = keep
        self.y = y.loc[keep].iloc[:, 0].to_numpy(dtype=np.float64)
        self.X = X.loc[keep].to_numpy(dtype=np.float64)
        self.design_info = X.design_info
        self.names = list(X.columns)
        self.response = y.columns[0]
        if len(keep) == 0:
            raise ValueError("data has no complete observation (response, fixed effects, unit "
                             "and groups all present)")
        bad = ~np.isfinite(self.y)
        if bad.any():
            raise ValueError(f"the response must be finite; observation {keep[np.argmax(bad)]!r}"
                             f" is {self.y[np.argmax(bad)]!r}")
        bad = ~np.isfinite(self.X).all(axis=1)
        if bad.any():
            i = int(np.argmax(bad))
            raise ValueError(f"the fixed effects must be finite; observation {keep[i]!r} has "
                             f"{dict(zip(self.names, self.X[i]))}")
        self.unit_code, self.units = _codes(data.loc[keep, self.unit])
        self.group_values = data.loc[keep, self.group].to_numpy() if self.group else None
        self.factor_values = {f: data.loc[keep, f].to_numpy() for f in factors}

        # The cell of an observation: its group and factors, its design row, its replicate, as
        # codes combined into one key. When that gives more than MAX_CELLS cells, the design
        # columns constant within every unit but not across the units (a unit's age) leave the
        # key: each unit then carries its own values in a design of its own (XR, one n x p
        # design per unit, for the library's fit_design).
        N = len(self.units)
        u0 = self.unit_code - 1
        self.unit_columns = []
        self.cell, n = self._cells(self.X, factors)
        if n > MAX_CELLS:
            firsts = np.zeros(N, dtype=np.int64)
            firsts[u0[::-1]] = np.arange(len(keep))[::-1]  # the first observation of each unit
            by_unit = ((self.X == self.X[firsts[u0]]).all(axis=0)
                       & ~(self.X == self.X[0]).all(axis=0))
            if by_unit.any():
                self.unit_columns = [nm for nm, v in zip(self.names, by_unit) if v]
                self.cell, n = self._cells(self.X[:, ~by_unit], factors)
        first = np.unique(self.cell, return_index=True)[1]  # an observation of each cell
        if n > MAX_CELLS:
            raise ValueError(
                f"the observations fall into {n} cells (distinct group, design row and "
                f"replicate) across the units, above {MAX_CELLS}: a covariate that varies "
                f"continuously within the units does not fit the wide form")
        self.Y = np.full((N, n), np.nan)
        self.Y[self.unit_code - 1, self.cell - 1] = self.y
        self.F = self.X[first]
        self.XR = None
        if self.unit_columns:  # (N, n, p), column-major as fit_design reads it
            self.XR = np.asfortranarray(np.broadcast_to(self.F, (N,) + self.F.shape))
            self.XR[self.unit_code - 1, self.cell - 1] = self.X
        self.cell_factors = {f: v[first] for f, v in self.factor_values.items()}
        self.group_code = None
        if self.group:
            self.group_code, self.groups = _codes(self.group_values[first])

    def _cells(self, within, factors):
        """Each observation's cell (codes from 1) and the number of cells."""
        pd, _ = _pandas()
        # The design row's code, a column at a time by hashing (+ 0.0 makes -0 and 0 one value).
        row = np.zeros(len(self.y), dtype=np.int64)
        for j in range(within.shape[1]):
            c, u = pd.factorize(within[:, j] + 0.0, sort=False)
            row = pd.factorize(row * len(u) + c, sort=False)[0]
        parts = [row]
        if self.group:
            parts.append(_codes(self.group_values)[0])
        parts += [_codes(self.factor_values[f])[0] for f in factors]
        key = np.zeros(len(self.y), dtype=np.int64)
        for c in parts:
            key = key * (int(c.max()) + 1) + c
        rep = pd.DataFrame({"u": self.unit_code, "k": key}).groupby(["u", "k"]).cumcount()
        key = key * (int(rep.max()) + 1) + rep.to_numpy()
        cell, _ = _codes(key)
        return cell, int(cell.max()) if cell.size else 0

    def labels(self, factors):
        """The labels of the cells for the grouping by these factors (none: no group)."""
        if not factors:
            return np.zeros(self.F.shape[0], dtype=np.int64), []
        key = np.zeros(self.F.shape[0], dtype=np.int64)
        for f in factors:
            c = _codes(self.cell_factors[f])[0]
            key = key * (int(c.max()) + 1) + c
        codes, _ = _codes(key)
        first = np.unique(codes, return_index=True)[1]
        levels = [tuple(self.cell_factors[f][i] for f in factors) for i in first]
        return codes, [lv[0] if len(lv) == 1 else ":".join(map(str, lv)) for lv in levels]


def _fit_wide(wide, labels, reml, threads):
    """korval.fit of the wide form, or, with a design per unit (wide.XR), the library's
    fit_design on it: its statistics formed in blocks of rows and fitted once per pattern."""
    if wide.XR is None:
        return _fit(wide.Y, labels, wide.F, reml=reml, threads=threads)
    from . import _fit as fitmod  # the module (korval.fit is its function)

    Y, XR = wide.Y, wide.XR
    N, n, p = XR.shape
    rank = int(np.linalg.matrix_rank(wide.X)) if p else 0
    if rank < p:
        raise ValueError(f"the fixed effects {wide.names} have rank {rank} over the "
                         f"observations, less than their {p} columns: not identifiable")
    lab = np.asfortranarray(labels, dtype=np.int32)
    M = lab.shape[0]
    total = None
    for lo in range(0, N, fitmod.STATS_BLOCK):
        hi = min(N, lo + fitmod.STATS_BLOCK)
        y = np.asfortranarray(Y[lo:hi])
        x = np.asfortranarray(XR[lo:hi])
        dims = np.array([hi - lo, n, p], dtype=np.int32)
        length = np.zeros(1)
        fitmod._bind("fit_stats_design_length", 3)(y.ctypes.data, dims.ctypes.data,
                                                   length.ctypes.data)
        if not np.isfinite(length[0]):
            raise MemoryError(f"lmm: no scratch for the statistics of units {lo} to {hi - 1}")
        block = np.empty(int(length[0]))
        fitmod._bind("fit_stats_design", 5)(y.ctypes.data, dims.ctypes.data, x.ctypes.data,
                                            None, block.ctypes.data)
        if block[0] != DESIGN_TAG:
            raise MemoryError(f"lmm: no scratch for the statistics of units {lo} to {hi - 1}")
        if total is not None:
            fitmod._bind("fit_stats_design_add_length", 3)(total.ctypes.data, block.ctypes.data,
                                                           length.ctypes.data)
            out = np.empty(int(length[0]))
            fitmod._bind("fit_stats_design_add", 3)(total.ctypes.data, block.ctypes.data,
                                                    out.ctypes.data)
            if out[0] != DESIGN_TAG:
                raise MemoryError("lmm: no scratch for the sum of the statistics")
            block = out
        total = block
    est = np.empty((M, fitmod.FIT_COLUMNS + p), order="F")
    dims = np.array([n, p], dtype=np.int32)
    g = np.ascontiguousarray(np.maximum(lab.max(axis=1), 0), dtype=np.int32)
    mm = np.array([M], dtype=np.int32)
    flag = np.array([1 if reml else 0], dtype=np.int32)
    fitmod._bind("fit_stats_design_fit", 7)(total.ctypes.data, dims.ctypes.data, lab.ctypes.data,
                                            mm.ctypes.data, g.ctypes.data, flag.ctypes.data,
                                            est.ctypes.data)
    if np.isnan(est[:, 12]).any():
        raise MemoryError(f"lmm: no scratch to fit the statistics of {N} units ({n} cells, "
                          f"p = {p})")
    model = fitmod._Model(labels, wide.F, n, None, reml, threads, None)
    return model.result(est)


DESIGN_TAG = 1263686500.0  # KORVAL_STATS_DESIGN_TAG


def _effects(Y, F, lab, s, A, B, beta):
    """X'V^-1 X summed over the units, the conditional modes of the unit and unit:group effects
    and their conditional variances (NaN for a group a unit observes no cell of): the
    library's fit_effects, over blocks of units (the information added in their order)."""
    from . import _fit as fitmod

    N, n = Y.shape
    p = F.shape[-1]
    per_row = F.ndim == 3  # a design per unit (N, n, p)
    G = max(int(lab.max()), 0) if lab.size else 0
    labels = np.ascontiguousarray(lab, dtype=np.int32)
    ng = np.array([G], dtype=np.int32)
    var = np.array([s, A, B], dtype=np.float64)
    bvec = np.ascontiguousarray(beta, dtype=np.float64) if p else np.zeros(1)
    shared = None if per_row else (np.asfortranarray(F, dtype=np.float64) if p else np.zeros(1))
    XtVX = np.zeros((p, p))
    b, vb = np.empty(N), np.empty(N)
    a, va = np.empty((N, G)), np.empty((N, G))
    fn = fitmod._bind("fit_effects", 10)
    finite = bool(np.isfinite(var).all() and np.isfinite(bvec).all())  # NaN then: no scratch
    for lo in range(0, N, fitmod.STATS_BLOCK):
        hi = min(N, lo + fitmod.STATS_BLOCK)
        y = np.asfortranarray(Y[lo:hi], dtype=np.float64)
        x = (np.asfortranarray(F[lo:hi], dtype=np.float64) if p else np.zeros(1)) if per_row \
            else shared
        dims = np.array([hi - lo, n, p, 1 if per_row else 0], dtype=np.int32)
        info = np.empty((p, p), order="F")
        unit = np.empty((hi - lo, 2), order="F")
        group = np.empty((hi - lo, G, 2), order="F")
        fn(y.ctypes.data, dims.ctypes.data, x.ctypes.data, labels.ctypes.data, ng.ctypes.data,
           var.ctypes.data, bvec.ctypes.data, info.ctypes.data, unit.ctypes.data,
           group.ctypes.data)
        if finite and (np.isnan(info).any() or np.isnan(unit[:, 0]).any()):
            raise MemoryError(f"lmm: no scratch for the random effects of units {lo} to {hi - 1}")
        XtVX += info
        b[lo:hi], vb[lo:hi] = unit[:, 0], unit[:, 1]
        a[lo:hi], va[lo:hi] = group[:, :, 0], group[:, :, 1]
    return XtVX, b, vb, a, va


class LmmResult:
    """A fit of korval.lmm, in statsmodels' idiom.

    params, bse, tvalues   fixed effects, their standard errors and t values (pandas Series)
    llf, aic, bic, nobs    log-likelihood (REML criterion when reml), criteria, observations
    vcomp                  variances: the unit's, the unit:group's and the residual's
    random_effects         conditional modes: {unit: Series, "unit:group": Series}
    random_effects_var     their conditional variances (given the fixed effects)
    fittedvalues, resid    per observation, indexed like the data
    cov_params(), conf_int(), predict(newdata), summary(), to_frame()
    """

    def __init__(self, wide, labels, est, m, reml, formula):
        pd, _ = _pandas()
        self.formula, self.reml, self.model = formula, reml, wide
        self.converged = bool(est.converged[m])
        s, A, B = float(est.rowvar[m]), float(est.groupvar[m]), float(est.commonvar[m])
        beta = est.beta[m].copy()
        grouped = bool(labels.max() > 0) if labels.size else False
        self.llf = float(est.loglik[m])
        self.nobs = int(est.nobs[m])
        self.df_modelwc = int(est.npar[m])
        self.aic = -2 * self.llf + 2 * self.df_modelwc
        self.bic = -2 * self.llf + math.log(self.nobs) * self.df_modelwc
        XtVX, b, vb, a, va = _effects(wide.Y, wide.F if wide.XR is None else wide.XR, labels,
                                      s, A, B, beta)
        self._cov = np.linalg.inv(XtVX)
        names = wide.names
        self.params = pd.Series(beta, index=names, name="params")
        self.bse = pd.Series(np.sqrt(np.diag(self._cov)), index=names, name="bse")
        self.tvalues = self.params / self.bse
        unit, group = wide.unit, self._group_name(labels)
        self.vcomp = {unit: B, "Residual": s}
        se = {unit: float(est.se_commonvar[m]), "Residual": float(est.se_rowvar[m])}
        if grouped:
            self.vcomp = {f"{unit}:{group}": A, unit: B, "Residual": s}
            se = {f"{unit}:{group}": float(est.se_groupvar[m]), **se}
        self.vcomp_se = se
        self.scale = s
        uidx = pd.Index(wide.units, name=unit)
        self.random_effects = {unit: pd.Series(b, index=uidx, name=unit)}
        self.random_effects_var = {unit: pd.Series(vb, index=uidx, name=unit)}
        if grouped:
            levels = self._levels
            mi = pd.MultiIndex.from_product([wide.units, levels], names=[unit, group])
            present = ~np.isnan(va.reshape(-1))
            key = f"{unit}:{group}"
            self.random_effects[key] = pd.Series(a.reshape(-1)[present], index=mi[present],
                                                 name=key)
            self.random_effects_var[key] = pd.Series(va.reshape(-1)[present],
                                                     index=mi[present], name=key)
        u = wide.unit_code - 1
        fixed = wide.X @ beta
        re_part = b[u]
        if grouped:
            re_part = re_part + a[u, labels[wide.cell - 1] - 1]
        self.fittedvalues = pd.Series(fixed + re_part, index=wide.index, name="fitted")
        self.resid = pd.Series(wide.y - self.fittedvalues.to_numpy(), index=wide.index,
                               name="resid")
        self._b, self._a, self._labels = b, a, labels

    def _group_name(self, labels):
        w = self.model
        if hasattr(self, "_grouping"):
            return self._grouping
        self._grouping, self._levels = w.group, getattr(w, "groups", [])
        return self._grouping

    def cov_params(self):
        """The covariance of the fixed effects (a DataFrame)."""
        pd, _ = _pandas()
        return pd.DataFrame(self._cov, index=self.params.index, columns=self.params.index)

    def conf_int(self, alpha=0.05, method="profile"):
        """Intervals of the fixed effects, (lower, upper) per row of a DataFrame: by profile
        likelihood as lme4's confint (method="profile", korval/_profile.py), or Wald."""
        if method == "profile":
            from . import _profile
            return _profile.conf_int(self, alpha)
        if method != "wald":
            raise ValueError(f"method must be 'profile' or 'wald'; got {method!r}")
        pd, _ = _pandas()
        from statistics import NormalDist
        z = NormalDist().inv_cdf(1 - alpha / 2)
        return pd.DataFrame({"lower": self.params - z * self.bse,
                             "upper": self.params + z * self.bse})

    def vcomp_conf_int(self, alpha=0.05, method="profile"):
        """Intervals of the variances: by profile likelihood as lme4's confint
        (method="profile": variance, lower, upper, lme4's name and the standard deviation's
        ends), or Wald from their standard errors (observed information), the lower end held
        at 0, NaN for a variance estimated at 0."""
        if method == "profile":
            from . import _profile
            return _profile.vcomp_conf_int(self, alpha)
        if method != "wald":
            raise ValueError(f"method must be 'profile' or 'wald'; got {method!r}")
        pd, _ = _pandas()
        from statistics import NormalDist
        z = NormalDist().inv_cdf(1 - alpha / 2)
        v = pd.Series(self.vcomp)
        se = pd.Series(self.vcomp_se)
        return pd.DataFrame({"variance": v, "se": se, "lower": (v - z * se).clip(lower=0.0),
                             "upper": v + z * se})

    def predict(self, newdata=None, *, re=True, allow_new_levels=False):
        """Predictions for newdata (default: the data fitted), with the random effects of
        the units and groups that the fit knows (re=False: the fixed part only). A unit or
        group the fit has not seen is an error unless allow_new_levels, which gives it 0."""
        if newdata is None:
            return self.fittedvalues.copy() if re else self.fittedvalues - (
                self.fittedvalues - self.model.X @ self.params.to_numpy())
        pd, patsy = _pandas()
        (X,) = patsy.build_design_matrices([self.model.design_info], newdata,
                                           return_type="dataframe")
        out = X.to_numpy() @ self.params.to_numpy()
        if re:
            w = self.model
            units = {u: i for i, u in enumerate(w.units)}
            levels = {g: j for j, g in enumerate(getattr(self, "_levels", []))}
            for k, (row, ix) in enumerate(zip(newdata.loc[X.index].itertuples(index=False),
                                              X.index)):
                rec = newdata.loc[ix]
                i = units.get(rec[w.unit])
                if i is None:
                    if not allow_new_levels:
                        raise ValueError(f"newdata: unit {rec[w.unit]!r} (row {ix!r}) was not "
                                         f"in the data fitted (allow_new_levels=True gives it 0)")
                    continue
                out[k] += self._b[i]
                if w.group and self._a.shape[1]:
                    j = levels.get(rec[w.group])
                    if j is None and not allow_new_levels:
                        raise ValueError(f"newdata: group {rec[w.group]!r} (row {ix!r}) was "
                                         f"not in the data fitted")
                    if j is not None:
                        out[k] += self._a[i, j]
        return pd.Series(out, index=X.index, name="predicted")

    def to_frame(self):
        """The fixed effects with standard errors, t values and Wald intervals."""
        pd, _ = _pandas()
        ci = self.conf_int(method="wald")
        return pd.DataFrame({"estimate": self.params, "se": self.bse, "t": self.tvalues,
                             "lower": ci["lower"], "upper": ci["upper"]})

    def summary(self):
        """The fit in lme4's layout, as text."""
        w = self.model
        lines = [f"Linear mixed model fit by {'REML' if self.reml else 'maximum likelihood'} "
                 f"(korval)", f"Formula: {self.formula}", ""]
        if self.reml:
            lines.append(f"REML criterion at convergence: {-2 * self.llf:.4f}")
        else:
            lines.append(f"{'AIC':>10} {'BIC':>10} {'logLik':>10} {'deviance':>10}")
            lines.append(f"{self.aic:10.4f} {self.bic:10.4f} {self.llf:10.4f} "
                         f"{-2 * self.llf:10.4f}")
        r = self.resid.to_numpy() / math.sqrt(self.scale)
        q = np.quantile(r, [0, 0.25, 0.5, 0.75, 1])
        lines += ["", "Scaled residuals:", "     Min       1Q   Median       3Q      Max",
                  " ".join(f"{v:8.4f}" for v in q), "", "Random effects:",
                  f" {'Groups':<20} {'Name':<12} {'Variance':>12} {'Std.Dev.':>10}"]
        for k, v in self.vcomp.items():
            lines.append(f" {k:<20} {'(Intercept)' if k != 'Residual' else '':<12} "
                         f"{v:12.4f} {math.sqrt(max(v, 0.0)):10.4f}")
        counts = ", ".join(f"{k}, {len(v)}" for k, v in self.random_effects.items())
        lines += [f"Number of obs: {self.nobs}, groups:  {counts}", "", "Fixed effects:",
                  f" {'':<20} {'Estimate':>12} {'Std. Error':>12} {'t value':>9}"]
        for name in self.params.index:
            lines.append(f" {name:<20} {self.params[name]:12.4f} {self.bse[name]:12.4f} "
                         f"{self.tvalues[name]:9.3f}")
        if len(self.params) > 1:
            sd = np.sqrt(np.diag(self._cov))
            corr = self._cov / np.outer(sd, sd)
            lines += ["", "Correlation of Fixed Effects:"]
            short = [n[:8] for n in self.params.index]
            lines.append(" " * 10 + " ".join(f"{n:>8}" for n in short[:-1]))
            for i in range(1, len(short)):
                lines.append(f"{short[i]:<10}" + " ".join(f"{corr[i, j]:8.3f}"
                                                          for j in range(i)))
        if not self.converged:
            lines += ["", "The fit did not converge."]
        del w
        return "\n".join(lines)

    def __repr__(self):
        return (f"<korval.LmmResult {self.formula!r}: llf={self.llf:.6g}, "
                f"{'REML' if self.reml else 'ML'}, nobs={self.nobs}>")


def lmm(formula, data, reml=True, *, threads=None):
    """Fits y ~ fixed + (1 | unit) [+ (1 | unit:group)] to long data, as lme4's lmer does.

    formula  a string; the fixed part is any patsy formula (factors, interactions, covariates
             at the unit or the cell level); the random part (1 | unit), (1 | unit:group) or
             (1 | unit/group). Any other term is an error naming it.
    data     a pandas DataFrame with one row per observation; rows missing the response, a
             fixed-effects variable, the unit or the group are left out (as lme4 does).
    reml     REML (the default, as lmer) or maximum likelihood.

    Returns an LmmResult.
    """
    wide = _Wide(formula, data, env=_caller())
    labels = wide.group_code if wide.group else np.zeros(wide.F.shape[0], dtype=np.int64)
    est = _fit_wide(wide, labels[None, :], bool(reml), threads)
    res = LmmResult(wide, labels, est, 0, bool(reml), formula)
    return res


class Comparison:
    """The candidate groupings of korval.lmm_compare, best first by AIC.

    table  a DataFrame: loglik, npar, AIC, BIC, dAIC, dBIC, Akaike weight, and the
           likelihood-ratio test against the model without a grouping (chi2 on 1 df, p)
    fit(name)  the LmmResult of one candidate (or of None, the model without a grouping)
    plot()     dAIC by grouping (matplotlib)
    """

    def __init__(self, table, fits):
        self.table, self._fits = table, fits

    def fit(self, name=None):
        return self._fits[name]()

    def plot(self, ax=None):
        import matplotlib.pyplot as plt
        if ax is None:
            _, ax = plt.subplots(figsize=(6, 0.4 * len(self.table) + 1))
        t = self.table.iloc[::-1]
        ax.barh([str(g) for g in t.index], t["dAIC"])
        ax.set_xlabel("AIC - best AIC")
        return ax

    def __repr__(self):
        return self.table.to_string()


def lmm_compare(formula, data, groupings, reml=False, *, threads=None):
    """Fits y ~ fixed + (1 | unit) + (1 | unit:g) for every candidate grouping g in one call.

    formula    with (1 | unit) only: the model every candidate extends
    groupings  names of factors in data, or ':'-joined names for their combinations
               ("Variety", "nitro", "Variety:nitro"), or one-sided formulas ("~ Variety")
    reml       maximum likelihood by default, so that the criteria compare across groupings

    Returns a Comparison (table ranked by AIC, each fit, a plot).
    """
    from scipy.stats import chi2
    pd, _ = _pandas()
    if isinstance(groupings, str):
        groupings = [groupings]
    names = []
    for g in groupings:
        if not isinstance(g, str) or not g.strip().lstrip("~").strip():
            raise ValueError(f"groupings must be factor names or one-sided formulas; got {g!r}")
        names.append(g.strip().lstrip("~").strip().replace(" ", ""))
    factors = sorted({f for n in names for f in n.split(":")})
    wide = _Wide(formula, data, factors, env=_caller())
    if wide.group:
        raise ValueError(f"lmm_compare: the formula carries (1 | {wide.unit}:{wide.group}); "
                         f"give (1 | {wide.unit}) only and the candidates as groupings")
    labs = [np.zeros(wide.F.shape[0], dtype=np.int64)]
    levels = [[]]
    for n in names:
        c, lv = wide.labels(n.split(":"))
        labs.append(c)
        levels.append(lv)
    est = _fit_wide(wide, np.array(labs), bool(reml), threads)
    base = float(est.loglik[0])
    rows = []
    for m, name in enumerate([None] + names):
        npar = int(est.npar[m])
        ll = float(est.loglik[m])
        aic = -2 * ll + 2 * npar
        bic = -2 * ll + math.log(int(est.nobs[m])) * npar
        lr = max(0.0, 2 * (ll - base)) if m else np.nan
        rows.append({"grouping": name if name else "(none)", "loglik": ll, "npar": npar,
                     "AIC": aic, "BIC": bic, "chi2": lr,
                     "p": float(chi2.sf(lr, 1)) if m else np.nan,
                     "converged": bool(est.converged[m])})
    table = pd.DataFrame(rows).set_index("grouping")
    table["dAIC"] = table["AIC"] - table["AIC"].min()
    table["dBIC"] = table["BIC"] - table["BIC"].min()
    wts = np.exp(-0.5 * table["dAIC"])
    table["weight"] = wts / wts.sum()
    table = table.sort_values("AIC", kind="stable")[
        ["loglik", "npar", "AIC", "BIC", "dAIC", "dBIC", "weight", "chi2", "p", "converged"]]

    def one(m, name):
        def make():
            wide.group = name.replace(":", "_") if name else None
            wide.groups = levels[m]
            r = LmmResult(wide, labs[m], est, m, bool(reml), formula + (
                f" + (1 | {wide.unit}:{name})" if name else ""))
            r._grouping, r._levels = name, levels[m]
            return r
        return make

    fits = {name: one(m, name) for m, name in enumerate([None] + names)}
    return Comparison(table, fits)
