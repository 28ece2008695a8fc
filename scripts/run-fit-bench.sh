#!/usr/bin/env bash
# Host-level timings from R: installs the R package into a temporary library and runs an R
# benchmark script, by default scripts/fit-bench.R (lme4::lmer against korval::fit on one
# split-plot grouping; 1000 candidate groupings on every core). Prints the figures.
# Usage: bash scripts/run-fit-bench.sh [R script]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
korval_need_build_tools
korval_need r-base-core r-cran-lme4
jobs=$(korval_jobs)

lib=$(mktemp -d /tmp/korval-fitbench.XXXXXX)
trap 'rm -rf "$lib"' EXIT
if ! KORVAL_ROOT="$root" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-docs \
    -l "$lib" r >"$lib/install.log" 2>&1; then
  cat "$lib/install.log" >&2
  echo "R package installation failed" >&2
  exit 1
fi
(cd r && sh ./cleanup)
R_LIBS="$lib" Rscript --vanilla "${1:-scripts/fit-bench.R}"
