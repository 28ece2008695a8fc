"""Results of korval.like and korval.product: the library's own bits, the textbook normal
density, the documented values, and the same bits however the input is laid out or split."""

import numpy as np
import pytest
import scipy.stats

from conftest import LIB_CONST, SQRT_2PI, covariance, korval, random_like_args, same_bits


@pytest.mark.parametrize("N,n,M", [(1, 1, 1), (7, 3, 2), (40, 6, 4), (0, 3, 2), (5, 4, 0)])
def test_like_is_the_library_called_directly(raw, rng, N, n, M):
    x, s, A, B, labels, G = random_like_args(rng, N, n, M)
    x[rng.random(x.shape) < 0.05] = np.nan
    want = raw.like(x, s, A, B, labels, G)
    assert same_bits(korval.like(x, s, A, B, labels, G), want)
    assert same_bits(korval.like(x, s, A, B, labels, G, threads=3), want)


def test_loglike_is_the_library_called_directly(raw, rng, need_loglike):
    x, s, A, B, labels, G = random_like_args(rng, 30, 5, 3)
    want = raw.like(x, s, A, B, labels, G, name="loglike")
    assert same_bits(korval.like(x, s, A, B, labels, G, log=True), want)
    assert same_bits(korval.like(x, s, A, B, labels, G, log=True, threads=4), want)


@pytest.mark.parametrize("N,d,K", [(1, 1, 1), (9, 4, 3), (30, 7, 2), (4, 0, 2), (0, 3, 1),
                                   (3, 2, 0)])
def test_product_is_the_library_called_directly(raw, rng, N, d, K):
    x = rng.normal(size=(N, d))
    mats = rng.normal(size=(K, d, d))  # not symmetric: the orientation of M_k matters
    want = raw.product(x, mats)
    assert same_bits(korval.product(x, mats), want)
    assert same_bits(korval.product(x, mats, threads=2), want)


def test_product_orientation():
    # mats[k][r][c] is M_k(r, c): x^T M x = 1*1 + 2*10*1 + 1*100*2 + 2*1000*2 for M = [[1, 100],
    # [10, 1000]] seen row by row, i.e. M(1, 0) = 10 and M(0, 1) = 100.
    mats = np.array([[[1.0, 100.0], [10.0, 1000.0]]])
    assert korval.product([1.0, 2.0], mats).tolist() == [[4221.0]]
    assert korval.product([[1.0, 0.0], [0.0, 1.0]], mats).tolist() == [[1.0], [1000.0]]
    assert korval.product([1.0, 1.0], np.array([[[0.0, 1.0], [0.0, 0.0]]])).tolist() == [[1.0]]


def test_documented_values():
    dens = korval.like([1.0, -1.0], 1.0, 1.0, 0.5, [[1, 1], [1, 2]], [1, 2])
    assert dens.tolist() == [[0.029274915795611044, 0.03940916798070584]]
    assert korval.like([[0.0]], 1.0, 0.0, 0.0, [[0]]).tolist() == [[0.39894228062936166]]
    assert korval.product(np.zeros((2, 0)), np.zeros((3, 0, 0))).tolist() == [[0.0] * 3] * 2


@pytest.mark.parametrize("n", [1, 2, 5, 12, 30])
def test_like_agrees_with_scipy(rng, n):
    N, M = 20, 3
    x, s, A, B, labels, _ = random_like_args(rng, N, n, M)
    dens = korval.like(x, s, A, B, labels)  # ngroups: each grouping's largest label
    G = labels.max(axis=1)
    # The library's constant is LIB_CONST**n, scipy's sqrt(2*pi)**n.
    scale = (SQRT_2PI / LIB_CONST) ** n
    for m in range(M):
        for i in range(N):
            sigma = covariance(s[i], A, B, labels[m], G[m])
            mvn = scipy.stats.multivariate_normal(mean=np.zeros(n), cov=sigma)
            assert dens[i, m] == pytest.approx(mvn.pdf(x[i]) * scale, rel=1e-11, abs=0)


@pytest.mark.parametrize("n", [1, 4, 12, 30])
def test_loglike_agrees_with_scipy(rng, need_loglike, n):
    N, M = 15, 3
    x, s, A, B, labels, G = random_like_args(rng, N, n, M)
    x[0] *= 200.0  # a density that underflows while its logarithm is ordinary
    logd = korval.like(x, s, A, B, labels, G, log=True)
    shift = n * (np.log(SQRT_2PI) - np.log(LIB_CONST))
    for m in range(M):
        for i in range(N):
            sigma = covariance(s[i], A, B, labels[m], G[m])
            want = scipy.stats.multivariate_normal(mean=np.zeros(n), cov=sigma).logpdf(x[i])
            assert logd[i, m] == pytest.approx(want + shift, rel=1e-11, abs=1e-11)


def test_groups_follow_ngroups(rng):
    # Labels above ngroups, zero or negative put a column in no group.
    x = rng.normal(size=(6, 4))
    labels = np.array([[1, 2, 3, 0], [1, -2, 7, 1]])
    dens = korval.like(x, 1.1, 0.8, 0.2, labels, ngroups=[2, 1])
    for i in range(6):
        for m, G in enumerate([2, 1]):
            sigma = covariance(1.1, 0.8, 0.2, labels[m], G)
            want = scipy.stats.multivariate_normal(np.zeros(4), sigma).pdf(x[i])
            assert dens[i, m] == pytest.approx(want * (SQRT_2PI / LIB_CONST) ** 4, rel=1e-11)


def test_layouts_and_dtypes_give_the_same_bits(rng):
    x = rng.normal(size=(40, 5))
    s = rng.uniform(0.5, 2.0, size=40)
    labels = rng.integers(0, 4, size=(3, 5))
    want = korval.like(np.asfortranarray(x), s, 0.7, 0.3, labels.astype(np.int32))
    big = np.empty((80, 10))
    big[::2, ::2] = x  # a strided view
    variants = [
        (np.ascontiguousarray(x), s, labels),
        (big[::2, ::2], s, labels),
        (x, list(s), labels.tolist()),
        (x, s, labels.astype(np.float64)),  # integral floats are integers
        (x, s, labels.astype(np.uint8)),
        (x, s.astype(np.longdouble), labels.astype(np.int64)),
    ]
    for xv, sv, lv in variants:
        assert same_bits(korval.like(xv, sv, 0.7, 0.3, lv), want)
    ints = rng.integers(-5, 5, size=(10, 3))
    assert same_bits(korval.like(ints, 1.0, 0.5, 0.5, [1, 1, 2]),
                     korval.like(ints.astype(float), 1.0, 0.5, 0.5, [1, 1, 2]))
    mats = rng.normal(size=(2, 5, 5))
    assert same_bits(korval.product(big[::2, ::2], mats), korval.product(x, mats))
    assert same_bits(korval.product(x, np.asfortranarray(mats).astype(np.float32)),
                     korval.product(x, mats.astype(np.float32).astype(np.float64)))


def test_scalar_and_one_row_forms(rng):
    x = rng.normal(size=3)
    one = korval.like(x, 1.5, 0.4, 0.2, [1, 2, 2])
    assert one.shape == (1, 1)
    assert same_bits(one, korval.like(x[None, :], [1.5], [0.4], np.array([0.2]), [[1, 2, 2]],
                                      ngroups=2))
    assert korval.product(x, np.eye(3)[None]).shape == (1, 1)


def test_inputs_are_not_modified(rng):
    x = np.asfortranarray(rng.normal(size=(10, 3)))
    labels = np.asfortranarray(np.array([[1, 1, 2]], dtype=np.int32))
    s = np.full(10, 1.2)
    copies = [a.copy() for a in (x, labels, s)]
    korval.like(x, s, 0.5, 0.5, labels, threads=2)
    for a, c in zip((x, labels, s), copies):
        assert same_bits(a, c) if a.dtype.kind == "f" else np.array_equal(a, c)
