#!/usr/bin/env bash
# Builds the library and runs the test suite (installs what it needs on Debian): the release
# workflow of CMakePresets.json, in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_parallel
cmake --workflow --preset release
