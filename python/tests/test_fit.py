"""korval.fit: the library's bits whatever the threads, the estimates a closed form gives on
balanced data, missing cells, the ranking of groupings, and every argument check."""

import ctypes
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from conftest import korval, same_bits

LOG_2PI = np.log(2 * np.pi)


@pytest.fixture(scope="session")
def need_fit(raw):
    if not hasattr(raw.dll, "fit"):
        pytest.skip(f"{raw.path} has no fit routine yet")


def raw_fit(dll, x, labels, design, G, reml):
    """The library's fit called directly on all groupings at once, buffers laid out by hand."""
    x = np.asarray(x, dtype=float)
    labels = np.asarray(labels)
    N, n = x.shape
    M = labels.shape[0]
    p = design.shape[1]
    data = (ctypes.c_double * max(1, N * n))(*[x[i, k] for k in range(n) for i in range(N)])
    F = (ctypes.c_double * max(1, n * p))(*[design[k, c] for c in range(p) for k in range(n)])
    lab = (ctypes.c_int32 * (M * n))(*[int(labels[m, k]) for k in range(n) for m in range(M)])
    width = 13 + p
    est = (ctypes.c_double * (M * width))()
    dll.fit(data, (ctypes.c_int32 * 3)(N, n, p), F, lab, (ctypes.c_int32 * 1)(M),
            (ctypes.c_int32 * M)(*[int(g) for g in G]), (ctypes.c_int32 * 1)(int(reml)), est)
    return np.array([[est[m + c * M] for c in range(width)] for m in range(M)])


def as_table(r):
    """A FitResult as the library's M x (13 + p) table."""
    cols = [r.loglik, r.rowvar, r.groupvar, r.commonvar, r.se_rowvar, r.se_groupvar,
            r.se_commonvar, r.npar, r.aic, r.bic, r.converged, r.iterations, r.nobs]
    return np.column_stack([np.asarray(c, dtype=float) for c in cols] + [r.beta])


def split_plot(rng, N, G, k, s=1.0, A=0.8, B=0.5, beta=(3.0,), design=None):
    """N rows of G groups of k columns drawn from the model, and the grouping that made them."""
    n = G * k
    truth = np.repeat(np.arange(1, G + 1), k)
    F = np.ones((n, 1)) if design is None else design
    mean = F @ np.asarray(beta)
    x = (mean + rng.normal(scale=np.sqrt(s), size=(N, n))
         + rng.normal(scale=np.sqrt(B), size=(N, 1))
         + np.repeat(rng.normal(scale=np.sqrt(A), size=(N, G)), k, axis=1))
    return x, truth


@pytest.mark.usefixtures("need_fit")
class TestBits:
    def test_the_library_s_table_whatever_the_threads(self, raw, rng):
        x, truth = split_plot(rng, 40, 3, 4)
        x[3, 5] = x[7, 0] = np.nan
        x[9, :] = np.nan  # a row with no cell at all
        labels = np.vstack([truth, rng.integers(0, 4, size=(37, 12)), np.zeros(12, int)])
        F = np.column_stack([np.ones(12), np.linspace(-1, 1, 12)])
        G = labels.max(axis=1)
        for reml in (False, True):
            want = raw_fit(raw.dll, x, labels, F, G, reml)
            for threads in (1, 3, 16):
                got = korval.fit(x, labels, F, reml=reml, threads=threads)
                assert same_bits(as_table(got), want), (reml, threads)
        # One grouping alone gives its bits in a call of many.
        alone = korval.fit(x, labels[5], F, threads=1)
        assert same_bits(as_table(alone), raw_fit(raw.dll, x, labels, F, G, False)[5:6])

    def test_fields_shapes_and_types(self):
        x = np.arange(24.0).reshape(4, 6) ** 1.5 % 7
        r = korval.fit(x, [[1, 1, 2, 2, 3, 3], [1, 2, 1, 2, 1, 2]], np.ones((6, 1)))
        assert len(r) == 2 and r.beta.shape == (2, 1) and r.reml is False
        for name in ("loglik", "aic", "bic", "rowvar", "groupvar", "commonvar", "se_rowvar",
                     "se_groupvar", "se_commonvar", "npar", "nobs", "iterations", "converged"):
            assert getattr(r, name).shape == (2,), name
        assert r.converged.dtype == bool and r.nobs.dtype.kind == "i"
        assert list(r.nobs) == [24, 24]
        zero = korval.fit(x, [1, 1, 2, 2, 3, 3], np.zeros((6, 0)), reml=True)
        assert zero.beta.shape == (1, 0) and zero.reml is True


@pytest.mark.usefixtures("need_fit")
class TestEstimates:
    def test_reml_is_the_anova_solution_on_balanced_data(self, rng):
        # With one mean and balanced groups, REML's interior optimum is the classical ANOVA
        # estimate from the three mean squares (rows, groups within rows, residual).
        N, G, k = 30, 3, 4
        x, truth = split_plot(rng, N, G, k)
        cells = x.reshape(N, G, k)
        grand = x.mean()
        rows = x.mean(axis=1)
        groups = cells.mean(axis=2)
        ms_row = G * k * ((rows - grand) ** 2).sum() / (N - 1)
        ms_grp = k * ((groups - rows[:, None]) ** 2).sum() / (N * (G - 1))
        ms_res = ((cells - groups[:, :, None]) ** 2).sum() / (N * G * (k - 1))
        r = korval.fit(x, truth, reml=True)
        assert r.converged[0]
        np.testing.assert_allclose(
            [r.rowvar[0], r.groupvar[0], r.commonvar[0], r.beta[0, 0]],
            [ms_res, (ms_grp - ms_res) / k, (ms_row - ms_grp) / (G * k), grand], rtol=1e-6)

    def test_ml_loglik_is_the_dense_normal_log_density_at_the_estimates(self, rng):
        x, truth = split_plot(rng, 25, 2, 3, beta=(1.0, -0.5),
                              design=np.column_stack([np.ones(6), np.arange(6.0)]))
        x[0, 1] = x[4, 4] = x[4, 5] = np.nan
        F = np.column_stack([np.ones(6), np.arange(6.0)])
        r = korval.fit(x, truth, F)
        s, A, B, beta = r.rowvar[0], r.groupvar[0], r.commonvar[0], r.beta[0]
        total = 0.0
        for row in x:
            o = ~np.isnan(row)
            g = truth[o]
            V = s * np.eye(o.sum()) + B + A * (g[:, None] == g[None, :])
            e = row[o] - F[o] @ beta
            total -= 0.5 * (o.sum() * LOG_2PI + np.linalg.slogdet(V)[1] + e @ np.linalg.solve(V, e))
        assert r.loglik[0] == pytest.approx(total, rel=1e-12, abs=1e-10)
        assert r.nobs[0] == x.size - 3 and r.npar[0] == 5
        assert r.aic[0] == pytest.approx(-2 * total + 2 * 5, rel=1e-12)
        assert r.bic[0] == pytest.approx(-2 * total + np.log(x.size - 3) * 5, rel=1e-12)

    def test_no_group_fits_rowvar_and_commonvar_alone(self, rng):
        x, _ = split_plot(rng, 20, 2, 3, A=0.0)
        none = korval.fit(x, np.zeros(6, int))
        assert none.groupvar[0] == 0 and none.converged[0]
        assert none.rowvar[0] > 0 and none.commonvar[0] >= 0


class TestRanking:
    def result(self, aic, bic):
        M = len(aic)
        z = np.zeros(M)
        return korval.FitResult(
            loglik=z, aic=np.array(aic, float), bic=np.array(bic, float), rowvar=z,
            groupvar=z, commonvar=z, se_rowvar=z, se_groupvar=z, se_commonvar=z,
            beta=np.zeros((M, 1)), npar=np.full(M, 4), nobs=np.full(M, 10),
            converged=np.array([v == v for v in aic]), iterations=np.full(M, 5), reml=False)

    def test_order_ranks_and_differences(self):
        r = self.result([12.0, 10.0, np.nan, 10.0, 15.5], [9.0, 11.0, np.nan, 8.0, 7.0])
        a = r.rank("aic")
        assert list(a.order) == [1, 3, 0, 4, 2]  # ties keep the groupings' order, NaN last
        assert list(a.rank) == [3, 1, 0, 2, 4]
        np.testing.assert_array_equal(a.delta, [2.0, 0.0, np.nan, 0.0, 5.5])
        b = korval.rank_groupings(r, by="BIC")
        assert list(b.order) == [4, 3, 0, 1, 2] and b.delta[1] == 4.0
        assert "delta" in str(b).splitlines()[0]

    def test_a_grouping_that_did_not_converge_is_not_ranked(self):
        r = self.result([5.0, -1e6, 7.0], [5.0, -1e6, 7.0])
        r.converged[1] = False
        a = r.rank()
        assert list(a.order) == [0, 2, 1] and list(a.rank) == [1, 0, 2]
        assert a.delta[0] == 0.0 and a.delta[2] == 2.0

    def test_all_nan(self):
        a = self.result([np.nan, np.nan], [np.nan, np.nan]).rank()
        assert list(a.rank) == [0, 0] and np.isnan(a.delta).all()

    @pytest.mark.parametrize("by", ["aicc", 1, None])
    def test_bad_criterion(self, by):
        with pytest.raises(ValueError, match="by must be 'aic' or 'bic'"):
            self.result([1.0], [1.0]).rank(by)

    def test_not_a_result(self):
        with pytest.raises(ValueError, match="result must be what korval.fit returns"):
            korval.rank_groupings({"aic": [1.0]})


X = np.arange(12.0).reshape(3, 4) % 5
LAB = np.array([[1, 1, 2, 2], [1, 2, 1, 2]])


def fit(**kw):
    args = dict(data=X, labels=LAB)
    args.update(kw)
    return lambda: korval.fit(**args)


CHECKS = [
    (fit(data=np.zeros((2, 2, 2))), r"data must have shape \(N, n\).*got shape \(2, 2, 2\)"),
    (fit(data=np.zeros((3, 0)), labels=np.zeros((1, 0), int)),
     r"data must have at least one column; got shape \(3, 0\)"),
    (fit(data=X.astype(complex)), r"data must hold real numbers; got dtype complex128"),
    (fit(data=[[1.0, 2.0, np.inf, 0.0]], labels=[1, 1, 2, 2]),
     r"data must be finite or NaN \(a missing cell\); row 0, column 2 is inf"),
    (fit(data=np.where(X == 3, -np.inf, X)), r"row 0, column 3 is -inf"),
    (fit(labels=np.ones((2, 3), int)), r"labels must have shape \(M, n\) = \(M, 4\).*\(2, 3\)"),
    (fit(labels=np.zeros((0, 4), int)), r"labels must have shape \(M, n\) = \(M, 4\) with M >= 1"),
    (fit(labels=[[1.0, 2.0, 1.5, 1.0]]), r"labels must be integers; grouping 0, column 2 is 1.5"),
    (fit(labels=[[1, 1, 1, 1], [1, 2, 2**31, 1]]),
     r"labels must lie within the int32 range \[-2147483648, 2147483647\]; grouping 1, "
     r"column 2 is 2147483648"),
    (fit(labels=[[True, False, True, True]]), r"labels must hold integers; got dtype bool"),
    (fit(ngroups=[2, 2, 2]), r"ngroups must be a scalar or have shape \(M,\) = \(2,\)"),
    (fit(ngroups=[2, -1]), r"ngroups must be >= 0; grouping 1 has -1"),
    (fit(ngroups=1.5), r"ngroups must be integers"),
    (fit(design=np.ones((3, 1))), r"design must have shape \(n, p\) = \(4, p\).*\(3, 1\)"),
    (fit(design=np.array([[1.0], [np.nan], [1.0], [1.0]])),
     r"design must be finite; row 1, column 0 is nan"),
    (fit(design=np.column_stack([np.ones(4), 2 * np.ones(4)])),
     r"design has rank 1 over the observed cells of data \(the 4 columns.*p = 2"),
    # Full rank on all columns, but not on the ones observed.
    (fit(data=np.where(np.arange(4) == 3, np.nan, X), design=np.column_stack(
        [np.ones(4), [0, 0, 0, 1.0]])), r"design has rank 1 over the observed cells.*the 3 "),
    (fit(data=np.full((2, 4), np.nan)), r"data has no observed cell: all 8 cells are NaN"),
    (fit(data=np.zeros((0, 4))), r"data has no observed cell: all 0 cells"),
    (fit(design=[["a"], ["b"], ["c"], ["d"]]), r"design must hold real numbers"),
    (fit(threads=0), r"threads must be a positive integer or None; got 0"),
    (fit(threads=2.0), r"threads must be a positive integer or None"),
    (fit(reml="yes"), r"reml must be True or False"),
    (fit(data=np.ma.masked_invalid(X)), r"data must not be a masked array"),
    (fit(data=[[1, 2, 3, 2**70 + 1]], labels=[1, 1, 2, 2]),
     r"data must hold values that float64 represents exactly; got 1180591620717411303425 at "
     r"index \(0, 3\)"),
    (fit(labels=[[1, 1, 2, 2], [1, 2, 2**63, 1]]),
     r"labels must lie within the int32 range.*got 9223372036854775808 at index \(1, 2\)"),
]


@pytest.mark.parametrize("case,message", CHECKS, ids=[m[:40] for _, m in CHECKS])
def test_checks(case, message, monkeypatch):
    # Raised before the library is loaded or called.
    monkeypatch.setattr(korval._fit, "_bind", lambda *a: pytest.fail("library called"))
    with pytest.raises(ValueError, match=message):
        case()


@pytest.mark.usefixtures("need_fit")
def test_the_bundled_example():
    examples = Path(__file__).resolve().parents[2] / "examples"
    x = np.loadtxt(examples / "data.csv", delimiter=",", skiprows=1)
    labels = np.loadtxt(examples / "labels.csv", delimiter=",", skiprows=1, dtype=int)
    r = korval.fit(x, labels, reml=True)
    assert len(r) == 5 and r.converged.all() and (r.nobs == 60).all()
    assert sorted(r.rank("bic").rank) == [1, 2, 3, 4, 5]


# lme4's maxima for lmer(Y ~ N + V + (1 | B) + (1 | B:V), MASS::oats): ML and REML.
OATS_LME4 = {False: -299.021591223210, True: -284.034377522714}


@pytest.mark.usefixtures("need_fit")
@pytest.mark.parametrize("reml", [False, True])
def test_the_oats_split_plot_reaches_the_mixed_model_fitters_maximum(reml):
    # examples/oats.csv: R's write.csv of MASS::oats as 6 blocks x 12 plots, with its row names.
    examples = Path(__file__).resolve().parents[2] / "examples"
    if not (examples / "oats.csv").is_file():
        pytest.skip("no examples/ beside these tests")
    x = np.loadtxt(examples / "oats.csv", delimiter=",", skiprows=1,
                   usecols=range(1, 13))
    design = np.loadtxt(examples / "oats-design.csv", delimiter=",", skiprows=1)
    labels = np.loadtxt(examples / "oats-labels.csv", delimiter=",", dtype=int)
    r = korval.fit(x, labels, design, reml=reml)
    assert r.converged.all()
    assert r.loglik[0] >= OATS_LME4[reml] - 1e-8
    assert abs(r.loglik[0] - OATS_LME4[reml]) < 1e-8
    assert r.rank("aic").order[0] == 0  # the whole plots (by variety) explain the blocks best


@pytest.mark.usefixtures("need_fit")
def test_missing_cells_are_not_data(rng):
    x, truth = split_plot(rng, 12, 2, 3)
    holes = x.copy()
    holes[2, 4] = np.nan
    full = korval.fit(x, truth)
    part = korval.fit(holes, truth)
    assert part.nobs[0] == full.nobs[0] - 1 == 71
    assert part.converged[0] and np.isfinite(part.loglik[0])
    assert part.loglik[0] != full.loglik[0]


@pytest.mark.usefixtures("need_fit")
def test_ctrl_c_stops_between_blocks(rng):
    # Slow fits (missing cells scattered over the rows) on two threads, as many groupings as make
    # about three seconds, counted from a timed call; an interrupt raised in the calling thread
    # (as Ctrl-C does) must end the call well within half a second.
    x, _ = split_plot(rng, 2000, 3, 4)
    x[rng.random(x.shape) < 0.1] = np.nan
    start = time.monotonic()
    korval.fit(x, rng.integers(1, 4, size=(200, 12)), threads=2)
    M = int(min(200_000, max(200, 200 * 3.0 / (time.monotonic() - start))))
    labels = rng.integers(1, 4, size=(M, 12))
    main = threading.get_ident()
    timer = threading.Timer(0.3, lambda: ctypes.pythonapi.PyThreadState_SetAsyncExc(
        ctypes.c_ulong(main), ctypes.py_object(KeyboardInterrupt)))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        while True:  # until the interrupt, should one call end before it
            korval.fit(x, labels, threads=2)
    timer.join()
    assert time.monotonic() - start < 0.3 + 0.5

def fields(r):
    return np.column_stack([r.loglik, r.rowvar, r.groupvar, r.commonvar, r.beta])


@pytest.mark.usefixtures("need_fit")
@pytest.mark.parametrize("reml", [False, True])
def test_statistics_of_blocks_give_the_fit_of_all_rows(rng, reml):
    x, labels = split_plot(rng, 900, 3, 4)
    x = x + 1e9  # far from 0: each block's origin is its own column means
    x[rng.random(x.shape) < 0.1] = np.nan
    design = np.column_stack([np.ones(12), np.arange(12) % 2])
    want = korval.fit(x, labels, design, reml=reml)
    # One set of all rows: the library's fit, to the bit.
    assert same_bits(fields(korval.fit_from_stats(korval.fit_stats(x), labels, design,
                                                  reml=reml)), fields(want))
    # Uneven blocks, added in order, in reverse and through a pickle.
    import pickle
    cuts = [0, 1, 64, 65, 400, 900]
    sets = [korval.fit_stats(x[a:b], row0=a) for a, b in zip(cuts, cuts[1:])]
    forward = sets[0]
    for s in sets[1:]:
        forward = forward + s
    backward = sets[-1]
    for s in reversed(sets[:-1]):
        backward = korval.add_stats(s, backward)
    moved = pickle.loads(pickle.dumps(forward))
    assert forward.rows == 900 and forward.nobs == int((~np.isnan(x)).sum())
    for total in (forward, backward, moved):
        got = korval.fit_from_stats(total, labels, design, reml=reml)
        assert got.converged.all()
        np.testing.assert_allclose(got.loglik, want.loglik, rtol=1e-12)
        np.testing.assert_allclose(fields(got)[:, 1:4], fields(want)[:, 1:4], rtol=1e-9)
        np.testing.assert_allclose(got.beta, want.beta, rtol=1e-12)
        assert np.array_equal(got.nobs, want.nobs)


@pytest.mark.usefixtures("need_fit")
def test_fit_over_many_blocks_of_rows(rng, monkeypatch):
    # More rows than a block: the statistics of blocks of rows, added; errors name the row.
    x, labels = split_plot(rng, 300, 3, 4)
    want = korval.fit(x, labels)
    monkeypatch.setattr(korval._fit, "STATS_BLOCK", 37)
    got = korval.fit(x, labels)
    np.testing.assert_allclose(got.loglik, want.loglik, rtol=1e-12)
    np.testing.assert_allclose(fields(got), fields(want), rtol=1e-9)
    for k in (1, 3):  # the blocks' statistics formed on any number of threads: the same bits
        assert same_bits(fields(korval.fit(x, labels, threads=k)), fields(got))
    with pytest.raises(ValueError, match="row 40, column 2 is inf"):
        y = x.copy()
        y[40, 2] = np.inf
        korval.fit(y, labels)


@pytest.mark.parametrize("call,message", [
    (lambda s, t: korval.add_stats(s, t), "a and b must have the same columns; a has 3, b has 4"),
    (lambda s, t: korval.add_stats(s, np.zeros(9)), "b must be a FitStats"),
    (lambda s, t: korval.add_stats(korval.FitStats(s.array[:-1]), s), "a is not a set"),
    (lambda s, t: korval.fit_from_stats(s, [1, 1, 2, 2]), r"labels must have shape \(M, n\) = \(M, 3\)"),
    (lambda s, t: korval.fit_stats([[1.0, np.inf]], row0=7), "row 7, column 1 is inf"),
])
def test_statistics_checks(call, message):
    s, t = korval.fit_stats(np.ones((2, 3))), korval.fit_stats(np.ones((2, 4)))
    with pytest.raises(ValueError, match=message):
        call(s, t)
