#!/usr/bin/env bash
# The test suite under valgrind memcheck (build-valgrind/, RelWithDebInfo): no invalid read or
# write, no use of uninitialised values, no definite or indirect leak (scratch is freed on every
# path, the exhaustion test included). The gtest binaries of the library's tests run, then
# korval_golden on KORVAL.so as a host loads it. Valgrind emulates AVX2, so the AVX2 kernels
# run as well as the baseline ones; its cpuid does not report AVX-512, which it does not
# emulate, so the AVX-512 kernels are not run here (the native runs hold them). Its x87
# arithmetic, though, keeps only double precision, so the long double arithmetic of loglike and
# fit (and of their tests) loses its extra bits here: both are run for memory errors (their own
# tests, the concurrency test, korval_golden over the sweep), but a failed accuracy check of
# theirs under valgrind is reported and tolerated; those bounds are held in the native runs.
# Memcheck errors and crashes always fail.
#   KORVAL_VALGRIND_FILTER  gtest filter (default: all but the 17 GB address-space test and the
#                           loglike accuracy check)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
korval_need_build_tools
korval_need valgrind
jobs=$(korval_jobs)
cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAL_BUILD_BENCH=OFF >/dev/null
# Tests whose accuracy checks need x87's extended precision: only memcheck's verdict counts.
x87_tests="test_loglike test_fit"
tests="test_like test_product test_shared_library test_threads test_golden test_exhaustion $x87_tests"
# shellcheck disable=SC2086
cmake --build build-valgrind -j"$jobs" --target KORVAL korval_golden $tests >/dev/null
filter=${KORVAL_VALGRIND_FILTER:--ProductLarge.*:Golden.Loglike*}
vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
    --show-leak-kinds=definite,indirect --track-origins=yes)
status=0
for name in $tests; do
  t=build-valgrind/tests/$name
  start=$SECONDS
  set +e
  "${vg[@]}" "$t" --gtest_brief=1 --gtest_filter="$filter" >"$t.valgrind.log" 2>&1
  rc=$?
  set -e
  if [ $rc -eq 0 ]; then
    echo "$name: clean ($((SECONDS - start)) s)"
  elif [ $rc -eq 1 ] && [[ " $x87_tests " == *" $name "* ]]; then
    echo "$name: no memcheck error ($((SECONDS - start)) s); accuracy checks failed under valgrind's"
    echo "  double-precision x87, as expected:"
    grep -E '^\[  FAILED  \] [A-Za-z]' "$t.valgrind.log" | sort -u | sed 's/^/    /'
  else
    status=1
    echo "$name: FAILED under valgrind (exit $rc; 99 is a memcheck error); its log ($t.valgrind.log):"
    tail -60 "$t.valgrind.log"
  fi
done
if "${vg[@]}" build-valgrind/tests/korval_golden build-valgrind/KORVAL.so --loglike-unbounded \
    >build-valgrind/golden.valgrind.log 2>&1; then
  echo "korval_golden on KORVAL.so: clean"
else
  status=1
  echo "korval_golden on KORVAL.so: FAILED under valgrind"
  tail -60 build-valgrind/golden.valgrind.log
fi
exit $status
