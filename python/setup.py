"""Builds KORVAL.so from the source tree and ships it inside the package.

The library is compiled by the tree's own CMake build (its root CMakeLists.txt sets the
exactness flags: -ffp-contract=off, no fast-math, C++17 without exceptions or RTTI, hidden
visibility and the export list src/korval.map), in a temporary directory, and the file is
copied into the package as korval/KORVAL.so. The source tree is the parent of this directory,
or the one named by KORVAL_SOURCE_DIR.
"""

import ctypes
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def source_tree():
    root = Path(os.environ.get("KORVAL_SOURCE_DIR") or HERE.parent).resolve()
    if not (root / "CMakeLists.txt").is_file() or not (root / "src" / "korval.map").is_file():
        raise SystemExit(
            f"korval: {root} is not the KORVAL source tree (no CMakeLists.txt and "
            f"src/korval.map); build from a checkout or set KORVAL_SOURCE_DIR")
    return root


def build_library(dest):
    root = source_tree()
    # Flags from the environment could change results (-ffast-math, -Ofast, -mfma with
    # contraction); the library is built with its own flags only.
    env = {k: v for k, v in os.environ.items() if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS")}
    with tempfile.TemporaryDirectory(prefix="korval-build-") as tmp:
        subprocess.run(
            ["cmake", "-S", str(root), "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
             "-DKORVAL_BUILD_TESTS=OFF", "-DKORVAL_BUILD_BENCH=OFF",
             "-DKORVAL_BUILD_FUZZERS=OFF"],
            check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(
            ["cmake", "--build", tmp, "--target", "KORVAL", "-j", str(os.cpu_count() or 1)],
            check=True, stdout=subprocess.DEVNULL, env=env)
        built = Path(tmp) / "KORVAL.so"
        if not built.is_file():
            raise SystemExit(f"korval: the CMake build did not produce {built}")
        lib = ctypes.CDLL(str(built))
        for name in ("like", "product"):
            if not hasattr(lib, name):
                raise SystemExit(f"korval: {built} does not export `{name}`")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, dest)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if not self.dry_run:
            build_library(Path(self.build_lib) / "korval" / "KORVAL.so")


class BinaryDistribution(Distribution):
    """The package carries a compiled library, so its wheel is platform-specific."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=BinaryDistribution)
