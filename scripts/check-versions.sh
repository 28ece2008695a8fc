#!/usr/bin/env bash
# The one version, KORVAL_VERSION in include/korval.h, against every place that states it: the
# header's MAJOR/MINOR/PATCH, CMake's project version (the installed package's version file),
# korval.pc, the installed header, r/DESCRIPTION, the Python distribution's version and the
# first line of `korval --version` ("korval X.Y.Z"; the second names the library loaded).
# Exits non-zero, naming each one that differs.
# Usage: scripts/check-versions.sh PREFIX   (PREFIX holds an installed KORVAL: cmake --install)
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(cd "${1:?usage: scripts/check-versions.sh PREFIX}" && pwd)

want=$(sed -n 's/^#define KORVAL_VERSION "\(.*\)"$/\1/p' include/korval.h)
if ! [[ $want =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "include/korval.h: no KORVAL_VERSION \"X.Y.Z\" (found '$want')" >&2
  exit 1
fi
echo "KORVAL_VERSION in include/korval.h: $want"
fail=0
check() {  # what, value, [expected, default the version]
  local expected=${3:-$want}
  if [ "$2" = "$expected" ]; then
    printf '  same  %-44s %s\n' "$1" "$2"
  else
    printf '  DIFF  %-44s %s (expected %s)\n' "$1" "$2" "$expected" >&2
    fail=1
  fi
}
macro() { sed -n "s/^#define KORVAL_VERSION_$1 \\([0-9]*\\)\$/\\1/p" include/korval.h; }

check "KORVAL_VERSION_MAJOR.MINOR.PATCH" "$(macro MAJOR).$(macro MINOR).$(macro PATCH)"
check "installed korval.h" \
  "$(sed -n 's/^#define KORVAL_VERSION "\(.*\)"$/\1/p' "$prefix/include/korval.h")"
versionfile=$(find "$prefix" -path '*/cmake/KORVAL/KORVALConfigVersion.cmake' | head -n1)
check "CMake package (KORVALConfigVersion.cmake)" \
  "$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "${versionfile:-/dev/null}")"
pcdir=$(dirname "$(find "$prefix" -path '*/pkgconfig/korval.pc' | head -n1)")
check "pkg-config --modversion korval" \
  "$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion korval 2>&1 || true)"
check "r/DESCRIPTION Version" "$(sed -n 's/^Version: *//p' r/DESCRIPTION)"
check "Python distribution (setup.py --version)" \
  "$(cd python && PYTHONWARNINGS=ignore PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 setup.py --version 2>&1 || true)"
check "korval --version" "$(env -u KORVAL_LIBRARY "$prefix/bin/korval" --version 2>&1 | head -n 1 || true)" \
  "korval $want"

if [ "$fail" -ne 0 ]; then
  echo "versions disagree" >&2
  exit 1
fi
