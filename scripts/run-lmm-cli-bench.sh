#!/usr/bin/env bash
# korval lmm against lme4's lmer on the same long table and formulas, side by side in one run
# (scripts/lmm-bench.py): a table of 2,000 units x 12 cells (4 columns), one fit of
# y ~ x + (1 | unit) + (1 | unit:g), and the table with 100 candidate groupings more, for
# --compare over them (101 fits by ML) against the 101 lmer fits. Builds korval in Release (build/, the release preset)
# unless KORVAL_BIN names one; installs R and lme4 from Debian when missing. Both run on one
# core (KORVAL_BENCH_CPU, default the last this process may use), best of
# KORVAL_BENCH_ROUNDS (default 3) interleaved rounds; prints the times and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need r-base-core r-cran-lme4 python3
if [ -z "${KORVAL_BIN:-}" ]; then
  korval_need_build_tools
  jobs=$(korval_jobs)
  cmake --preset release >/dev/null
  cmake --build build -j"$jobs" --target korval KORVAL >/dev/null
  KORVAL_BIN=build/korval
fi
cpu=${KORVAL_BENCH_CPU:-$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -1 | sed 's/.*-//')}
exec /usr/bin/python3 scripts/lmm-bench.py --korval "$KORVAL_BIN" --cpu "$cpu" \
  --rounds "${KORVAL_BENCH_ROUNDS:-3}"
