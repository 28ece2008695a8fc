#!/usr/bin/env bash
# Runs the grid of `like` workloads over n and G against the Cholesky peers (bench/bench_grid.cpp)
# on one thread, every target the CPU supports, and writes its section of docs/performance.md
# (scripts/grid-report.py). Three repetitions per benchmark, interleaved at random; about ten
# minutes. Extra arguments go to korval_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need libbenchmark-dev libopenblas-dev python3-matplotlib
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKORVAL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target korval_bench
echo "running build-bench/korval_bench --benchmark_filter=grid/ (about ten minutes)" >&2
OPENBLAS_NUM_THREADS=1 build-bench/korval_bench --benchmark_format=json \
  --benchmark_filter='^grid/' --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 "$@" \
  > build-bench/korval_grid.json
/usr/bin/python3 scripts/grid-report.py build-bench/korval_grid.json
