#!/usr/bin/env bash
# Builds and tests the R package: installs it from r/ into a temporary library (its build
# compiles the library's sources), builds KORVAL.so with CMake in build-r/ for the bitwise
# comparison, and runs r/tests. Exits non-zero when a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
korval_need_build_tools
korval_need r-base-core r-cran-mvtnorm

jobs=$(nproc)
cmake -S . -B build-r -DCMAKE_BUILD_TYPE=Release -DKORVAL_BUILD_TESTS=OFF \
  -DKORVAL_BUILD_BENCH=OFF >/dev/null
cmake --build build-r -j"$jobs" --target KORVAL >/dev/null

lib=$(mktemp -d /tmp/korval-rlib.XXXXXX)
trap 'rm -rf "$lib"' EXIT
log="$lib/install.log"
if ! KORVAL_ROOT="$root" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-docs \
    -l "$lib" r >"$log" 2>&1; then
  cat "$log" >&2
  echo "R package installation failed" >&2
  exit 1
fi
# The package's own build products stay out of the tree.
(cd r && sh ./cleanup)

cd r/tests
for t in *.R; do
  R_LIBS="$lib" KORVAL_REFERENCE_LIBRARY="$root/build-r/KORVAL.so" Rscript --vanilla "$t"
done
