#!/usr/bin/env bash
# The concurrency tests under ThreadSanitizer (build-tsan/): many threads calling every routine
# at once on shared inputs and separate outputs. Any data race report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
jobs=$(korval_jobs)
flags="-fsanitize=thread -fno-omit-frame-pointer -ffp-contract=off"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAL_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  >/dev/null
cmake --build build-tsan -j"$jobs" --target test_threads >/dev/null
# halt_on_error: the first report ends the run with a failure; a race must never be tolerated.
# Some kernels place mappings where the runtime does not expect them; setarch -R (no address
# randomisation) avoids that and changes nothing else.
run=(build-tsan/tests/test_threads)
if setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R "${run[@]}"); fi
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:exitcode=66" "${run[@]}"
echo "tsan: no data race"
