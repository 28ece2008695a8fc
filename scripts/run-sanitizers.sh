#!/usr/bin/env bash
# The test suite built with AddressSanitizer and UndefinedBehaviorSanitizer, and with the
# kernels' debug assertions (KORVAL_DEBUG_ASSERTS).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
jobs=$(korval_jobs)
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAL_BUILD_BENCH=OFF -DKORVAL_DEBUG_ASSERTS=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build build-asan -j"$jobs"
# The shared library is loaded by an instrumented test binary, so the runtime is already there;
# the export check reads a sanitized build and is left to the plain run. The 17 GB reserved
# matrix of the large-offset test has no place under a shadow memory.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^(exports|ProductLarge\.)'
