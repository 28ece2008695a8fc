"""korval.lmm and lmm_compare on long data against lme4's lmer (figures from lme4 1.1-31 with
bobyqa at rhoend = 1e-12, written below) and statsmodels' MixedLM: the oats split plot, and a
trial whose treatment is assigned per subject (a covariate that varies by unit)."""

from pathlib import Path

import numpy as np
import pytest

from conftest import korval

pd = pytest.importorskip("pandas")
pytest.importorskip("patsy")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

OATS = "Y ~ C(nitro) + Variety + (1 | Block/Variety)"
TRIAL = "y ~ treat + time + arm + (1 | subject/arm)"

# lme4: logLik, fixef (by name), VarCorr (unit:group, unit, residual), SEs, the first four unit
# and unit:group modes, the first four fitted values.
LME4 = {
    ("oats", True): dict(
        llf=-284.034377522714,
        fixef={"Intercept": 79.91666666666683, "C(nitro)[T.0.2]": 19.49999999999999,
               "C(nitro)[T.0.4]": 34.83333333333334, "C(nitro)[T.0.6]": 44.0,
               "Variety[T.Marvellous]": 5.29166666666642, "Variety[T.Victory]": -6.87500000000015},
        vc=(109.692939552822, 214.477068896653, 162.558822915215),
        se={"Intercept": 8.22039556943, "C(nitro)[T.0.2]": 4.24995193326,
            "Variety[T.Victory]": 7.07890399430},
        unit=(25.42156274217, 2.65699238581, -6.52989654139, -4.70602888673),
        group={("I", "Golden rain"): 2.42865457629, ("II", "Golden rain"): 4.44587344729,
               ("III", "Golden rain"): -8.18695186369},
        fitted=(107.766883985, 127.266883985, 142.600217318, 151.766883985)),
    ("oats", False): dict(
        llf=-299.02159122321,
        fixef={"Intercept": 79.91666666666679, "C(nitro)[T.0.6]": 44.0,
               "Variety[T.Marvellous]": 5.29166666666675, "Variety[T.Victory]": -6.87499999999997},
        vc=(86.8952506082371, 178.7308875934455, 153.5277799867762),
        se={"Intercept": 7.55413824994, "C(nitro)[T.0.4]": 4.13021091722,
            "Variety[T.Marvellous]": 6.46212543995},
        unit=(25.42156299527, 2.65699241226, -6.52989660640, -4.70602893358),
        group={("I", "Golden rain"): 2.30868328639, ("II", "Golden rain"): 4.22625537503},
        fitted=(107.646912948, 127.146912948, 142.480246282, 151.646912948)),
    ("trial", True): dict(
        llf=-238.683221521987,
        fixef={"Intercept": 11.791508747309, "treat[T.placebo]": -1.817275940253,
               "time": 0.422220377531, "arm[T.right]": 0.792471316267},
        vc=(0.332828083984, 2.452854841392, 1.184087480175),
        se={"Intercept": 0.554017142137, "treat[T.placebo]": 0.687391590104,
            "time": 0.115070978945, "arm[T.right]": 0.252452477640},
        unit=(0.086581647893, -0.035866157034, 2.416015983184, -3.107359246041),
        group={("s01", "left"): 0.121268102110, ("s02", "left"): 0.001486806498,
               ("s03", "left"): -0.164346131412, ("s04", "left"): -0.083074021616},
        fitted=(10.604302934590, 11.026523312121, 11.448743689652, 11.588206695402)),
    ("trial", False): dict(
        llf=-237.319734161339,
        fixef={"Intercept": 11.791430057569, "treat[T.placebo]": -1.817199173815,
               "time": 0.422101393410, "arm[T.right]": 0.792752681713},
        vc=(0.307743895831, 2.233291912854, 1.169502255740),
        se={"Intercept": 0.534819107648, "treat[T.placebo]": 0.658307567803,
            "time": 0.114341699584, "arm[T.right]": 0.247359974029},
        unit=(0.086780823384, -0.035469640646, 2.399006111139, -3.086040428836),
        group={("s01", "left"): 0.116959976807, ("s02", "left"): 0.001398536159},
        fitted=(10.600073077354, 11.022174470765, 11.444275864175, 11.592965451396)),
}
# anova(m0, m1) of lme4: ML fits without and with the unit:group term.
LME4_CHISQ = {"oats": 8.5578459, "trial": 3.4816451491}


def data(name):
    return pd.read_csv(EXAMPLES / ("oats-long.csv" if name == "oats" else "treatment-long.csv"))


def close(got, want, rel):
    got, want = np.asarray(got, float), np.asarray(want, float)
    scale = np.max(np.abs(want))  # small entries of a vector are held to its scale
    np.testing.assert_allclose(got, want, rtol=0, atol=rel * scale)


@pytest.mark.parametrize("name,reml", list(LME4))
def test_agrees_with_lme4(name, reml):
    want = LME4[(name, reml)]
    m = korval.lmm(OATS if name == "oats" else TRIAL, data(name), reml=reml)
    unit, group = ("Block", "Variety") if name == "oats" else ("subject", "arm")
    assert m.converged and m.reml is reml and m.nobs == len(data(name).dropna())
    assert m.llf >= want["llf"] - 1e-8
    close([m.params[k] for k in want["fixef"]], list(want["fixef"].values()), 1e-6)
    close([m.vcomp[f"{unit}:{group}"], m.vcomp[unit], m.vcomp["Residual"]], want["vc"], 1e-6)
    close([m.bse[k] for k in want["se"]], list(want["se"].values()), 1e-4)
    close(m.random_effects[unit].iloc[:4], want["unit"], 1e-6)
    close([m.random_effects[f"{unit}:{group}"][k] for k in want["group"]],
          list(want["group"].values()), 1e-6)
    close(m.fittedvalues.iloc[:4], want["fitted"], 1e-6)
    np.testing.assert_allclose(m.resid + m.fittedvalues, data(name).loc[m.resid.index].iloc[:, -1])
    assert m.df_modelwc == len(m.params) + 3 and m.aic == pytest.approx(-2 * m.llf + 2 * m.df_modelwc)
    assert np.allclose(m.cov_params().to_numpy(), m.cov_params().to_numpy().T)


@pytest.mark.parametrize("name", ["oats", "trial"])
def test_compare_ranks_groupings_with_lme4s_likelihood_ratio(name):
    d = data(name)
    if name == "oats":
        c = korval.lmm_compare("Y ~ C(nitro) + Variety + (1 | Block)", d,
                               ["Variety", "~ nitro", "Variety:nitro"])
        best = "Variety"
    else:
        c = korval.lmm_compare("y ~ treat + time + arm + (1 | subject)", d, ["arm", "time"])
        best = "arm"
    t = c.table
    assert t.index[0] == best and t["dAIC"].iloc[0] == 0
    assert t.loc[best, "chi2"] == pytest.approx(LME4_CHISQ[name], rel=1e-6)
    assert t["weight"].sum() == pytest.approx(1.0)
    assert np.isnan(t.loc["(none)", "chi2"])
    # The candidate's fit is lmm's ML fit of the nested formula.
    unit, group = ("Block", "Variety") if name == "oats" else ("subject", "arm")
    alone = korval.lmm((OATS if name == "oats" else TRIAL), d, reml=False)
    assert c.fit(best).llf == alone.llf
    assert c.fit(best).vcomp[f"{unit}:{group}"] == alone.vcomp[f"{unit}:{group}"]


def test_agrees_with_statsmodels_mixedlm():
    smf = pytest.importorskip("statsmodels.formula.api")
    d = data("oats")
    sm = smf.mixedlm("Y ~ C(nitro) + Variety", d, groups="Block", re_formula="1",
                     vc_formula={"Variety": "0 + C(Variety)"}).fit(reml=True, method=["lbfgs"])
    m = korval.lmm(OATS, d)
    assert m.llf >= sm.llf - 1e-8
    np.testing.assert_allclose(m.params.to_numpy(), sm.fe_params.to_numpy(), rtol=1e-6)
    np.testing.assert_allclose([m.vcomp["Block"], m.vcomp["Block:Variety"], m.scale],
                               [sm.cov_re.iloc[0, 0], sm.vcomp[0], sm.scale], rtol=1e-3)


def test_predict_summary_and_frames():
    d = data("trial")
    m = korval.lmm(TRIAL, d)
    np.testing.assert_allclose(m.predict(d.loc[m.fittedvalues.index]), m.fittedvalues)
    new = pd.DataFrame({"subject": ["s01", "zz"], "treat": ["drug", "drug"],
                        "arm": ["left", "left"], "time": [2, 2], "y": [0.0, 0.0]})
    fixed = m.params["Intercept"] + 2 * m.params["time"]
    assert m.predict(new, re=False).to_numpy() == pytest.approx([fixed, fixed])
    with pytest.raises(ValueError, match="unit 'zz'"):
        m.predict(new)
    got = m.predict(new, allow_new_levels=True).to_numpy()
    assert got[1] == pytest.approx(fixed)
    assert got[0] == pytest.approx(fixed + m.random_effects["subject"]["s01"]
                                   + m.random_effects["subject:arm"][("s01", "left")])
    text = m.summary()
    for part in ("REML criterion at convergence", "Random effects:", "subject:arm",
                 "Fixed effects:", "treat[T.placebo]", "Correlation of Fixed Effects"):
        assert part in text
    f = m.to_frame()
    assert list(f.columns) == ["estimate", "se", "t", "lower", "upper"]
    assert (f["lower"] < f["estimate"]).all() and (f["estimate"] < f["upper"]).all()
    assert (m.random_effects_var["subject"] > 0).all()
    ci = m.vcomp_conf_int()
    assert list(ci.index) == ["subject:arm", "subject", "Residual"]
    assert ((0 <= ci["lower"]) & (ci["lower"] <= ci["variance"]) & (ci["variance"] < ci["upper"])).all()


@pytest.mark.parametrize("formula,message", [
    ("y ~ time + (time | subject)", "'(time | subject)' is outside the family"),
    ("y ~ time + (1 | subject) + (1 | arm)", "crossed intercepts"),
    ("y ~ time", "no random intercept"),
    ("y ~ time + (1 | subject) + (1 | arm:time)", "does not nest in the unit 'subject'"),
    ("y ~ time + (1 | patient)", "no column 'patient'"),
    ("y + time", "formula must be a string 'y ~ ...'"),
])
def test_formulas_outside_the_family_are_errors(formula, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")
                       .replace("|", r"\|")):
        korval.lmm(formula, data("trial"))


def test_tutorial_runs_as_written(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    import re
    doc = EXAMPLES.parent / "docs" / "lmm.md"
    code = "\n".join(re.findall(r"```python\n(.*?)```", doc.read_text(), flags=re.S))
    monkeypatch.chdir(EXAMPLES.parent)  # the tutorial reads examples/ from the root
    code = code.replace('"lmm-oats.png"', repr(str(tmp_path / "lmm-oats.png")))
    scope = {"__name__": "lmm_tutorial"}
    exec(compile(code, str(doc), "exec"), scope)
    assert scope["c"].table.index[0] == "Variety"
    assert (tmp_path / "lmm-oats.png").stat().st_size > 0
