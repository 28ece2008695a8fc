#!/usr/bin/env bash
# Runs the grid of `like` workloads over n and G against the Cholesky peers (bench/bench_grid.cpp)
# on one thread, every target the CPU supports, and writes its section of docs/performance.md
# (scripts/grid-report.py). Three repetitions per benchmark, interleaved at random; about
# fifteen minutes. Extra arguments go to korval_bench.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need libbenchmark-dev libopenblas-dev python3-matplotlib
jobs=$(korval_jobs)
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs"
# Two runs: the memory-order rows (large calls, whose time depends on the memory bandwidth
# left by other work) on their own after the rest.
echo "running build-bench/korval_bench --benchmark_filter=grid/ (about fifteen minutes)" >&2
# (A large call runs once per repetition, so that pass takes nine repetitions for its median.)
run_grid() {
  OPENBLAS_NUM_THREADS=1 build-bench/korval_bench --benchmark_format=json \
    --benchmark_filter="$1" --benchmark_repetitions="$3" \
    --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 "${@:4}" > "$2"
}
run_grid '^grid/(distinct|varied|equal)_' build-bench/korval_grid.json 3 "$@"
run_grid '^grid/memory_' build-bench/korval_grid_memory.json 9 "$@"
/usr/bin/python3 scripts/grid-report.py build-bench/korval_grid.json build-bench/korval_grid_memory.json
