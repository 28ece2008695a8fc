#!/usr/bin/env bash
# The golden sweep against every build of the library: the golden-o0, golden-o2 and golden-o3
# workflows of CMakePresets.json (Debug, RelWithDebInfo, Release), each running the tests
# labelled golden (its gtest over the reference and every target the CPU runs, and
# korval_golden on its KORVAL.so); then the Python package's KORVAL.so (pip) and the R
# package's korval.so (R CMD INSTALL). Every one must give the checked-in hashes of
# tests/golden/. Fails on the first build that does not.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
korval_need_build_tools
jobs=$(korval_jobs)
korval_parallel

for level in o0 o2 o3; do
  echo "== CMake golden-$level (build-golden-$level)"
  log=build-golden-$level/workflow.log
  mkdir -p "build-golden-$level"
  cmake --workflow --preset "golden-$level" >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
  sed -n '/^Test project/,$p' "$log"
done
tool="$root/build-golden-o3/tests/korval_golden"

tmp=$(mktemp -d /tmp/korval-golden.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

echo "== Python package (pip)"
korval_need python3-pip python3-setuptools
# The package's own build of the library, from a copy of python/ (its build products stay
# out of the tree) into a scratch directory.
cp -R python "$tmp/pysrc"
rm -rf "$tmp/pysrc/build" "$tmp/pysrc"/*.egg-info "$tmp/pysrc/korval/KORVAL.so"
if ! KORVAL_SOURCE_DIR="$root" /usr/bin/python3 -m pip install --no-deps --no-build-isolation \
    --no-index --target "$tmp/py" "$tmp/pysrc" >"$tmp/pip.log" 2>&1; then
  cat "$tmp/pip.log" >&2
  echo "pip could not build the Python package" >&2
  exit 1
fi
"$tool" "$tmp/py/korval/KORVAL.so"

echo "== R package (R CMD INSTALL)"
korval_need r-base-core
# Installed from a copy of r/, so that its in-place build never meets another one in r/src.
mkdir -p "$tmp/r"
cp -R r "$tmp/rsrc"
if ! KORVAL_ROOT="$root" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-docs --no-test-load \
    -l "$tmp/r" "$tmp/rsrc" >"$tmp/r-install.log" 2>&1; then
  cat "$tmp/r-install.log" >&2
  echo "R CMD INSTALL failed" >&2
  exit 1
fi
# The package's object refers to libR, which lives outside the default search path.
LD_LIBRARY_PATH="$(R RHOME)/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  "$tool" "$tmp/r/korval/libs/korval.so"
echo "golden: every build gives the checked-in hashes"
