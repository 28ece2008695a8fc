#!/usr/bin/env bash
# Builds and tests the R package the way its users get it: `R CMD build r` makes
# korval_VERSION.tar.gz (carrying the library's sources, copied in from the tree's
# KORVAL_SOURCES), which is installed into a temporary library from a directory with no
# checkout; the testthat suite in r/tests runs against that installation (the bitwise
# comparisons against KORVAL.so built by CMake in build-r/); then `R CMD check --as-cran` on
# the tarball, offline. Exits non-zero when a test fails or the check reports an ERROR or a
# WARNING; prints the check's NOTEs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
korval_need_build_tools
# R, testthat, mvtnorm and lme4 (with MASS and nlme, for their data sets) and future (fit over
# blocks in futures) for the tests; devscripts (checkbashisms) for the check of configure;
# qpdf, tidy and LaTeX for the check's PDF manual and HTML checks.
korval_need r-base-core r-cran-mvtnorm r-cran-lme4 r-cran-mass r-cran-nlme r-cran-testthat \
  r-cran-future devscripts qpdf tidy texlive-latex-base texlive-fonts-recommended \
  texlive-latex-extra

jobs=$(korval_jobs)
cmake --preset r >/dev/null
cmake --build --preset r -j"$jobs" >/dev/null

tmp=$(mktemp -d /tmp/korval-r.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/build" "$tmp/lib" "$tmp/install" "$tmp/check"

# The tarball, made from r/ as it is in the tree (R CMD build copies it first).
(cd "$tmp/build" && R CMD build "$root/r" >"$tmp/build.log" 2>&1) || {
  cat "$tmp/build.log" >&2
  echo "R CMD build failed" >&2
  exit 1
}
version=$(sed -n 's/^Version: *//p' r/DESCRIPTION)
tarball="$tmp/build/korval_$version.tar.gz"
[ -f "$tarball" ] || { echo "R CMD build made no $tarball" >&2; exit 1; }
tar tzf "$tarball" >"$tmp/contents"
grep -q '^korval/src/korval-lib/CMakeLists.txt$' "$tmp/contents" ||
  { echo "the tarball carries no library sources" >&2; exit 1; }

# Installed from the tarball alone, in a directory outside the tree (no KORVAL_ROOT).
cp "$tarball" "$tmp/install/"
if ! (cd "$tmp/install" && env -u KORVAL_ROOT MAKEFLAGS="-j$jobs" \
    R CMD INSTALL -l "$tmp/lib" "korval_$version.tar.gz" >"$tmp/install.log" 2>&1); then
  cat "$tmp/install.log" >&2
  echo "R CMD INSTALL of the tarball failed" >&2
  exit 1
fi

# The tests (testthat), each one's outcome shown, against the installed package.
(cd r/tests && R_LIBS="$tmp/lib" KORVAL_REFERENCE_LIBRARY="$root/build-r/KORVAL.so" \
  Rscript --vanilla -e 'testthat::test_dir("testthat", package = "korval",
    load_package = "installed", reporter = "summary", stop_on_failure = TRUE)')

# The check, offline: no CRAN incoming checks (they need the network), no clock check (it asks
# a time server), and the PDF manual in Times (the default font, inconsolata, comes only with
# the large texlive-fonts-extra). The tests run again inside, against the reference library.
cp "$tarball" "$tmp/check/"
(cd "$tmp/check" && env -u KORVAL_ROOT MAKEFLAGS="-j$jobs" _R_CHECK_CRAN_INCOMING_=false \
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false R_RD4PDF="times,hyper" \
  KORVAL_REFERENCE_LIBRARY="$root/build-r/KORVAL.so" \
  R CMD check --as-cran "korval_$version.tar.gz" >"$tmp/check.out" 2>&1) || true
log="$tmp/check/korval.Rcheck/00check.log"
[ -f "$log" ] || { cat "$tmp/check.out" >&2; echo "R CMD check did not run" >&2; exit 1; }
status=$(sed -n 's/^Status: //p' "$log")
echo "R CMD check --as-cran: ${status:-no status}"
# Every NOTE, WARNING and ERROR with what follows it.
awk '/^\* .*\.\.\. *(NOTE|WARNING|ERROR)$/ { show = 1; print; next }
     /^\* / { show = 0 } show' "$log"
case "$status" in
  OK | *NOTE*) case "$status" in *ERROR* | *WARNING*) exit 1 ;; esac ;;
  *) cat "$log" >&2; exit 1 ;;
esac
echo "R: the tarball builds, installs without a checkout, passes its tests and R CMD check"
