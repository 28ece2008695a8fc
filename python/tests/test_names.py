"""pandas: where data's columns and labels' columns, or data's columns and design's rows, both
carry names, they are matched by name (the same result as the arrays in data's order) or a
mismatch is refused naming both; the fit's result carries the groupings' and the effects'
names into to_frame()."""

import numpy as np
import pytest

from conftest import korval, same_bits

pd = pytest.importorskip("pandas")

COLS = ["T1", "T2", "T3", "T4"]
SHUFFLED = ["T2", "T1", "T4", "T3"]
X = np.random.default_rng(7).normal(size=(12, 4)) + np.array([0.0, 4.0, 0.0, -4.0])
LAB = np.array([[1, 1, 1, 2], [1, 2, 2, 3]])
F = np.column_stack([np.ones(4), [0, 1.0, 0, 0], [0, 0, 0, 1.0]])  # intercept, T2, T4
DATA = pd.DataFrame(X, columns=COLS)
LABELS = pd.DataFrame(LAB, columns=COLS, index=["pairs", "alternate"])
DESIGN = pd.DataFrame(F, index=COLS, columns=["mean", "TypeT2", "TypeT4"])


def like(data, labels):
    return korval.like(data, 1.0, 0.5, 0.25, labels)


def fit(data, labels, design=DESIGN):
    r = korval.fit(data, labels, design)
    return np.column_stack([r.loglik, r.rowvar, r.groupvar, r.beta])


WANT_LIKE = like(X, LAB)
WANT_FIT = fit(X, LAB, F)

MATCHED = [
    # (call, what it must equal)
    (lambda: like(DATA, LABELS[SHUFFLED]), WANT_LIKE),
    (lambda: like(DATA[SHUFFLED], LABELS), like(X[:, [1, 0, 3, 2]], LAB[:, [1, 0, 3, 2]])),
    (lambda: like(DATA, LAB), WANT_LIKE),  # labels without names: by position
    (lambda: like(X, LABELS[SHUFFLED]), like(X, LAB[:, [1, 0, 3, 2]])),  # data without names
    (lambda: like(DATA, pd.DataFrame(LAB)), WANT_LIKE),  # 0, 1, ... are no names
    (lambda: fit(DATA, LABELS[SHUFFLED]), WANT_FIT),
    (lambda: fit(DATA, LABELS, DESIGN.loc[SHUFFLED]), WANT_FIT),
    (lambda: fit(DATA, LABELS.iloc[1][SHUFFLED]), WANT_FIT[1:]),  # a Series: one grouping
    (lambda: fit(DATA, LAB, DESIGN.loc[SHUFFLED]), WANT_FIT),
    (lambda: fit(DATA, LAB, DESIGN.loc[SHUFFLED, "TypeT2"]),
     fit(X, LAB, F[:, 1])),  # a Series: one column, its rows named
]


@pytest.mark.parametrize("case,want", MATCHED, ids=range(len(MATCHED)))
def test_names_are_matched(case, want):
    assert same_bits(case(), want)


REFUSED = [
    (lambda: like(DATA, LABELS.rename(columns={"T4": "T5"})),
     r"labels' columns do not name the columns of data: data's columns are \['T1', 'T2', "
     r"'T3', 'T4'\] \(4\), labels' columns are \['T1', 'T2', 'T3', 'T5'\] \(4\); in data only "
     r"\['T4'\] \(1\), in labels only \['T5'\] \(1\)"),
    (lambda: fit(DATA, LAB, DESIGN.rename(index={"T1": "t1"})),
     r"design's rows do not name the columns of data: .*in data only \['T1'\] \(1\), in "
     r"design only \['t1'\]"),
    (lambda: fit(DATA.set_axis(["T1", "T1", "T3", "T4"], axis=1), LABELS),
     r"data's columns repeat the name 'T1', so labels' columns cannot be matched"),
    (lambda: fit(DATA, LAB, DESIGN.set_axis(["T1", "T2", "T2", "T4"], axis=0)),
     r"design's rows repeat the name 'T2'"),
]


@pytest.mark.parametrize("case,message", REFUSED, ids=range(len(REFUSED)))
def test_names_that_differ_are_refused(case, message):
    with pytest.raises(ValueError, match=message):
        case()


def test_the_fit_as_a_data_frame():
    r = korval.fit(DATA, LABELS[SHUFFLED], DESIGN)
    frame = r.to_frame()
    assert list(frame.index) == ["pairs", "alternate"] and frame.index.name == "grouping"
    assert list(frame.columns[-3:]) == ["beta_mean", "beta_TypeT2", "beta_TypeT4"]
    assert same_bits(frame["loglik"], r.loglik) and same_bits(frame["beta_TypeT4"], r.beta[:, 2])
    assert frame["nobs"].dtype.kind == "i" and frame["converged"].dtype == bool
    plain = korval.fit(X, LAB).to_frame()
    assert list(plain.index) == [0, 1] and list(plain.columns[-1:]) == ["beta_intercept"]
    assert list(korval.fit(X, LAB, F).to_frame().columns[-3:]) == ["beta_0", "beta_1", "beta_2"]
