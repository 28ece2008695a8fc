#!/usr/bin/env bash
# Host-level timings of the R package against lme4::lmer: installs the package into a
# temporary library and runs scripts/lmm-bench.R (fit at 2,000 and 20,000 rows, lmm, and
# lmm_compare of 100 candidate groupings, each against the corresponding lmer fits, one
# thread, the best of KORVAL_BENCH_REPEATS interleaved repeats). Prints the table. Pin it to
# one core for steadier figures: taskset -c 3 bash scripts/run-lmm-bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/deps.sh
korval_need_build_tools
korval_need r-base-core r-cran-lme4
jobs=$(korval_jobs)

lib=$(mktemp -d /tmp/korval-lmmbench.XXXXXX)
trap 'rm -rf "$lib"' EXIT
if ! KORVAL_ROOT="$root" MAKEFLAGS="-j$jobs" R CMD INSTALL --preclean --no-docs \
    -l "$lib" r >"$lib/install.log" 2>&1; then
  cat "$lib/install.log" >&2
  echo "R package installation failed" >&2
  exit 1
fi
(cd r && sh ./cleanup)
R_LIBS="$lib" Rscript --vanilla scripts/lmm-bench.R
