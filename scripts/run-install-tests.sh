#!/usr/bin/env bash
# The C/C++ install, as a user outside the checkout sees it: `cmake --install` into a
# temporary prefix must give exactly the library, the header, the korval command, the CMake
# package and korval.pc; the consumer project (examples/consumer, copied out of the tree) is
# built against that prefix through find_package(KORVAL) and through pkg-config and run; the
# installed korval command gives the build's table in every subcommand (like, like --log,
# product, fit) and loads the installed library; every stated version agrees.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
korval_need_build_tools
korval_need pkg-config python3 python3-setuptools
jobs=$(korval_jobs)

# Configured with the tests and benchmarks, of which nothing may be installed (were one, the
# install would stop at the unbuilt file, or show it in the list below).
cmake --preset install >/dev/null
cmake --build --preset install -j"$jobs" >/dev/null

tmp=$(mktemp -d /tmp/korval-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install build-install --prefix "$prefix" >/dev/null

echo "== installed files"
expected="bin/korval
include/korval.h
lib/KORVAL.so
lib/cmake/KORVAL/KORVALConfig.cmake
lib/cmake/KORVAL/KORVALConfigVersion.cmake
lib/cmake/KORVAL/KORVALTargets-release.cmake
lib/cmake/KORVAL/KORVALTargets.cmake
lib/pkgconfig/korval.pc"
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$got" != "$expected" ]; then
  echo "the install holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$got") >&2 || true
  exit 1
fi
echo "$got" | sed 's/^/  /'

# Outside the tree, as a user would have it.
cp -r examples/consumer "$tmp/consumer"

echo "== consumer through find_package(KORVAL)"
cmake -S "$tmp/consumer" -B "$tmp/build-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/build-cmake" >/dev/null
# CMake's build tree carries the installed library's directory as its run path.
env -u LD_LIBRARY_PATH "$tmp/build-cmake/consumer"

echo "== consumer through pkg-config --cflags --libs korval"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" make -s -C "$tmp/consumer" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$tmp/consumer/consumer"

echo "== installed korval command: every subcommand, on the example data"
like=(like --data examples/data.csv --labels examples/labels.csv --rowvar 1.3
      --groupvar 0.7 --commonvar 0.3)
commands=(
  "${like[*]}"
  "${like[*]} --log"
  "product --data examples/data.csv --mats examples/mats.csv"
  "fit --data examples/data.csv --labels examples/labels.csv"
  "fit --data examples/oats.csv --labels examples/oats-labels.csv --design examples/oats-design.csv"
)
for command in "${commands[@]}"; do
  read -r -a args <<<"$command"
  env -u KORVAL_LIBRARY "$prefix/bin/korval" "${args[@]}" >"$tmp/installed.csv"
  KORVAL_LIBRARY="$root/build-install/KORVAL.so" build-install/korval "${args[@]}" >"$tmp/built.csv"
  if ! cmp -s "$tmp/installed.csv" "$tmp/built.csv"; then
    echo "the installed korval ${args[0]} gives another table than the build's" >&2
    diff "$tmp/built.csv" "$tmp/installed.csv" | head >&2
    exit 1
  fi
  lines=$(wc -l <"$tmp/installed.csv")
  echo "  korval $command: $lines lines, as build-install/korval"
done
# It names the installed library.
installed_library="library: $prefix/bin/../lib/KORVAL.so"
env -u KORVAL_LIBRARY "$prefix/bin/korval" --version | grep -qF "$installed_library" || {
  echo "the installed korval --version does not name the installed library:" >&2
  env -u KORVAL_LIBRARY "$prefix/bin/korval" --version >&2
  exit 1
}
# It must load the installed library and no other: without it, every subcommand fails.
mv "$prefix/lib/KORVAL.so" "$tmp/KORVAL.so.away"
for command in "${commands[@]}"; do
  read -r -a args <<<"$command"
  if env -u KORVAL_LIBRARY "$prefix/bin/korval" "${args[@]}" >/dev/null 2>&1; then
    echo "the installed korval ${args[0]} ran without the installed KORVAL.so" >&2
    exit 1
  fi
done
mv "$tmp/KORVAL.so.away" "$prefix/lib/KORVAL.so"

echo "== versions"
bash scripts/check-versions.sh "$prefix"
