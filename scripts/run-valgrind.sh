#!/usr/bin/env bash
# The library's tests under valgrind memcheck: the valgrind preset (build-valgrind/,
# RelWithDebInfo) and `ctest -T memcheck`. No invalid read or write, no use of uninitialised
# values, no definite or indirect leak (scratch is freed on every path, the exhaustion test
# included). Valgrind emulates AVX2, so the AVX2 kernels run as well as the baseline ones; its
# cpuid does not report AVX-512, which it does not emulate, so the AVX-512 kernels are not run
# here (the native runs hold them).
#
# Its x87 arithmetic keeps only double precision, so the long double arithmetic of loglike and
# fit loses its extra bits here. The tests labelled x87 (their tests and korval_golden on
# KORVAL.so) run in a second pass, the valgrind-x87 preset, where a failed accuracy check is
# reported and tolerated; those bounds are held in the native runs. Memcheck errors and
# crashes always fail.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need valgrind
korval_parallel
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind >/dev/null

# ctest -T memcheck reads the memory checker from the build tree (--test-dir).
ctest --preset valgrind --test-dir build-valgrind -T memcheck

log=build-valgrind/memcheck-x87.log
rc=0
ctest --preset valgrind-x87 --test-dir build-valgrind -T memcheck >"$log" 2>&1 || rc=$?
cat "$log"
# A test may fail here only by its own checks: no memcheck defect, no crash, no timeout. A
# target valgrind cannot run (AVX-512) shows as skipped.
results=$(grep -E '^ *[0-9]+/[0-9]+ MemCheck +#' "$log" || true)
[ -n "$results" ] || { echo "valgrind-x87: no test ran" >&2; exit 1; }
bad=$(echo "$results" | grep -vE '(Passed|\*\*\*Failed|\*\*\*Skipped) +[0-9.]+ sec$' || true)
if [ -n "$bad" ] || grep -q 'Defects:' "$log"; then
  echo "valgrind-x87: memcheck defects or crashes:" >&2
  echo "${bad:-(see the defects above)}" >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  echo "valgrind-x87: no memcheck error; accuracy checks failed under valgrind's double-precision"
  echo "x87, as expected:"
  echo "$results" | grep -F '***Failed' | sed 's/^/  /'
fi
echo "valgrind: no memcheck error"
