"""Profile-likelihood intervals of korval.lmm (conf_int, vcomp_conf_int with
method="profile") against lme4 1.1-31's confint(lmer(..., REML = FALSE), method = "profile"),
figures computed once with R and written below. Each pair is (lme4's default, lme4 on a grid
4 times finer, profile(delta = qnorm(0.975) / 32)): lme4 reads its ends off a spline through
the grid points, which misses the roots by up to 6e-4 of the value on the oats split plot
(.sig02's lower end); on the finer grid it agrees with the roots to about 2e-5. A REML fit's
intervals are its ML refit's, in lme4 as here."""

from pathlib import Path

import numpy as np
import pytest

from conftest import korval

pd = pytest.importorskip("pandas")
pytest.importorskip("patsy")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

CASES = {
    "oats": ("Y ~ C(nitro) + Variety + (1 | Block/Variety)", {
        ".sig01": ((4.512725399, 16.64700738), (4.511553524, 16.64689763)),
        ".sig02": ((5.473363128, 29.07189623), (5.476584911, 29.07255421)),
        ".sigma": ((10.37595375, 15.15268822), (10.37595032, 15.15269439)),
        "Intercept": ((63.78656658, 96.0467673), (63.78570586, 96.04762747)),
        "C(nitro)[T.0.2]": ((11.25882278, 27.74117719), (11.25881188, 27.74118812)),
        "C(nitro)[T.0.4]": ((26.59215611, 43.07451052), (26.59214521, 43.07452145)),
        "C(nitro)[T.0.6]": ((35.75882278, 52.24117719), (35.75881188, 52.24118812)),
        "Variety[T.Marvellous]": ((-8.458333794, 19.04166853), (-8.458458354, 19.04179169)),
        "Variety[T.Victory]": ((-20.62500046, 6.875001862), (-20.62512502, 6.875125021))}),
    "treatment": ("y ~ treat + time + arm + (1 | subject/arm)", {
        ".sig01": ((0, 0.96352586), (0, 0.9635269836)),
        ".sig02": ((1.072784277, 2.118717942), (1.072771655, 2.118718401)),
        ".sigma": ((0.9393721751, 1.262876578), (0.9393715094, 1.262877688)),
        "Intercept": ((10.71824325, 12.86652654), (10.71824001, 12.86652968)),
        "treat[T.placebo]": ((-3.160089992, -0.4733442995), (-3.160092953, -0.47334139)),
        "time": ((0.1953047743, 0.6484380729), (0.1953046103, 0.6484382344)),
        "arm[T.right]": ((0.2907536005, 1.298424291), (0.2907523724, 1.298425406))}),
}


@pytest.mark.parametrize("name", sorted(CASES))
@pytest.mark.parametrize("reml", [True, False])
def test_profile_intervals_are_lme4s(name, reml):
    formula, want = CASES[name]
    m = korval.lmm(formula, pd.read_csv(EXAMPLES / f"{name}-long.csv"), reml=reml)
    fixed = m.conf_int()
    vc = m.vcomp_conf_int()
    assert list(vc["name"]) == [".sig01", ".sig02", ".sigma"]
    got = {r.name: (r.sd_lower, r.sd_upper) for r in vc.itertuples(index=False)}
    got.update({k: (r.lower, r.upper) for k, r in fixed.iterrows()})
    assert set(got) == set(want)
    for key, (default, fine) in want.items():
        for g, d, f in zip(got[key], default, fine):
            assert abs(g - d) <= 1e-3 * max(1.0, abs(d)), (key, g, d)
            assert abs(g - f) <= 1e-4, (key, g, f)
    # The variances' ends are the squares of the standard deviations'.
    assert np.allclose(vc["lower"], vc["sd_lower"] ** 2, rtol=1e-15, atol=0)
    assert (vc["lower"] <= vc["variance"]).all() and (vc["variance"] <= vc["upper"]).all()


def test_wald_stays_and_arguments_are_checked():
    formula, _ = CASES["oats"]
    m = korval.lmm(formula, pd.read_csv(EXAMPLES / "oats-long.csv"))
    wald = m.conf_int(method="wald")
    z = 1.959963984540054
    assert np.allclose(wald["upper"], m.params + z * m.bse, rtol=1e-15)
    assert list(m.vcomp_conf_int(method="wald").columns) == ["variance", "se", "lower", "upper"]
    narrow, wide = m.conf_int(alpha=0.2), m.conf_int()
    assert ((narrow["lower"] > wide["lower"]) & (narrow["upper"] < wide["upper"])).all()
    for bad in (0, 1, -0.1, 1.5, float("nan"), "0.05", True):
        with pytest.raises(ValueError, match="alpha must be a number strictly between 0 and 1"):
            m.conf_int(alpha=bad)
    with pytest.raises(ValueError, match="method must be 'profile' or 'wald'"):
        m.vcomp_conf_int(method="Wald")
