"""Profile-likelihood confidence intervals of a korval.lmm fit, as lme4's
confint(m, method = "profile"): the library's fit_stats_confint on the statistics of the wide
table the fit holds.

As in lme4 the model is fitted by maximum likelihood (a REML fit's intervals are those of its
ML refit), and each end is where the signed root deviance
zeta = sign(x - xhat) sqrt(D(x) - D(xhat)) of the parameter's profile (the others maximised)
meets -/+ z, z the normal quantile at 1 - alpha/2; the library solves for the roots on the
scale of the standard deviations and of the fixed effects. A standard deviation whose profile
does not reach -z before 0 has lower end 0, as in lme4. lme4 reads its ends off a spline
through a grid of profile points; these are the roots themselves (about 1e-4 of the value from
lme4's on its examples, 6e-4 at most on the oats split plot).
"""

import warnings

import numpy as np

from . import _blocks, _check, _fit


def _alpha(alpha):
    if isinstance(alpha, bool) or not isinstance(alpha, (int, float, np.floating, np.integer)) \
            or not (0.0 < float(alpha) < 1.0):
        raise ValueError(f"alpha must be a number strictly between 0 and 1; got {alpha!r}")
    return float(alpha)


def _ends(result, alpha, threads=None):
    """The library's intervals for sqrt(s), sqrt(A), sqrt(B) and the fixed effects: an array
    (3 + p, 2) of (lower, upper); NaN where the profile does not reach the cut-off. The ends
    are computed alone, in blocks on worker threads (every core unless told; the bits of one
    call), the calling thread answering Ctrl-C."""
    w = result.model
    if w.XR is not None:
        raise ValueError(
            "profile intervals need a fixed-effects design shared by the units, and this fit "
            f"has covariates that vary by unit ({', '.join(w.unit_columns)}): use "
            "method='wald'")
    stats = _fit.fit_stats(w.Y, threads=1)
    F = np.asfortranarray(w.F, dtype=np.float64)
    n, p = F.shape
    labels = np.ascontiguousarray(result._labels, dtype=np.int32)
    G = np.array([int(labels.max()) if labels.size else 0], dtype=np.int32)
    M = np.array([1], dtype=np.int32)
    level = np.array([1.0 - alpha])
    Fc = F if p else np.zeros(1)
    fn = _fit._bind("fit_stats_confint", 8)
    count = 2 * (3 + p)

    def call(lo, hi, out, alone):
        dims = np.array([n, p, lo, hi - lo], dtype=np.int32)
        fn(stats.array.ctypes.data, dims.ctypes.data, Fc.ctypes.data, labels.ctypes.data,
           M.ctypes.data, G.ctypes.data, level.ctypes.data, out.ctypes.data)

    # A fit's work (as korval.fit bounds it), some 30 profile points an end.
    _, _, cells, _, squares = stats.shape()
    work = 200.0 * (squares + cells * (p + 1) ** 2) * 30 * count
    out = _blocks.run(count, 1, _check.threads(threads), call, inline=work <= _fit.INLINE_WORK)
    return out.reshape(3 + p, 2)


def _grouped(result):
    return result._labels.size > 0 and int(result._labels.max()) > 0


def _warn_missing(names, ends):
    bad = [nm for nm, row in zip(names, ends) if np.isnan(row).any()]
    if bad:
        warnings.warn(f"the profile of {', '.join(bad)} does not reach the cut-off on every "
                      f"side (or its fit fails): NaN", RuntimeWarning, stacklevel=3)


def conf_int(result, alpha):
    """Profile intervals of the fixed effects: a DataFrame (lower, upper) indexed like params."""
    import pandas as pd

    alpha = _alpha(alpha)
    ends = _ends(result, alpha)[3:]
    names = list(result.params.index)
    _warn_missing(names, ends)
    return pd.DataFrame({"lower": ends[:, 0], "upper": ends[:, 1]}, index=result.params.index)


def vcomp_conf_int(result, alpha):
    """Profile intervals of the variances (the squares of the standard deviations' ends), with
    lme4's names and standard-deviation ends beside them."""
    import pandas as pd

    alpha = _alpha(alpha)
    ends = _ends(result, alpha)
    keys = list(result.vcomp)  # [unit:group,] unit, Residual
    rows = ([1] if _grouped(result) else []) + [2, 0]
    sd = ends[rows]
    _warn_missing(keys, sd)
    lme4 = [f".sig{k + 1:02d}" for k in range(len(rows) - 1)] + [".sigma"]
    v = pd.Series(result.vcomp)
    return pd.DataFrame({"variance": v.to_numpy(), "lower": sd[:, 0] ** 2,
                         "upper": sd[:, 1] ** 2, "name": lme4, "sd": np.sqrt(v.to_numpy()),
                         "sd_lower": sd[:, 0], "sd_upper": sd[:, 1]}, index=v.index)
