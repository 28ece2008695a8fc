#!/usr/bin/env bash
# Tests of the Python package: once from the source tree against a fresh CMake build of
# KORVAL.so (build-py/), then against a copy installed by `pip install ./python` into a
# throwaway virtual environment, which must carry and use its own KORVAL.so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
korval_need cmake g++ make binutils python3 python3-numpy python3-scipy python3-pytest \
  python3-setuptools python3-wheel python3-pip python3-venv python3-dask python3-distributed
py=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1

cmake -S . -B build-py -DCMAKE_BUILD_TYPE=Release -DKORVAL_BUILD_TESTS=OFF \
  -DKORVAL_BUILD_BENCH=OFF >/dev/null
cmake --build build-py -j"$(nproc)" --target KORVAL >/dev/null

# Runs pytest on python/tests; no tests collected (exit status 5) is a failure too.
run_pytest() {
  local rc=0
  "$@" -m pytest -q -p no:cacheprovider "$root/python/tests" || rc=$?
  if [ "$rc" -eq 5 ]; then echo "pytest collected no tests" >&2; fi
  return "$rc"
}

echo "== korval from the source tree, KORVAL_LIBRARY=build-py/KORVAL.so"
(PYTHONPATH="$root/python" KORVAL_LIBRARY="$root/build-py/KORVAL.so" run_pytest "$py")

echo "== korval installed by pip install --no-build-isolation ./python"
tmp=$(mktemp -d /tmp/korval-py.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
rm -rf python/build python/korval.egg-info
"$py" -m venv --system-site-packages "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-build-isolation --no-index ./python
rm -rf python/build python/korval.egg-info
# From a directory outside the tree, so that the installed copy is the one imported.
(cd "$tmp" && unset KORVAL_LIBRARY &&
  KORVAL_EXPECT_INSTALLED=1 KORVAL_COMPARE_LIBRARY="$root/build-py/KORVAL.so" \
    run_pytest "$tmp/venv/bin/python")
