"""Builds KORVAL.so from the library's sources and ships it inside the package.

The library is compiled by the tree's own CMake build (its root CMakeLists.txt sets the
exactness flags: -ffp-contract=off, no fast-math, C++17 without exceptions or RTTI, hidden
visibility and the export list src/korval.map), in a temporary directory, and the file is
copied into the package as korval/KORVAL.so. Only the library is built (no tests, command line
or examples), so the sources needed are CMakeLists.txt, cmake/, include/ and src/.

Where the sources are: KORVAL_SOURCE_DIR when set; else native/ beside this file, the copy a
source distribution carries (put there by `sdist` below); else the parent of this directory
(a checkout). The version is the library's KORVAL_VERSION in include/korval.h, written into
the built package as korval/_version.py.

Nothing is left in the tree: setuptools' build and egg-info directories go to a temporary
directory, removed on exit.
"""

import atexit
import ctypes
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from setuptools import Distribution, setup


def _jobs():
    """Parallel compile jobs: KORVAL_JOBS when set (a shared machine), else every core."""
    jobs = os.environ.get("KORVAL_JOBS", "")
    return jobs if jobs.isdigit() and int(jobs) > 0 else str(os.cpu_count() or 1)
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools < 70.1 (Debian 12): the wheel package's command
    from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
BUNDLED = HERE / "native"
# What the library's CMake build reads (with its options for the tests, command line and
# examples off), copied into a source distribution.
SOURCE_PARTS = ("CMakeLists.txt", "LICENSE", "cmake", "include", "src")


def source_tree():
    if os.environ.get("KORVAL_SOURCE_DIR"):
        root = Path(os.environ["KORVAL_SOURCE_DIR"])
    elif (BUNDLED / "CMakeLists.txt").is_file():
        root = BUNDLED
    else:
        root = HERE.parent
    root = root.resolve()
    if not (root / "CMakeLists.txt").is_file() or not (root / "src" / "korval.map").is_file():
        raise SystemExit(
            f"korval: {root} is not the KORVAL source tree (no CMakeLists.txt and "
            f"src/korval.map); build from a checkout or a source distribution, or set "
            f"KORVAL_SOURCE_DIR")
    return root


def header_version(root):
    text = (root / "include" / "korval.h").read_text()
    m = re.search(r'^#define KORVAL_VERSION "([0-9]+\.[0-9]+\.[0-9]+)"', text, re.MULTILINE)
    if not m:
        raise SystemExit(f"korval: no KORVAL_VERSION \"X.Y.Z\" in {root}/include/korval.h")
    return m.group(1)


def build_library(root, dest):
    # Flags from the environment could change results (-ffast-math, -Ofast, -mfma with
    # contraction); the library is built with its own flags only.
    env = {k: v for k, v in os.environ.items() if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS")}
    with tempfile.TemporaryDirectory(prefix="korval-build-") as tmp:
        subprocess.run(
            ["cmake", "-S", str(root), "-B", tmp, "-DCMAKE_BUILD_TYPE=Release",
             "-DKORVAL_BUILD_TESTS=OFF", "-DKORVAL_BUILD_BENCH=OFF",
             "-DKORVAL_BUILD_FUZZERS=OFF", "-DKORVAL_BUILD_CLI=OFF",
             "-DKORVAL_BUILD_EXAMPLES=OFF"],
            check=True, stdout=subprocess.DEVNULL, env=env)
        subprocess.run(
            ["cmake", "--build", tmp, "--target", "KORVAL", "-j", _jobs()],
            check=True, stdout=subprocess.DEVNULL, env=env)
        built = Path(tmp) / "KORVAL.so"
        if not built.is_file():
            raise SystemExit(f"korval: the CMake build did not produce {built}")
        lib = ctypes.CDLL(str(built))
        for name in ("like", "loglike", "product", "check"):
            if not hasattr(lib, name):
                raise SystemExit(f"korval: {built} does not export `{name}`")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, dest)


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if not self.dry_run:
            root = source_tree()
            package = Path(self.build_lib) / "korval"
            build_library(root, package / "KORVAL.so")
            (package / "_version.py").write_text(
                f'"""Written by setup.py from KORVAL_VERSION in include/korval.h."""\n\n'
                f'version = "{header_version(root)}"\n')


class SdistWithSources(sdist):
    """The source distribution carries the library's sources in native/."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        root = source_tree()
        dest = Path(base_dir) / "native"
        ignore = shutil.ignore_patterns("__pycache__", "*.pyc", "*.o", "*.so")
        for part in SOURCE_PARTS:
            src = root / part
            if src.is_dir():
                shutil.copytree(src, dest / part, ignore=ignore, dirs_exist_ok=True)
            else:
                dest.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(src, dest / part)


class BinaryDistribution(Distribution):
    """The package carries a compiled library, so its wheel is platform-specific."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """Tagged for the platform only: the package loads KORVAL.so through ctypes, so any
    Python 3 on the platform can use it (py3-none-linux_x86_64)."""

    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return ("py3", "none") + tuple(super().get_tag()[2:])


scratch = tempfile.mkdtemp(prefix="korval-setup-")
atexit.register(shutil.rmtree, scratch, ignore_errors=True)

setup(
    version=header_version(source_tree()),
    cmdclass={"build_py": BuildWithLibrary, "sdist": SdistWithSources,
              "bdist_wheel": PlatformWheel},
    distclass=BinaryDistribution,
    options={"build": {"build_base": os.path.join(scratch, "build")},
             "egg_info": {"egg_base": scratch}},
)
