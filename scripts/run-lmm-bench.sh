#!/usr/bin/env bash
# Host-level timings of the R package against lme4::lmer (scripts/lmm-bench.R: fit at 2,000 and
# 20,000 rows, lmm, and lmm_compare of 100 candidate groupings, each against the corresponding
# lmer fits, one thread, the best of KORVAL_BENCH_REPEATS interleaved repeats). Prints the
# table. Pin it to one core for steadier figures: taskset -c 3 bash scripts/run-lmm-bench.sh
exec bash "$(dirname "$0")/run-fit-bench.sh" scripts/lmm-bench.R
