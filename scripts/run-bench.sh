#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), runs them on one thread and writes
# docs/performance.md, docs/performance.png and README.md's headline from the results, in one
# step (scripts/bench-report.py; installs what it needs on Debian). Extra arguments go to korval_bench, e.g. --benchmark_filter=like/.
# Each benchmark runs five times, the repetitions of all benchmarks interleaved in random
# order, and the report takes the median: a burst of other work on the machine then disturbs
# one or two repetitions of several benchmarks rather than every repetition of one. A full run
# takes about eight minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need libbenchmark-dev libopenblas-dev python3-matplotlib
jobs=$(korval_jobs)
cmake --preset bench
cmake --build --preset bench -j"$jobs"
# One thread for OpenBLAS (the binary also sets it); its kernel choice (OPENBLAS_CORETYPE and
# the like, if set) is left to the environment and recorded in the results.
echo "running build-bench/korval_bench (about eight minutes)" >&2
# The grid over n and G (scripts/run-grid-bench.sh), the forced plans and fit have runs of their own.
OPENBLAS_NUM_THREADS=1 build-bench/korval_bench --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.3 \
  '--benchmark_filter=-^(grid|fit|plans)/' "$@" \
  > build-bench/korval_bench.json
/usr/bin/python3 scripts/bench-report.py build-bench/korval_bench.json
