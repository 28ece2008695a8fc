#!/usr/bin/env bash
# Tests of the Python package: once from the source tree against a fresh CMake build of
# KORVAL.so (build-py/), then against each way of installing it, every one into a throwaway
# virtual environment outside the checkout that must carry and use its own KORVAL.so:
# `pip install ./python` from the checkout, and the sdist and the wheel that
# `python3 -m build --no-isolation` makes. No build directory may be left in the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
korval_need cmake g++ make binutils python3 python3-numpy python3-scipy python3-pytest \
  python3-setuptools python3-wheel python3-pip python3-venv python3-build python3-dask \
  python3-distributed python3-pandas
py=/usr/bin/python3
export PYTHONDONTWRITEBYTECODE=1
version=$(sed -n 's/^#define KORVAL_VERSION "\(.*\)"$/\1/p' include/korval.h)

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

# What building or installing must not leave in the tree.
leftovers() {
  find python \( -name build -o -name dist -o -name native -o -name '*.egg-info' \
    -o -name KORVAL.so \) -prune -print
}
tree_stays_clean() {
  local left
  left=$(comm -13 <(echo "$before") <(leftovers | LC_ALL=C sort))
  if [ -n "$left" ]; then
    echo "$1 left in the tree:" $left >&2
    exit 1
  fi
}

echo "== korval from the source tree, KORVAL_LIBRARY=build-py/KORVAL.so"
(PYTHONPATH="$root/python" KORVAL_LIBRARY="$root/build-py/KORVAL.so" run_pytest "$py")

tmp=$(mktemp -d /tmp/korval-py.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# Those of runs from before setup.py kept them out of the tree.
rm -rf python/build python/dist python/korval.egg-info
before=$(leftovers | LC_ALL=C sort)

# Installs $2.. into a fresh virtual environment $tmp/$1 and runs the tests against it, from a
# directory outside the tree, so that the installed copy is the one imported.
install_and_test() {
  local venv=$tmp/$1
  shift
  "$py" -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install -q --no-index --no-build-isolation --no-deps "$@"
  (cd "$tmp" && unset KORVAL_LIBRARY &&
    KORVAL_EXPECT_INSTALLED=1 KORVAL_EXPECT_VERSION="$version" \
      KORVAL_COMPARE_LIBRARY="$root/build-py/KORVAL.so" run_pytest "$venv/bin/python")
}

echo "== korval installed by pip install --no-build-isolation ./python"
install_and_test venv-checkout ./python
tree_stays_clean "pip install ./python"

echo "== sdist and wheel by python3 -m build --no-isolation"
"$py" -m build --no-isolation --outdir "$tmp/dist" python >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log" >&2; echo "python3 -m build failed" >&2; exit 1; }
tree_stays_clean "python3 -m build"
sdist=$tmp/dist/korval-$version.tar.gz
wheel=$tmp/dist/korval-$version-py3-none-linux_$(uname -m).whl
for f in "$sdist" "$wheel"; do
  [ -f "$f" ] || { echo "no $(basename "$f") among: $(ls "$tmp/dist")" >&2; exit 1; }
done
# The sdist carries what the library's CMake build reads, and the licence.
for f in LICENSE PKG-INFO setup.py native/CMakeLists.txt native/LICENSE native/include/korval.h \
    native/src/korval.map; do
  tar -tzf "$sdist" "korval-$version/$f" >/dev/null 2>&1 ||
    { echo "$(basename "$sdist") lacks $f" >&2; exit 1; }
done
echo "  $(basename "$sdist") ($(tar -tzf "$sdist" | grep -c -v '/$') files)," \
  "$(basename "$wheel")"

echo "== korval installed from the sdist"
install_and_test venv-sdist "$sdist"
echo "== korval installed from the wheel"
install_and_test venv-wheel "$wheel"
tree_stays_clean "the tests"
