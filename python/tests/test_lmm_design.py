"""korval.lmm with a covariate that varies continuously by unit (a subject's age): cells of
its values while they fit the wide form, else each unit carries its own design (the library's
fit_design), so the wide form keeps one column per cell however many distinct values the
covariate takes. Against lme4's lmer (figures below from
lme4 1.1-31, bobyqa at rhoend = 1e-12, on examples/age-long.csv: 300 subjects, 2 arms x 4
times, 5% of the observations left out)."""

from pathlib import Path

import numpy as np
import pytest

from conftest import korval

pd = pytest.importorskip("pandas")
pytest.importorskip("patsy")

AGE = Path(__file__).resolve().parents[2] / "examples" / "age-long.csv"
FORMULA = "y ~ age + time + arm + (1 | subject/arm)"

# lme4 1.1-31: logLik, fixef, VarCorr (subject:arm, subject, residual), the fixed effects' SEs.
LME4 = {
    True: dict(
        llf=-3766.28757516549,
        fixef={"Intercept": 5.20335992925354, "age": 0.0755017538696657,
               "time": 0.39930210881791, "arm[T.right]": 0.779262293623349},
        vc=(0.433029877871373, 1.450533592118420, 0.967873358302071),
        se={"Intercept": 0.259310041505, "age": 0.00542317203312, "time": 0.0184789414057,
            "arm[T.right]": 0.0678079233121}),
    False: dict(
        llf=-3755.50044490208,
        fixef={"Intercept": 5.20333020671891, "age": 0.0755026022627392,
               "time": 0.399299100803147, "arm[T.right]": 0.779260939334803},
        vc=(0.430871475263834, 1.439723872081045, 0.967302854257581),
        se={"Intercept": 0.25847683092, "age": 0.00540507083962, "time": 0.0184733663432,
            "arm[T.right]": 0.0676940977822}),
}


@pytest.mark.parametrize("reml", [True, False])
@pytest.mark.parametrize("max_cells", [4096, 1000])  # the ages' cells (1759); a design per unit
def test_a_continuous_unit_covariate_agrees_with_lme4(reml, max_cells, monkeypatch):
    monkeypatch.setattr(korval._lmm, "MAX_CELLS", max_cells)
    d = pd.read_csv(AGE)
    want = LME4[reml]
    m = korval.lmm(FORMULA, d, reml=reml)
    assert m.converged and m.nobs == len(d)
    if max_cells == 1000:
        assert m.model.Y.shape == (300, 8) and m.model.unit_columns == ["age"]
        with pytest.raises(ValueError, match=r"vary by unit \(age\).*method='wald'"):
            m.conf_int()
        assert m.conf_int(method="wald").shape == (4, 2)
    else:
        assert m.model.XR is None and m.model.Y.shape == (300, 1759)
    assert m.llf >= want["llf"] - 1e-8
    np.testing.assert_allclose([m.params[k] for k in want["fixef"]], list(want["fixef"].values()),
                               rtol=1e-6)
    np.testing.assert_allclose(
        [m.vcomp["subject:arm"], m.vcomp["subject"], m.vcomp["Residual"]], want["vc"], rtol=1e-6)
    np.testing.assert_allclose([m.bse[k] for k in want["se"]], list(want["se"].values()),
                               rtol=1e-5)
    np.testing.assert_allclose(m.resid + m.fittedvalues, d.loc[m.resid.index, "y"])


def test_many_units_keep_one_column_per_cell(rng):
    # 2000 subjects of distinct ages: one design column per subject value would need 16000
    # cells. Moving every age by 100 changes only the intercept (by -100 times the slope).
    N = 2000
    age = np.round(rng.uniform(20, 70, N), 2)
    subj = np.repeat([f"s{i}" for i in range(N)], 4)
    time = np.tile(np.arange(4.0), N)
    y = (1.0 + 0.05 * np.repeat(age, 4) + 0.3 * time + np.repeat(rng.normal(0, 1, N), 4)
         + rng.normal(0, 0.7, 4 * N))
    d = pd.DataFrame({"subject": subj, "age": np.repeat(age, 4), "time": time, "y": y})
    d = d.drop(index=rng.choice(len(d), 300, replace=False))
    m = korval.lmm("y ~ age + time + (1 | subject)", d, reml=False)
    assert m.converged and m.model.Y.shape == (N, 4)
    moved = korval.lmm("y ~ age + time + (1 | subject)", d.assign(age=d.age + 100), reml=False)
    assert moved.llf == pytest.approx(m.llf, rel=1e-12)
    assert moved.params["age"] == pytest.approx(m.params["age"], rel=1e-7)
    assert moved.params["Intercept"] == pytest.approx(
        m.params["Intercept"] - 100 * m.params["age"], rel=1e-7)
    np.testing.assert_allclose(moved.fittedvalues, m.fittedvalues, rtol=1e-9)
    np.testing.assert_allclose(moved.bse["age"], m.bse["age"], rtol=1e-6)
