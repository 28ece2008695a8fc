"""Shared helpers of the Python tests: the package under test, seeded inputs, direct calls of
the library through ctypes, the dense reference covariance, bitwise comparison."""

import ctypes
import os
import sys
from pathlib import Path

import numpy as np
import pytest

try:
    import korval  # an installed copy, or the source tree already on sys.path
except ImportError:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    import korval

SEED = int(os.environ.get("KORVAL_SEED", "20261222"), 0)
SQRT_2PI = 2.5066282746310002  # sqrt(2*pi), the textbook constant
LIB_CONST = 2.5066282731988805  # the library's: sqrt(2 * 3.14159265)


def pytest_report_header(config):
    return [f"KORVAL_SEED={SEED}", f"korval: {korval.__file__}"]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    if rep.failed and "rng" in getattr(item, "fixturenames", ()):
        rep.sections.append(("seed", f"replay with KORVAL_SEED={SEED}"))


@pytest.fixture
def rng(request):
    # One stream per test, so that a test's inputs do not depend on which tests ran before.
    salt = sum(ord(c) * 131**i for i, c in enumerate(request.node.name)) % 2**32
    return np.random.default_rng([SEED, salt])


def same_bits(a, b):
    """Same shape and, element by element, the same bits (any NaN matches any NaN)."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    same = (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))
    return bool(same.all())


class Raw:
    """The library called directly, each buffer laid out by hand from the documented offsets."""

    def __init__(self, path):
        self.path = path
        self.dll = ctypes.CDLL(path)
        self.has_loglike = hasattr(self.dll, "loglike")

    @staticmethod
    def _d(values):
        return (ctypes.c_double * max(1, len(values)))(*values)

    @staticmethod
    def _i(values):
        return (ctypes.c_int32 * max(1, len(values)))(*values)

    def like(self, x, s, A, B, labels, G, name="like"):
        x = np.asarray(x, dtype=float)
        labels = np.asarray(labels)
        N, n = x.shape
        M = labels.shape[0]
        data = [0.0] * (N * n)
        for i in range(N):
            for k in range(n):
                data[i + k * N] = float(x[i, k])
        lab = [0] * (M * n)
        for m in range(M):
            for k in range(n):
                lab[m + k * M] = int(labels[m, k])
        dens = self._d([0.0] * (N * M))
        getattr(self.dll, name)(
            self._d(data), self._i([N, n]), self._d([float(v) for v in s]),
            self._d([A]), self._d([B]), self._i(lab), self._i([M]),
            self._i([int(g) for g in G]), dens)
        return np.array([[dens[i + m * N] for m in range(M)] for i in range(N)]).reshape(N, M)

    def check(self, s, A, B, labels, G):
        """check's status of every (row, grouping), an (N, M) int array, for len(s) rows."""
        labels = np.asarray(labels)
        M, n = labels.shape
        N = len(s)
        lab = [int(labels[m, k]) for k in range(n) for m in range(M)]
        status = self._i([0] * (N * M))
        self.dll.check(self._i([N, n]), self._d([float(v) for v in s]), self._d([A]),
                       self._d([B]), self._i(lab), self._i([M]), self._i([int(g) for g in G]),
                       status)
        return np.array([[status[i + m * N] for m in range(M)] for i in range(N)]).reshape(N, M)

    def product(self, x, mats):
        x = np.asarray(x, dtype=float)
        mats = np.asarray(mats, dtype=float)
        N, d = x.shape
        K = mats.shape[0]
        data = [0.0] * (N * d)
        for i in range(N):
            for c in range(d):
                data[i + c * N] = float(x[i, c])
        stack = [0.0] * (K * d * d)
        for k in range(K):
            for r in range(d):
                for c in range(d):
                    stack[k * d * d + r + c * d] = float(mats[k, r, c])
        forms = self._d([0.0] * (N * K))
        self.dll.product(self._d(data), self._i([N, d, K]), self._d(stack), forms)
        return np.array([[forms[i + k * N] for k in range(K)] for i in range(N)]).reshape(N, K)


@pytest.fixture(scope="session")
def raw():
    return Raw(korval.library_path())


@pytest.fixture(scope="session")
def need_loglike(raw):
    if not raw.has_loglike:
        pytest.skip(f"{raw.path} has no loglike routine yet (built before it was added)")


def covariance(s, A, B, labels_row, G):
    """The dense covariance s*I + B*J + A*sum_j g_j g_j^T, groups j = 1..G."""
    labels_row = np.asarray(labels_row)
    n = labels_row.size
    sigma = s * np.eye(n) + B * np.ones((n, n))
    for j in range(1, int(G) + 1):
        g = (labels_row == j).astype(float)
        sigma += A * np.outer(g, g)
    return sigma


def random_like_args(rng, N, n, M):
    """Ordinary, well-conditioned arguments, labels including ones in no group."""
    x = rng.normal(scale=1.5, size=(N, n))
    s = rng.uniform(0.5, 2.0, size=N)
    A = float(rng.uniform(0.0, 1.5))
    B = float(rng.uniform(0.0, 1.0))
    labels = rng.integers(-1, 5, size=(M, n))
    G = rng.integers(0, 5, size=M)
    return x, s, A, B, labels, G
