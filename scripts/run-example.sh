#!/usr/bin/env bash
# Builds the library and the command-line host `korval` (the release preset), and prints the
# density table of the bundled example data (examples/). KORVAL_BUILD_DIR names the build
# directory (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
dir=${KORVAL_BUILD_DIR:-build}
jobs=$(korval_jobs)
cmake --preset release -B "$dir" >/dev/null
cmake --build "$dir" -j"$jobs" --target KORVAL korval example_host >/dev/null
"./$dir/korval" like --data examples/data.csv --labels examples/labels.csv \
  --rowvar 1.3 --groupvar 0.7 --commonvar 0.3
