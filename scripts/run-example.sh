#!/usr/bin/env bash
# Builds the library and prints the density table of the bundled example data.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target KORVAL example_host >/dev/null
./build/example_host ./build/KORVAL.so examples/data.csv examples/labels.csv 1.3 0.7 0.3
