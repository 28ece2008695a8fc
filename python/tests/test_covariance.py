"""Calls whose covariance is not positive definite for some row and grouping are refused by
default, with the row and grouping (numbered from 0), the value and the reason; the decision is
the library's check, the one under which loglike gives a number rather than NaN, to the last
bit. like's densities that check flags (a nearly singular intermediate of like's order, a
determinant out of range) are compared with exp(loglike) and refused where they differ."""

import re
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
ACCURACY = r"like's density for row [0-9]+, grouping 0 .*nearly singular intermediate"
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
    (case([0, 0], commonvar=JUST_ABOVE_HALF), None, ACCURACY),  # singular but for 2**-53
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
    # within a relative 2**-80 of singular, yet positive definite: 1 + B*w = 2**-106 with
    # w = 2**53 + 1, decided as loglike decides it (the densities are 0 for these rows)
    (case([1, 0], rowvar=2.0**-53, groupvar=1 - 2.0**-53, commonvar=-(2.0**-53 - 2.0**-106)),
     None),
    (case([1, 0], rowvar=1.0, groupvar=-(1 - 2.0**-53), commonvar=-(2.0**-53 - 2.0**-106)),
     None, NEG),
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


def exactly_positive_definite(s, A, B, labels, G, margin=0):
    """The closed-form conditions in rational arithmetic; with a margin, a covariance within a
    relative margin of singular counts as singular."""
    s, A, B, tau = Fraction(s), Fraction(A), Fraction(B), Fraction(margin)
    if s <= 0:
        return False
    grouped = labels[(labels >= 1) & (labels <= G)]
    sizes = np.unique(grouped, return_counts=True)[1] if grouped.size else []
    if any(s + int(k) * A <= tau * (s + int(k) * abs(A)) for k in sizes):
        return False
    w = sum((int(k) / (s + int(k) * A) for k in sizes), Fraction(labels.size - grouped.size) / s)
    return 1 + B * w > tau * (1 + abs(B) * w)


REFUSED = r"^(rowvar|groupvar|commonvar) "  # a refusal before any work, not a density's


def test_refusals_are_the_librarys_and_loglikes_nans(raw, need_loglike, rng):
    # Values at, and a few bits either side of, each boundary: the package refuses a pair
    # exactly where the library's check gives status 1, which is where loglike gives NaN for a
    # finite row (decided in 113-bit arithmetic: a covariance singular to the last bit may get a
    # number, one within 2**-80 of singular does). like refuses status 4 too.
    tried = refused = inexact = 0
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
        status = int(raw.check([s], A, B, labels, [G])[0, 0])
        where = (labels, G, s, A, B, status)
        for log, refuse in ((True, status == 1), (False, status in (1, 4))):
            try:
                korval.like(x, s, A, B, labels, G, log=log)
                refusal = False
            except ValueError as e:
                refusal = re.match(REFUSED, str(e)) is not None
                assert refusal or not log, where  # loglike's values need no comparison
            assert refusal == refuse, (log, *where)
        assert (status == 1) == nan, where
        tried += 1
        refused += status == 1
        inexact += (status == 1) != (not exactly_positive_definite(s, A, B, labels, G))
    assert 0 < refused < tried and inexact < tried // 20  # both sides reached, rarely apart


def test_the_old_margin_is_gone(raw, need_loglike):
    # 1 + B*w = 2**-106 exactly (w = 2**53 + 1): positive definite, by a relative 6e-33, which
    # the package once refused as within 2**-80 of singular. Now loglike's own rule decides.
    s, A, B = 2.0**-53, 1 - 2.0**-53, -(2.0**-53 - 2.0**-106)
    labels = np.array([[1, 0]])
    assert exactly_positive_definite(s, A, B, labels, 1)
    assert not exactly_positive_definite(s, A, B, labels, 1, margin=2.0**-80)
    assert raw.check([s], A, B, labels, [1])[0, 0] != 1
    x = np.array([[0.3, -0.2], [1e-9, 2e-9]])
    got = korval.like(x, s, A, B, labels, log=True)
    assert np.isfinite(got).all()
    assert same_bits(got, raw.like(x, [s, s], A, B, labels, [1], name="loglike"))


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


def issue_rows():
    return np.random.default_rng(0).normal(size=(5, 4))


STEEP = np.array([[0.3, -0.4], [1e6, 1e6], [1.0, -1.0], [np.nan, 1.0], [np.inf, 0.0]])
WIDE = np.random.default_rng(1).normal(size=(3, 300)) * np.sqrt(1e-3)
# (data, rowvar, groupvar, commonvar, labels, the message expected; None: like's own bits)
ACCURACY_CASES = [
    # s + n*B = 1 - 4*0.249999999999999 = 4e-15 starts like's order: off by 1.6e-7 to 2.5%,
    # although the covariance's condition number is about 3
    (issue_rows(), 1.0, 1.0, -0.249999999999999, [[1, 1, 2, 2]],
     r"like's density for row 0, grouping 0 \(rows and groupings are numbered from 0\) is "
     r"0\.0089364100[0-9]+, but exp\(loglike\) gives 0\.0089364114[0-9]+ \(loglike "
     r"-4\.717[0-9]+\): like's order of operations meets a nearly singular intermediate "
     r"\(s \+ n\*B, or c = 1 \+ A\*t for a group\), so its density is off by more than 1e-09 "
     r"relative; loglike \(log=True\) gives it exactly"),
    (issue_rows(), [2.0, 1.0, 2.0, 1.0, 2.0], 1.0, -0.249999999999999, [[1, 1, 2, 2]],
     r"like's density for row 1, grouping 0 "),  # the rows of s = 2 are fine
    # A/s = 4.5e11, n = 2: the rows along the group's direction lose digits (Q = 2.2 from
    # x^T x = 2e12), the others keep them; rows of NaN or inf are their own
    (STEEP[[0, 2, 3, 4]], 1.0, 4.5e11, 0.0, [[0, 0], [1, 1]], None),
    (STEEP, 1.0, 4.5e11, 0.0, [[0, 0], [1, 1]],
     r"like's density for row 1, grouping 1 .* is 5\.522592[0-9]+e-08, but exp\(loglike\) "
     r"gives 5\.522674[0-9]+e-08 .*nearly singular intermediate"),
    # like's determinant s^300 = 1e-900 underflows: inf for a density of about 1e270
    (WIDE, 1e-3, 0.0, 0.0, np.zeros((1, 300)),
     r"like's density for row 0, grouping 0 .* is inf, but exp\(loglike\) gives "
     r"[0-9.]+e\+2[0-9][0-9] .*like's determinant \(a plain product\) or its normalising factor "
     r"leaves the range of a double"),
    # 2.5066282731988805^1100 overflows: 0, as exp(loglike) is
    (np.random.default_rng(2).normal(size=(2, 1100)), 1.0, 0.0, 0.0, np.zeros((1, 1100)), None),
]


@pytest.mark.parametrize("x,s,A,B,labels,message", ACCURACY_CASES,
                         ids=[f"{i}-{'ok' if c[-1] is None else c[-1][:30]}"
                              for i, c in enumerate(ACCURACY_CASES)])
def test_like_densities_that_loglike_contradicts_are_errors(raw, need_loglike, x, s, A, B,
                                                            labels, message):
    labels = np.asarray(labels, dtype=np.int64)
    G = np.maximum(labels.max(axis=1), 0)
    N = x.shape[0]
    want = raw.like(x, np.broadcast_to(s, (N,)), A, B, labels, G)
    assert (raw.check(np.broadcast_to(s, (N,)), A, B, labels, G) >= 2).any()  # flagged
    if message is None:
        assert same_bits(korval.like(x, s, A, B, labels), want)
    else:
        with pytest.raises(ValueError, match=message):
            korval.like(x, s, A, B, labels)
    # The opt-out gives the library's bits; loglike's values need no comparison.
    assert same_bits(korval.like(x, s, A, B, labels, check=False), want)
    logs = korval.like(x, s, A, B, labels, log=True)
    finite = np.isfinite(x).all(axis=1)
    assert np.isfinite(logs[finite]).all()


@pytest.mark.parametrize("blocks", ["one call", "blocks on threads"])
def test_check_finds_the_row_in_any_block(monkeypatch, need_loglike, blocks):
    # Rows of s = 2 are fine, s = 1 makes s + n*B = 4e-15 (flagged, then refused by the
    # comparison), s = 0.99 an indefinite covariance: each is found wherever its block runs.
    from korval import _covariance

    if blocks != "one call":
        monkeypatch.setattr(_covariance, "_INLINE_SECONDS", 0.0)
        monkeypatch.setattr(_covariance, "_FIRST_PAIRS", 4)
        monkeypatch.setattr(_covariance, "_MAX_PAIRS", 6)
    x = np.random.default_rng(3).normal(size=(200, 4))
    labels = [[0, 0, 0, 0], [1, 1, 2, 2]]
    s = np.full(200, 2.0)
    B = -0.249999999999999
    assert np.isfinite(korval.like(x, s, 1.0, B, labels, threads=4)).all()
    s[150] = 1.0
    with pytest.raises(ValueError, match=r"like's density for row 150, grouping 1 "):
        korval.like(x, s, 1.0, B, labels, threads=4)
    s[190] = 0.99
    with pytest.raises(ValueError, match=r"commonvar -0.249999999999999 makes the covariance of "
                                         r"row 190, grouping 0 "):
        korval.like(x, s, 1.0, B, labels, threads=4)
    # loglike is refused after the call, from the rows where it wrote NaN: the same message,
    # whichever block the row is in and whether its data hold a NaN or not.
    with pytest.raises(ValueError, match=r"commonvar -0.249999999999999 makes the covariance of "
                                         r"row 190, grouping 0 "):
        korval.like(x, s, 1.0, B, labels, log=True, threads=4)
    s[190] = 2.0
    x[[20, 120], 1] = np.nan  # a missing cell: NaN, and nothing refused for it
    got = korval.like(x, s, 1.0, B, labels, log=True, threads=4)
    assert np.isnan(got[[20, 120]]).all() and np.isfinite(np.delete(got, [20, 120], 0)).all()
    s[[120, 190]] = 0.99
    with pytest.raises(ValueError, match=r"commonvar -0.249999999999999 makes the covariance of "
                                         r"row 120, grouping 0 "):
        korval.like(x, s, 1.0, B, labels, log=True, threads=4)
    s[[120, 190]] = 2.0
    s[199] = -1.0
    with pytest.raises(ValueError, match=r"rowvar must be positive and finite.*-1.0 of row 199"):
        korval.like(x, s, 1.0, B, labels, log=True, threads=4)
