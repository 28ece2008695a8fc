"""The installed package: it carries its own KORVAL.so and gives the bits of the library built
by the tree's CMake build, and its version and licence are the project's. Runs when the test
script asks for it (KORVAL_EXPECT_INSTALLED=1; KORVAL_EXPECT_VERSION, the header's version)."""

import importlib.metadata
import os
from pathlib import Path

import pytest

from conftest import Raw, korval, random_like_args, same_bits

pytestmark = pytest.mark.skipif(os.environ.get("KORVAL_EXPECT_INSTALLED") != "1",
                                reason="checks of an installed copy (KORVAL_EXPECT_INSTALLED=1)")


def test_installed_copy_uses_its_own_library():
    assert "KORVAL_LIBRARY" not in os.environ
    package = Path(korval.__file__).resolve().parent
    assert not (package.parent / "setup.py").exists(), f"{package} is the source tree"
    assert Path(korval.library_path()) == package / "KORVAL.so"


def test_installed_version_and_licence_are_the_projects():
    want = os.environ.get("KORVAL_EXPECT_VERSION")
    if not want:
        pytest.skip("no KORVAL_EXPECT_VERSION to compare with")
    dist = importlib.metadata.distribution("korval")
    assert (korval.__version__, dist.version) == (want, want)
    assert dist.metadata["License"] == "MIT"
    licence = dist.read_text("LICENSE")
    assert licence is not None and licence.startswith("MIT License"), "no LICENSE in the metadata"


def test_installed_library_gives_the_bits_of_the_cmake_build(rng):
    other = os.environ.get("KORVAL_COMPARE_LIBRARY")
    if not other:
        pytest.skip("no KORVAL_COMPARE_LIBRARY to compare with")
    theirs = Raw(other)
    x, s, A, B, labels, G = random_like_args(rng, 50, 7, 3)
    assert same_bits(korval.like(x, s, A, B, labels, G), theirs.like(x, s, A, B, labels, G))
    mats = rng.normal(size=(3, 7, 7))
    assert same_bits(korval.product(x, mats), theirs.product(x, mats))
    if theirs.has_loglike:
        assert same_bits(korval.like(x, s, A, B, labels, G, log=True),
                         theirs.like(x, s, A, B, labels, G, name="loglike"))
