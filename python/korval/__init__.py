"""KORVAL from Python: exact structured-covariance normal densities and quadratic forms.

    import numpy as np, korval
    x = np.array([[1.0, -1.0]])                 # one observation per row
    korval.like(x, rowvar=1.0, groupvar=1.0, commonvar=0.5, labels=[[1, 1], [1, 2]])
    # array([[0.02927492, 0.03940917]])          # one column per grouping

like     densities (or log densities) under s_i*I + B*J + A*sum_j g_j g_j^T
product  quadratic forms x_i^T M_k x_i
fit      ML / REML estimates of s, A, B and the fixed effects for every grouping
fit_stats, add_stats, fit_from_stats   fit over rows in blocks: statistics, their sum, the fit
lmm      lme4's y ~ fixed + (1 | unit) + (1 | unit:group) on long data (pandas)

Both call the routines of KORVAL.so by name; see korval.library_path() for the file in use.
"""

from ._api import like, product
from . import _version
from ._fit import (FitResult, FitStats, Ranking, add_stats, fit, fit_from_stats, fit_stats,
                   rank_groupings)
from ._library import LibraryError, library_path
from ._lmm import Comparison, LmmResult, lmm, lmm_compare

__all__ = ["like", "product", "library_path", "LibraryError"]
__all__ += ["fit", "rank_groupings", "FitResult", "Ranking", "fit_stats", "add_stats",
            "fit_from_stats", "FitStats"]
__all__ += ["lmm", "lmm_compare", "LmmResult", "Comparison"]
__version__ = _version.version
