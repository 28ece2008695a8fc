"""The covariance rule of like: whether every (row, grouping) pair has a positive-definite
covariance, decided exactly. The one entry point is check(); nothing else in the package
depends on how it decides.
"""

import math
from fractions import Fraction

import numpy as np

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


def check(s, scalar_s, A, B, lab, G, log):
    """ValueError unless every (row, grouping) pair has a positive-definite covariance (and,
    for like, a groupvar that like can use).

    s (N,) float64 variances (scalar_s: the caller gave one for every row), A and B (1,)
    float64, lab (M, n) int32 labels, G (M,) int32 group counts, log whether loglike is asked
    for. Returns None; the message names the row and grouping at fault.
    """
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
