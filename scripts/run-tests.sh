#!/usr/bin/env bash
# Builds the library and runs the test suite (installs what it needs on Debian).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
jobs=$(korval_jobs)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
