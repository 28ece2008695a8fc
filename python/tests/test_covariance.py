"""Calls whose covariance is not positive definite for some row and grouping are refused by
default, with the row and grouping (numbered from 0), the value and the reason; the decision is
the one under which the library's loglike gives a number rather than NaN, to the last bit."""

from fractions import Fraction

import numpy as np
import pytest

from conftest import korval, same_bits

THIRD = -1 / 3  # 3 * THIRD > -1 exactly, though 1.0 + 3 * THIRD == 0.0 in double arithmetic
JUST_ABOVE_HALF = np.nextafter(-0.5, 0.0)


def case(labels, rowvar=1.0, groupvar=0.5, commonvar=0.5, ngroups=None):
    labels = np.atleast_2d(labels)
    n = labels.shape[1]
    N = np.size(rowvar) if np.ndim(rowvar) else 3
    x = np.linspace(-1.0, 1.0, N * n).reshape(N, n)
    return dict(data=x, rowvar=rowvar, groupvar=groupvar, commonvar=commonvar, labels=labels,
                ngroups=ngroups)


# (arguments, the message expected, None where the call is valid; like's own where it differs)
NEG = r"groupvar -?[0-9.e-]+ is negative, and like forms each group's term from sqrt"
CASES = [
    # the row's own variance
    (case([1, 1, 2], rowvar=[1.0, 1.0, -1.0, 1.0]),
     r"rowvar must be positive and finite.*got -1.0 of row 2 \(rows and groupings are "
     r"numbered from 0\).*check=False"),
    (case([1, 1, 2], rowvar=0.0), r"rowvar must be positive and finite.*got 0.0: no "),
    (case([1, 1, 2], rowvar=[1.0, np.nan]), r"rowvar must be positive.*got nan of row 1"),
    (case([1, 1, 2], rowvar=[1.0, np.inf]), r"rowvar must be positive.*got inf of row 1"),
    (case([1, 1, 2], groupvar=np.inf), r"groupvar must be finite; got inf"),
    (case([1, 1, 2], commonvar=np.nan), r"commonvar must be finite; got nan"),
    # a group's variance s + k*A
    (case([1, 1, 2], groupvar=-0.5),
     r"groupvar -0.5 leaves every row, grouping 0 \(rows and groupings are numbered from 0\) "
     r"without a positive-definite covariance: its group labelled 1 has 2 columns, and "
     r"rowvar \+ 2\*groupvar = 1.0 \+ 2\*\(-0.5\) is not positive", NEG),
    (case([[1, 2, 3], [1, 1, 2]], rowvar=[2.0, 2.0, 0.9, 1.0], groupvar=-0.5),
     r"groupvar -0.5 leaves row 2, grouping 1 .*group labelled 1 has 2 columns", NEG),
    (case([[4, 4, 4, 1]], groupvar=-0.34), r"group labelled 4 has 3 columns", NEG),
    (case([5, 5, 5], groupvar=THIRD), None, NEG),  # exactly positive, by 2**-54
    (case([1, 0, 5], groupvar=-0.6, ngroups=2), None, NEG),  # 0 and 5 are in no group
    (case([2, 2, 1], groupvar=-0.6, ngroups=1), None, NEG),  # label 2 is above ngroups
    (case([1, 2, 3], groupvar=-0.9999), None, NEG),  # groups of one column
    (case([[0, 0, 0], [1, 2, 0]], groupvar=-0.5), None, r"grouping 1 .*non-empty group"),
    (case([0, 0, 0], groupvar=-5.0, ngroups=3), None),  # only empty groups: like copes
    # the common term: 1 + B*w, w = sum k/(s + k*A) + u/s
    (case([0, 0], commonvar=-0.5),
     r"commonvar -0.5 makes the covariance of every row, grouping 0 \(rows and groupings are "
     r"numbered from 0\) indefinite: 1 \+ commonvar\*w = 0 is not positive, where w = 2 .*"
     r"over its 0 groups.*2 ungrouped ones, at rowvar 1.0; commonvar must exceed -1/w = -0.5"),
    (case([0, 0], commonvar=JUST_ABOVE_HALF), None),
    (case([1, 1, 2, 0], groupvar=1.0, commonvar=-0.5, ngroups=2),
     r"commonvar -0.5 makes .*grouping 0 .* w = 2.16666.*its 2 groups.* 1 ungrouped"),
    (case([1, 1, 2, 0], groupvar=1.0, commonvar=-0.4, ngroups=2), None),
    (case([[1, 1], [0, 0]], rowvar=[3.0, 2.0, 0.5, 1.0, 0.4], groupvar=1.0, commonvar=-0.3),
     r"commonvar -0.3 makes the covariance of row 2, grouping 1 "),
    # per grouping its own threshold: grouping 0 fails from s <= 1, grouping 1 only near 0.6
    (case([[0, 0, 0, 0], [1, 1, 0, 0]], rowvar=[2.0, 0.65, 0.9, 3.0], groupvar=1.0,
          commonvar=-0.25), r"of row 1, grouping 0 "),
    (case([[1, 1, 0, 0], [0, 0, 0, 0]], rowvar=[2.0, 0.9, 0.65, 3.0], groupvar=1.0,
          commonvar=-0.25), r"of row 1, grouping 1 "),
    (case([[1, 1, 0, 0]], rowvar=[2.0, 0.9, 0.6, 3.0], groupvar=1.0, commonvar=-0.25),
     r"of row 2, grouping 0 "),
    # both negative, still positive definite
    (case([1, 1, 2, 2], groupvar=-0.2, commonvar=-0.1), None, NEG),
    (case([1, 1, 2, 2], groupvar=0.2, commonvar=-0.1), None),
]
CASES = [c if len(c) == 3 else (*c, c[1]) for c in CASES]


@pytest.mark.parametrize("args,message,like_message", CASES,
                         ids=[f"{i}-{'ok' if m is None else m[:30]}" for i, (_, m, _) in
                              enumerate(CASES)])
def test_covariance_must_be_positive_definite(raw, need_loglike, args, message, like_message):
    for log, expect in ((True, message), (False, like_message)):
        if expect is None:
            got = korval.like(**args, log=log)
            assert np.isfinite(got).all()
        else:
            with pytest.raises(ValueError, match=expect):
                korval.like(**args, log=log)
        # check=False is the library's result, whatever it is.
        G = args["ngroups"]
        lab = args["labels"]
        G = np.maximum(lab.max(axis=1), 0) if G is None else np.broadcast_to(G, lab.shape[:1])
        N = args["data"].shape[0]
        want = raw.like(args["data"], np.broadcast_to(args["rowvar"], (N,)), args["groupvar"],
                        args["commonvar"], lab, G, name="loglike" if log else "like")
        assert same_bits(korval.like(**args, log=log, check=False), want)


def exactly_positive_definite(s, A, B, labels, G):
    """The closed-form conditions in rational arithmetic, a covariance within a relative 2**-80
    of singular counting as singular."""
    s, A, B, tau = Fraction(s), Fraction(A), Fraction(B), Fraction(2) ** -80
    if s <= 0:
        return False
    grouped = labels[(labels >= 1) & (labels <= G)]
    sizes = np.unique(grouped, return_counts=True)[1] if grouped.size else []
    if any(s + int(k) * A <= tau * (s + int(k) * abs(A)) for k in sizes):
        return False
    w = sum((int(k) / (s + int(k) * A) for k in sizes), Fraction(labels.size - grouped.size) / s)
    return 1 + B * w > tau * (1 + abs(B) * w)


def test_refusals_are_exact_and_cover_loglike_nans(raw, need_loglike, rng):
    # Values at, and a few bits either side of, each boundary: the check refuses a pair exactly
    # when its covariance is not positive definite (by a relative 2**-80), and so wherever the
    # library's loglike gives NaN (it decides in 113-bit arithmetic, so a covariance singular
    # to the last bit may give it a number).
    tried = refused = differ = 0
    for _ in range(400):
        n = int(rng.integers(1, 7))
        labels = rng.integers(0, 4, size=(1, n))
        G = int(rng.integers(0, 4))
        s = float(rng.choice([0.5, 1.0, 2.0, 3.0, 1e-300, 7.25e200]))
        grouped = labels[(labels >= 1) & (labels <= G)]
        sizes = np.unique(grouped, return_counts=True)[1] if grouped.size else np.array([1])
        k = int(rng.choice(sizes))
        A = float(rng.choice([-s / k, 0.5 * s, -0.5 * s / k, 0.0]))
        A = float(np.nextafter(A, rng.choice([-np.inf, np.inf]))) if rng.random() < 0.5 else A
        u = n - grouped.size
        with np.errstate(over="ignore", divide="ignore"):
            w = float(np.sum([c / (s + c * A) for c in sizes if grouped.size and s + c * A > 0]))
            w += u / s
            B = -1.0 / w if w > 0 else -1.0
        for _ in range(int(rng.integers(0, 3))):
            B = float(np.nextafter(B, rng.choice([-np.inf, np.inf])))
        if rng.random() < 0.2:
            B = float(rng.uniform(-1, 1))
        x = rng.normal(size=(1, n))
        nan = bool(np.isnan(raw.like(x, [s], A, B, labels, [G], name="loglike")[0, 0]))
        try:
            korval.like(x, s, A, B, labels, G, log=True)
            refusal = False
        except ValueError:
            refusal = True
        assert refusal == (not exactly_positive_definite(s, A, B, labels, G)), (labels, G, s, A, B)
        assert refusal or not nan, (labels, G, s, A, B)
        tried += 1
        refused += refusal
        differ += refusal != nan
    assert 0 < refused < tried and differ < tried // 20  # both sides reached, rarely apart


def test_a_nan_for_a_valid_row_is_an_error_not_a_result():
    # s + n*B = 0: the start of like's order of operations, s*I + B*J, is singular, although
    # the covariance with its group, [[1.5, 0.5], [0.5, 1.5]], is positive definite.
    args = case([1, 1], rowvar=1.0, groupvar=1.0, commonvar=-0.5)
    with pytest.raises(ValueError, match=r"like gives NaN for row 0 and grouping 0 \(numbered "
                                         r"from 0\).*singular intermediate.*log=True"):
        korval.like(**args)
    assert np.isnan(korval.like(**args, check=False)).all()
    assert np.isfinite(korval.like(**args, log=True)).all()
    # A NaN in the data is the row's own, and comes back as it is.
    args["data"] = args["data"].copy()
    args["data"][1, 0] = np.nan
    args["commonvar"] = 0.5
    out = korval.like(**args)
    assert np.isnan(out[1]).all() and np.isfinite(out[[0, 2]]).all()
